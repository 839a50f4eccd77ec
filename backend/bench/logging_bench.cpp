// Writing log lines to the file (rotation included): at least 500 000 lines per second.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "logging.h"

namespace {

namespace fs = std::filesystem;

void BM_LogLinesToFile(benchmark::State& state) {
  std::string pattern = (fs::temp_directory_path() / "mirelo-log-bench-XXXXXX").string();
  fs::path dir = mkdtemp(pattern.data());
  if (!mirelo::logging::init(dir, "Mirelo")) state.SkipWithError("could not open the log");

  // Standard output is the second output of every line; send it nowhere so the figure is the file's.
  int saved_stdout = ::dup(STDOUT_FILENO);
  int null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, STDOUT_FILENO);
  ::close(null);

  std::int64_t n = 0;
  for (auto _ : state) {
    mirelo::logging::info("mirelo_lib::audio", "[audio] captured {} samples at {} Hz", ++n, 48000);
  }

  ::dup2(saved_stdout, STDOUT_FILENO);
  ::close(saved_stdout);
  state.SetItemsProcessed(state.iterations());
  fs::remove_all(dir);
}
BENCHMARK(BM_LogLinesToFile)->Repetitions(5)->ReportAggregatesOnly(true);

// Lines below their target's level must cost next to nothing.
void BM_FilteredLine(benchmark::State& state) {
  for (auto _ : state) mirelo::logging::info("webkit", "[x] dropped {}", 1);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FilteredLine);

// Quoting outside text reads no more of it than the line can hold, however long it is, and
// escaping costs little over copying: a 1 KiB plain text, a 50 MB one, and 1 KiB of controls.
void BM_QuoteOutsideText(benchmark::State& state) {
  std::string text;
  switch (state.range(0)) {
    case 0: text.assign(1000, 'v'); break;
    case 1: text.assign(50'000'000, 'v'); break;
    default: while (text.size() < 1000) text += "1.2.3\n\x1b[2J\u0085\xff"; break;
  }
  for (auto _ : state) benchmark::DoNotOptimize(mirelo::logging::quote(text));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QuoteOutsideText)->Arg(0)->Arg(1)->Arg(2);

}  // namespace

BENCHMARK_MAIN();
