// The page's content filter as a start meets it (the first filter of a fresh process): compiled into
// an empty store, which every start paid before stored filters were looked up first, against found
// in the store that an earlier start filled.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string_view>

#include "integration/shell_harness.h"
#include "platform/linux/content_filter.h"
#include "platform/linux/gtk_shell.h"

namespace mirelo {
namespace {

using namespace shell_testing;

// In a process of its own: the time until the filter is ready for the page, in milliseconds.
int prepare_in_this_process(const fs::path& folder) {
  if (!linux_shell::GtkShell::init_gtk()) return 2;
  // The program has its web context when it asks for the filter: WebKit is up already.
  WebKitWebContext* context = webkit_web_context_new();
  bool done = false, made = false;
  const auto start = std::chrono::steady_clock::now();
  linux_shell::prepare_content_filter(folder, [&](WebKitUserContentFilter* filter, const std::string&) {
    made = filter != nullptr;
    done = true;
  });
  pump_until([&] { return done; }, 30s);
  const double elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  g_object_unref(context);
  if (!made) return 1;
  std::printf("%.3f\n", elapsed);
  return 0;
}

// Runs this program on `folder` and hands back the time it measured, in seconds.
std::optional<double> prepare_in_a_fresh_process(const fs::path& folder) {
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string printed = capture("'" + self + "' --prepare-once '" + folder.string() + "'");
  if (printed.empty()) return std::nullopt;
  return std::stod(printed) / 1000;
}

void run(benchmark::State& state, const std::function<fs::path(int)>& folder_of_round) {
  desktop();
  int round = 0;
  for (auto _ : state) {
    auto seconds = prepare_in_a_fresh_process(folder_of_round(round++));
    if (!seconds) {
      state.SkipWithError("no filter was made");
      break;
    }
    state.SetIterationTime(*seconds);
  }
}

void BM_StartCompilesTheFilter(benchmark::State& state) {
  UserDirs dirs;
  run(state, [&](int round) { return dirs.root / "data" / std::to_string(round); });
}
BENCHMARK(BM_StartCompilesTheFilter)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5)->Repetitions(5);

void BM_StartFindsTheStoredFilter(benchmark::State& state) {
  UserDirs dirs;
  const fs::path folder = dirs.root / "data";
  if (!prepare_in_a_fresh_process(folder)) state.SkipWithError("no filter was made");
  run(state, [&](int) { return folder; });
}
BENCHMARK(BM_StartFindsTheStoredFilter)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5)->Repetitions(5);

}  // namespace
}  // namespace mirelo

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--prepare-once") return mirelo::prepare_in_this_process(argv[2]);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
