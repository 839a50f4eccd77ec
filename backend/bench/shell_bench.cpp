// The shell's performance: start of the program to a page that talks to the back end, its idle
// memory with the web processes, and round trips through the page bridge (small and 25 MB).
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <algorithm>
#include <memory>

#include "app.h"
#include "context.h"
#include "integration/shell_harness.h"
#include "lib.h"
#include "platform/linux/gtk_shell.h"

#ifndef MIRELO_BINARY_PATH
#define MIRELO_BINARY_PATH "build/bin/mirelo"
#endif

namespace mirelo {
namespace {

using namespace shell_testing;

fs::path program() {
  // Beside this benchmark's build tree: build/bench/shell_bench → build/bin/mirelo.
  std::error_code ec;
  const auto self = fs::read_symlink("/proc/self/exe", ec);
  const auto candidate = self.parent_path().parent_path() / "bin/mirelo";
  return fs::exists(candidate) ? candidate : fs::path(MIRELO_BINARY_PATH);
}

// Process start until the page has made its first call to the back end; then the memory of the
// idle program with its web processes.
void BM_StartToPageReady(benchmark::State& state) {
  desktop();
  long pss_kb = 0;
  for (auto _ : state) {
    UserDirs dirs;
    const auto output = dirs.root / "out.txt";
    const auto start = std::chrono::steady_clock::now();
    // Line-buffered output, so the ready line shows while the program runs.
    Child child({"stdbuf", "-oL", program().string()}, dirs.env(), output);
    const bool ready =
        eventually([&] { return read_file(output).find("[shell] page ready") != std::string::npos; }, 20s);
    const auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!ready) {
      state.SkipWithError("the page never called the back end");
      break;
    }
    state.SetIterationTime(elapsed);
    std::this_thread::sleep_for(3s);  // idle
    if (auto status = child.wait_exit(0ms)) {
      state.SkipWithError(("the program ended while idle, status " + std::to_string(*status)).c_str());
      break;
    }
    pss_kb = pss_kb_with_children(child.pid());
  }
  state.counters["idle_pss_MB"] = double(pss_kb) / 1024.0;
}
BENCHMARK(BM_StartToPageReady)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5);

// One shell in this process, its page and a bridge with echo commands: "echo" answers what it is
// given, "bytes" answers {size} zero bytes, "sink" takes a body and answers its size.
struct Bridge {
  UserDirs dirs;
  std::unique_ptr<linux_shell::GtkShell> shell;
  std::unique_ptr<App> app;

  // native: with the program's web-process extension (as the program runs), else the URI scheme alone.
  explicit Bridge(bool native) {
    desktop();
    dirs.apply();
    linux_shell::GtkShell::init_gtk();
    linux_shell::ShellOptions options;
    options.web_extensions_dir = native ? program().parent_path() / "web-extensions" : dirs.root / "none";
    shell = std::make_unique<linux_shell::GtkShell>(std::move(options));
    app = std::make_unique<App>(platform::Platform{.shell = shell.get()});
    shell->install_bridge(*make_invoke_key(), [](Call call) {
      if (call.name == "echo") {
        call.respond(std::holds_alternative<Bytes>(call.body)
                         ? Answer(RawBytes(std::get<Bytes>(std::move(call.body))))
                         : Answer(nlohmann::ordered_json(std::get<nlohmann::json>(call.body))));
      } else if (call.name == "bytes") {
        const auto size = std::get<nlohmann::json>(call.body).value("size", std::size_t(0));
        call.respond(Answer(RawBytes(Bytes(size))));
      } else if (call.name == "sink") {
        const auto* bytes = std::get_if<Bytes>(&call.body);
        call.respond(Answer(nlohmann::ordered_json(bytes ? bytes->size() : 0)));
      } else {
        return false;
      }
      return true;
    });
    shell->create_window(generated_context().window);
    pump_until([this] {
      auto ready = run_js(view(), "return typeof window.__MIRELO__ === 'object' && document.readyState === 'complete';",
                          2s);
      return ready && *ready == "true";
    }, 20s);
  }
  WebKitWebView* view() const { return WEBKIT_WEB_VIEW(shell->web_view()); }

  // Runs the timed snippet in the page; it returns its own duration in milliseconds.
  double measure(const std::string& body) {
    auto result = run_js(view(), body, 60s);
    return result ? std::stod(*result) / 1000.0 : -1;
  }
};

Bridge& bridge(bool native) {
  static Bridge with_extension(true);
  static Bridge scheme_only(false);
  return native ? with_extension : scheme_only;
}

void run_timed(benchmark::State& state, Bridge& b, const std::string& snippet) {
  for (auto _ : state) {
    const double seconds = b.measure(snippet);
    if (seconds < 0) {
      state.SkipWithError("the call failed");
      break;
    }
    state.SetIterationTime(seconds);
  }
}

// range(0): 1 with the extension, 0 through the URI scheme alone.
void BM_SmallCommandRoundTrip(benchmark::State& state) {
  run_timed(state, bridge(state.range(0) != 0),
            "const t = performance.now(); await window.__MIRELO__.invoke('echo', {enabled: true});"
            "return performance.now() - t;");
}
BENCHMARK(BM_SmallCommandRoundTrip)->ArgName("native")->Arg(1)->Arg(0)->UseManualTime()
    ->Unit(benchmark::kMicrosecond)->Iterations(200)->Repetitions(5)->ReportAggregatesOnly(true);

// A recording of 60 s at 16 kHz (3.84 MB) and the largest one, 390 s at 16 kHz (25 MB): the bytes
// go to the back end (transcription) and come back (the end of a capture).
constexpr std::int64_t MINUTE_BYTES = 60 * 16000 * 4;
constexpr std::int64_t BIG_BYTES = 25 * 1024 * 1024;

void BM_PageToBackEnd(benchmark::State& state) {
  const auto size = state.range(1);
  auto& b = bridge(state.range(0) != 0);
  run_js(b.view(), fmt::format("window.__up = new Uint8Array({}).map((_, i) => i & 255); return 1;", size));
  run_timed(state, b,
            fmt::format("const t = performance.now(); const n = await window.__MIRELO__.invoke('sink', window.__up);"
                        "if (n !== {}) throw 'wrong size ' + n; return performance.now() - t;", size));
  state.SetBytesProcessed(std::int64_t(state.iterations()) * size);
}
BENCHMARK(BM_PageToBackEnd)->ArgNames({"native", "bytes"})->ArgsProduct({{1, 0}, {MINUTE_BYTES, BIG_BYTES}})
    ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5)->Repetitions(3);

void BM_BackEndToPage(benchmark::State& state) {
  const auto size = state.range(1);
  run_timed(state, bridge(state.range(0) != 0),
            fmt::format("const t = performance.now(); const back = await window.__MIRELO__.invoke('bytes', {{size: {}}});"
                        "if (back.byteLength !== {}) throw 'wrong size'; return performance.now() - t;", size, size));
  state.SetBytesProcessed(std::int64_t(state.iterations()) * size);
}
BENCHMARK(BM_BackEndToPage)->ArgNames({"native", "bytes"})->ArgsProduct({{1, 0}, {MINUTE_BYTES, BIG_BYTES}})
    ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5)->Repetitions(3);

// The reference for bytes that arrive in the page: the page itself makes a new buffer of the size
// and copies bytes it already holds into it. JavaScriptCore cannot be handed outside memory, so
// any answer's bytes pay this once, however they travel; on a machine where first touching memory
// is dear, it is most of the back end → page figure.
void BM_PageFreshBufferReference(benchmark::State& state) {
  const auto size = state.range(0);
  auto& b = bridge(true);
  run_js(b.view(), fmt::format("window.__held = new Uint8Array({}).map((_, i) => i & 255); return 1;", size));
  run_timed(state, b,
            "const t = performance.now(); const fresh = new Uint8Array(window.__held.length);"
            "fresh.set(window.__held); if (fresh[fresh.length - 1] !== window.__held[fresh.length - 1]) throw 'copy';"
            "return performance.now() - t;");
  state.SetBytesProcessed(std::int64_t(state.iterations()) * size);
}
BENCHMARK(BM_PageFreshBufferReference)->ArgName("bytes")->Arg(MINUTE_BYTES)->Arg(BIG_BYTES)
    ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5)->Repetitions(3);

// A whole recording's trip: to the back end and back again.
void BM_RawBodyRoundTrip(benchmark::State& state) {
  const auto size = state.range(1);
  auto& b = bridge(state.range(0) != 0);
  run_js(b.view(), fmt::format("window.__big = new Uint8Array({}).map((_, i) => i & 255); return 1;", size));
  run_timed(state, b,
            "const t = performance.now(); const back = await window.__MIRELO__.invoke('echo', window.__big);"
            "if (back.byteLength !== window.__big.length) throw 'wrong size';"
            "return performance.now() - t;");
  state.SetBytesProcessed(std::int64_t(state.iterations()) * 2 * size);
}
BENCHMARK(BM_RawBodyRoundTrip)->ArgNames({"native", "bytes"})->ArgsProduct({{1, 0}, {MINUTE_BYTES, BIG_BYTES}})
    ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5)->Repetitions(3);

}  // namespace
}  // namespace mirelo

BENCHMARK_MAIN();
