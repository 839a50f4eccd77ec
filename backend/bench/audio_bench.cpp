// Performance bars of audio capture:
//  - resample_to_16k of 390 s at 48 kHz: median <= 20 ms;
//  - the data callback for a 10 ms stereo buffer: <= 5 us, no allocation beyond the list's growth;
//  - start_capture on a reused stream until the first samples arrive: <= 20 ms (real PulseAudio,
//    a private server started here).
#include <benchmark/benchmark.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <random>
#include <thread>

#include "audio.h"
#include "platform/linux/pulse_audio_host.h"

namespace {

// Kept at namespace scope because the replaced operator new adds to it from whichever thread
// allocates. Relaxed order is enough: the number is only a tally and guards no other data.
std::atomic<std::size_t> allocations{0};

}  // namespace

// Counts every allocation, so the callback's bar can be checked.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would look like exhausted memory here, so a request for zero
  // bytes asks for one.
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace mirelo::audio {
namespace {

// The fixed seed yields the same samples on each run, so timings from different runs stay
// comparable.
std::vector<float> noise(std::size_t n) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> out(n);
  for (auto& s : out) s = dist(rng);
  return out;
}

void BM_ResampleFullRecordingAt48kHz(benchmark::State& state) {
  const auto input = noise(static_cast<std::size_t>(48000) * MAX_CAPTURE_SECS);
  for (auto _ : state) {
    auto out = resample_to_16k(input, 48000);
    // Without this the compiler could treat the resampled data as unused and drop work that is
    // meant to be timed.
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_ResampleFullRecordingAt48kHz)->Unit(benchmark::kMillisecond)->Repetitions(7)->ReportAggregatesOnly();

void BM_DataCallbackStereo10ms(benchmark::State& state) {
  SharedCapture shared;
  shared.state.sample_rate = 48000;
  shared.state.recording = true;
  shared.state.samples.reserve(48000 * 10);  // what start_capture reserves
  // Two interleaved channels of 480 frames: 480 / 48000 = 10 ms of stereo, 960 floats in total.
  const auto buffer = noise(2 * 480);
  std::size_t allocated = 0;
  std::size_t calls = 0;
  for (auto _ : state) {
    const std::size_t before = allocations.load(std::memory_order_relaxed);
    on_f32_data(shared, 2, buffer);
    // The difference covers just the callback. Allocations made by the setup or by the benchmark
    // library between calls stay out of the figure.
    allocated += allocations.load(std::memory_order_relaxed) - before;
    ++calls;
    // Ten seconds in, start over on the same reserved room, as a new capture would.
    if (shared.state.samples.size() > 48000 * 10 - 480) shared.state.samples.clear();
  }
  state.counters["allocations_per_call"] = benchmark::Counter(static_cast<double>(allocated) / calls);
}
BENCHMARK(BM_DataCallbackStereo10ms);

// Runs a PulseAudio daemon in a temporary directory and points this process at it through
// PULSE_SERVER. Construct it before anything that connects to PulseAudio; the destructor ends the
// daemon and deletes its directory.
class PrivatePulse {
 public:
  PrivatePulse() {
    char pattern[] = "/tmp/mirelo-bench-pulse.XXXXXX";
    dir_ = mkdtemp(pattern);
    const auto runtime = dir_ / "rt/pulse";
    std::filesystem::create_directories(runtime);
    std::filesystem::create_directories(dir_ / "home");
    const std::string socket = (runtime / "native").string();
    // The daemon gets its own HOME and runtime path and neither the session bus nor an inherited
    // PULSE_SERVER, so it stays apart from the user's sound server. With -n it loads no default
    // script, just the socket module given here, and the idle time of -1 keeps it running without
    // clients.
    std::system(("env -u DBUS_SESSION_BUS_ADDRESS -u PULSE_SERVER PULSE_RUNTIME_PATH=" + runtime.string() + " HOME=" + (dir_ / "home").string() +
                 " pulseaudio -D -n --exit-idle-time=-1 --use-pid-file=yes --log-target=file:" +
                 (dir_ / "pulse.log").string() + " -L 'module-native-protocol-unix auth-anonymous=1 socket=" + socket +
                 "' >/dev/null 2>&1")
                    .c_str());
    // Waits for the pid file for at most 500 * 10 ms = 5 s.
    for (int i = 0; i < 500 && !std::filesystem::exists(runtime / "pid"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream(runtime / "pid") >> pid_;
    setenv("PULSE_SERVER", ("unix:" + socket).c_str(), 1);
    // The order matters: both null sinks must exist before the loopback and the remapped source
    // can refer to their monitors, and the source must exist before it becomes the default.
    for (const char* args :
         {"load-module module-null-sink sink_name=mirelo_test_sink",
          "load-module module-null-sink sink_name=mirelo_keepalive",
          "load-module module-loopback source=mirelo_keepalive.monitor sink=mirelo_test_sink latency_msec=20",
          "load-module module-remap-source master=mirelo_test_sink.monitor source_name=mirelo_test_mic",
          "set-default-source mirelo_test_mic", "suspend-sink mirelo_test_sink 1", "suspend-sink mirelo_test_sink 0"})
      std::system((std::string("pactl ") + args + " >/dev/null 2>&1").c_str());
  }
  ~PrivatePulse() {
    // The pid stays 0 when none could be read, and kill(0, ...) would signal this process's whole
    // group.
    if (pid_ > 0) kill(pid_, SIGTERM);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = 0;
};

void BM_StartCaptureOnReusedStreamToFirstSamples(benchmark::State& state) {
  PrivatePulse pulse;
  // Declared after the server, so it connects to the private one and is destroyed before that
  // server is ended.
  platform::linux_layer::PulseAudioHost host;
  auto capture = std::make_shared<AudioCapture>();
  auto [sender, receiver] = command_channel();
  capture->shared = std::make_shared<SharedCapture>();
  capture->command_sender = std::move(sender);
  // The thread holds its own reference to the shared state, which therefore outlives the capture
  // reset at the end.
  std::thread thread(capture_thread_loop, std::ref(host), std::move(receiver), capture->shared, [] {});

  // The capture thread adds samples while this thread polls, so the size is read under the mutex.
  auto recorded = [&] {
    std::lock_guard lock(capture->shared->mutex);
    return capture->shared->state.samples.size();
  };
  // This first start is not timed: it opens the stream that the measured starts then reuse.
  if (auto opened = start_capture(*capture, std::nullopt); !opened) {
    state.SkipWithError(opened.error().c_str());
  } else {
    while (recorded() == 0) std::this_thread::yield();
    stop_capture(*capture);
    for (auto _ : state) {
      auto started = start_capture(*capture, std::nullopt);
      if (!started) {
        state.SkipWithError(started.error().c_str());
        break;
      }
      while (recorded() == 0) std::this_thread::yield();
      // Stopping and the 20 ms of settling are not part of the bar, so the clock stands still for
      // them.
      state.PauseTiming();
      stop_capture(*capture);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      state.ResumeTiming();
    }
  }
  // Dropping the capture destroys the command sender, which lets the thread's loop end. Joining
  // before that would wait forever.
  capture.reset();
  thread.join();
}
BENCHMARK(BM_StartCaptureOnReusedStreamToFirstSamples)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(50)
    ->Repetitions(3)
    ->ReportAggregatesOnly()
    ->UseRealTime();

}  // namespace
}  // namespace mirelo::audio

BENCHMARK_MAIN();
