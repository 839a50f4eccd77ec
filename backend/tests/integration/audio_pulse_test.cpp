// Capture against a real PulseAudio server: a private one per test, started with the modules the
// test needs (a virtual microphone fed from a null sink, or nothing at all).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "audio.h"
#include "platform/linux/pulse_audio_host.h"

namespace mirelo::audio {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::linux_layer::PulseAudioHost;

int sh(const std::string& command) { return std::system(command.c_str()); }

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return condition();
}

// A daemonised server is not our child; it counts as gone once it is a zombie.
bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  return close == std::string::npos || line.size() < close + 3 || line[close + 2] == 'Z';
}

class PrivatePulse {
 public:
  PrivatePulse() {
    char pattern[] = "/tmp/mirelo-pulse.XXXXXX";
    dir_ = mkdtemp(pattern);
    fs::create_directories(dir_ / "rt/pulse");
    fs::create_directories(dir_ / "home");
    const fs::path runtime = dir_ / "rt/pulse";
    socket_ = runtime / "native";
    // Not on the session bus: a server already registered there would make this one step aside.
    const int rc = sh("env -u DBUS_SESSION_BUS_ADDRESS -u PULSE_SERVER PULSE_RUNTIME_PATH=" + quoted(runtime) + " HOME=" + quoted(dir_ / "home") +
                      " pulseaudio -D -n --exit-idle-time=-1 --use-pid-file=yes --log-target=file:" +
                      quoted(dir_ / "pulse.log") + " -L 'module-native-protocol-unix auth-anonymous=1 socket=" +
                      socket_.string() + "' >/dev/null 2>&1");
    started_ = rc == 0 && eventually([&] { return fs::exists(socket_) && fs::exists(runtime / "pid"); }, 30s);
    if (started_) {
      std::ifstream(runtime / "pid") >> pid_;
      setenv("PULSE_SERVER", ("unix:" + socket_.string()).c_str(), 1);
    }
  }
  ~PrivatePulse() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      if (!eventually([&] { return process_gone(pid_); }, 30s)) kill(pid_, SIGKILL);
    }
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  bool started() const { return started_; }
  const fs::path& dir() const { return dir_; }

  int pactl(const std::string& args) const { return sh("pactl " + args + " >/dev/null 2>&1"); }
  std::string pactl_out(const std::string& args) const {
    const fs::path out = dir_ / "pactl.out";
    sh("pactl " + args + " >" + quoted(out) + " 2>/dev/null");
    std::ifstream in(out);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  /// The virtual microphone: a remapped source (not a monitor) over a null sink that a keep-alive
  /// loopback keeps running in small blocks. Returns the remap module's index.
  int add_microphone() const {
    pactl("load-module module-null-sink sink_name=mirelo_test_sink");
    pactl("load-module module-null-sink sink_name=mirelo_keepalive");
    pactl("load-module module-loopback source=mirelo_keepalive.monitor sink=mirelo_test_sink latency_msec=20");
    const int module = load_remap();
    pactl("suspend-sink mirelo_test_sink 1");
    pactl("suspend-sink mirelo_test_sink 0");
    return module;
  }
  int load_remap() const {
    const std::string index = pactl_out(
        "load-module module-remap-source master=mirelo_test_sink.monitor source_name=mirelo_test_mic "
        "source_properties=device.description=Mirelo-Test-Mic");
    pactl("set-default-source mirelo_test_mic");
    return std::atoi(index.c_str());
  }

 private:
  fs::path dir_;
  fs::path socket_;
  bool started_ = false;
  pid_t pid_ = 0;
};

// The capture service on a real host, with its loop on a joinable thread.
struct Capture {
  PulseAudioHost host;
  std::shared_ptr<AudioCapture> capture = std::make_shared<AudioCapture>();
  std::thread thread;
  Capture() {
    auto [sender, receiver] = command_channel();
    capture->shared = std::make_shared<SharedCapture>();
    capture->command_sender = std::move(sender);
    thread = std::thread(capture_thread_loop, std::ref(host), std::move(receiver), capture->shared, [] {});
  }
  ~Capture() {
    capture.reset();
    thread.join();
  }
  std::size_t recorded() {
    std::lock_guard lock(capture->shared->mutex);
    return capture->shared->state.samples.size();
  }
  CaptureState flags() {
    std::lock_guard lock(capture->shared->mutex);
    CaptureState copy;
    copy.sample_rate = capture->shared->state.sample_rate;
    copy.recording = capture->shared->state.recording;
    copy.rebuild = capture->shared->state.rebuild;
    return copy;
  }
};

std::vector<float> read_floats(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
  std::vector<float> out(bytes.size() / sizeof(float));
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
  return out;
}

double correlation_at(const std::vector<float>& a, const std::vector<float>& b, std::size_t lag, std::size_t step) {
  double ab = 0, aa = 0, bb = 0;
  for (std::size_t k = 0; k < b.size() && k + lag < a.size(); k += step) {
    ab += double(a[k + lag]) * b[k];
    aa += double(a[k + lag]) * a[k + lag];
    bb += double(b[k]) * b[k];
  }
  return aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0.0;
}

// The best normalised correlation of `reference` anywhere inside `recording`.
double best_correlation(const std::vector<float>& recording, const std::vector<float>& reference) {
  if (recording.size() < reference.size() / 2) return 0.0;
  const std::size_t lags = recording.size();
  std::size_t coarse = 0;
  double best = -1;
  for (std::size_t lag = 0; lag < lags; lag += 4) {
    const double c = correlation_at(recording, reference, lag, 8);
    if (c > best) best = c, coarse = lag;
  }
  best = -1;
  for (std::size_t lag = coarse > 8 ? coarse - 8 : 0; lag < coarse + 8 && lag < lags; ++lag)
    best = std::max(best, correlation_at(recording, reference, lag, 1));
  return best;
}

class PulseCapture : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(pulse.started()) << "private PulseAudio did not start"; }
  PrivatePulse pulse;
};

TEST_F(PulseCapture, ListsTheVirtualMicrophoneButNoMonitorOrSink) {
  pulse.add_microphone();
  PulseAudioHost host;
  const auto devices = list_audio_devices(host);
  EXPECT_THAT(devices, testing::Contains(AudioDevice{"pulse:mirelo_test_mic", "Mirelo-Test-Mic", true}));
  for (const auto& device : devices) {
    EXPECT_THAT(device.id, testing::Not(testing::EndsWith(".monitor")));
    EXPECT_NE(device.id, "pulse:mirelo_test_sink");
  }
  EXPECT_EQ(devices.size(), 1u);

  // The layer still knows the monitors and sinks; they are just not inputs.
  auto all = host.devices();
  ASSERT_TRUE(all);
  EXPECT_TRUE(std::ranges::any_of(*all, [](const auto& d) { return d.uid == "mirelo_test_sink.monitor" && !d.input; }));
  EXPECT_TRUE(std::ranges::any_of(*all, [](const auto& d) { return d.uid == "mirelo_test_sink" && !d.input; }));
}

TEST_F(PulseCapture, SpeechFedIntoTheMicrophoneComesBackAt16kHz) {
  pulse.add_microphone();
  const fs::path wav = pulse.dir() / "speech.wav";
  ASSERT_EQ(sh("espeak-ng -w " + quoted(wav) + " 'hello world, this is a test of the microphone'"), 0);

  Capture c;
  auto started = start_capture(*c.capture, std::nullopt);
  ASSERT_TRUE(started) << started.error();
  const std::uint32_t rate = c.flags().sample_rate;
  ASSERT_GT(rate, 0u);
  ASSERT_EQ(sh("paplay --device=mirelo_test_sink --latency-msec=200 " + quoted(wav)), 0);
  // The speech has been played into the sink; what the microphone's pipeline still holds arrives
  // within its latency. The microphone runs on the server's clock, so 0.4 s more of its samples
  // (counted, not waited for on this process's clock) means the whole speech is in.
  const std::size_t played = c.recorded();
  EXPECT_TRUE(eventually([&] { return c.recorded() >= played + rate * 4 / 10; }, 30s));
  const auto recording = stop_capture(*c.capture);

  const fs::path raw = pulse.dir() / "reference.f32";
  ASSERT_EQ(sh("sox " + quoted(wav) + " -t raw -e floating-point -b 32 -c 1 -r " + std::to_string(rate) + " " +
               quoted(raw)),
            0);
  const auto reference = resample_to_16k(read_floats(raw), rate);
  ASSERT_FALSE(reference.empty());
  // Everything recorded plus the playback's own latency: at least the speech, at most a few seconds more.
  EXPECT_GE(recording.size(), reference.size());
  EXPECT_LE(recording.size(), reference.size() + 16000 * 4);
  const double similarity = best_correlation(recording, reference);
  RecordProperty("correlation", std::to_string(similarity));
  EXPECT_GT(similarity, 0.9);
}

TEST_F(PulseCapture, AStreamReusedAfterAPauseDeliversAgain) {
  pulse.add_microphone();
  Capture c;
  ASSERT_TRUE(start_capture(*c.capture, std::string("pulse:mirelo_test_mic")));
  // Enough samples at the device's rate to leave some after the conversion to 16 kHz.
  ASSERT_TRUE(eventually([&] { return c.recorded() >= 1600; }, 30s));
  EXPECT_FALSE(stop_capture(*c.capture).empty());
  std::this_thread::sleep_for(100ms);  // paused: nothing arrives, nothing is kept
  ASSERT_TRUE(start_capture(*c.capture, std::nullopt));  // the same device through the default
  EXPECT_TRUE(eventually([&] { return c.recorded() >= 1600; }, 30s));
  EXPECT_FALSE(stop_capture(*c.capture).empty());
  EXPECT_FALSE(c.flags().rebuild);
}

TEST_F(PulseCapture, UnloadingTheSourceKeepsTheSamplesAndTheNextStartOpensANewStream) {
  const int module = pulse.add_microphone();
  Capture c;
  ASSERT_TRUE(start_capture(*c.capture, std::nullopt));
  ASSERT_TRUE(eventually([&] { return c.recorded() >= 4800; }, 30s));

  testing::internal::CaptureStdout();
  ASSERT_EQ(pulse.pactl("unload-module " + std::to_string(module)), 0);
  EXPECT_TRUE(eventually([&] { return c.flags().rebuild; }, 30s));
  const std::string lost = testing::internal::GetCapturedStdout();
  EXPECT_THAT(lost, testing::HasSubstr("[audio] stream lost, rebuilding on next start: Entity killed"));
  const auto kept = stop_capture(*c.capture);
  EXPECT_GE(kept.size(), 1600u);  // at least the 0.1 s seen before the unload

  // Its device gone, the id falls back to the default input, now a fresh microphone.
  pulse.load_remap();
  testing::internal::CaptureStdout();
  auto restarted = start_capture(*c.capture, std::string("pulse:mirelo_test_mic"));
  const std::string rebuilt = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(restarted) << restarted.error();
  EXPECT_THAT(rebuilt, testing::HasSubstr("[audio] rebuilding stream (rebuild flag was set)"));
  EXPECT_TRUE(eventually([&] { return c.recorded() >= 1600; }, 30s));
  EXPECT_FALSE(stop_capture(*c.capture).empty());
}

TEST_F(PulseCapture, AServerWithoutSourcesHasNoDefaultInput) {
  Capture c;
  auto started = start_capture(*c.capture, std::nullopt);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "no default input device");
  EXPECT_TRUE(stop_capture(*c.capture).empty());
  EXPECT_TRUE(list_audio_devices(c.host).empty());
}

// The server falls back to a sink's monitor as its default source when no microphone is left;
// recording that would capture what the computer plays.
TEST_F(PulseCapture, ASinksMonitorIsNeverTheDefaultInput) {
  auto default_source = [&] {
    std::string name = pulse.pactl_out("get-default-source");
    while (!name.empty() && std::isspace(static_cast<unsigned char>(name.back()))) name.pop_back();
    return name;
  };
  auto refused = [](Capture& c, std::optional<std::string> id) {
    auto started = start_capture(*c.capture, std::move(id));
    return started ? std::string("started") : started.error();
  };

  {
    SCOPED_TRACE("a speaker and no microphone");
    const std::string sink = pulse.pactl_out("load-module module-null-sink sink_name=speaker_only");
    ASSERT_EQ(default_source(), "speaker_only.monitor");
    Capture c;
    EXPECT_EQ(refused(c, std::nullopt), "no default input device");
    EXPECT_TRUE(stop_capture(*c.capture).empty());
    EXPECT_TRUE(list_audio_devices(c.host).empty());
    pulse.pactl("unload-module " + std::to_string(std::atoi(sink.c_str())));
  }
  {
    SCOPED_TRACE("the only microphone unplugged while the program runs");
    const int module = pulse.add_microphone();
    Capture c;
    ASSERT_TRUE(start_capture(*c.capture, std::nullopt));
    ASSERT_TRUE(eventually([&] { return c.recorded() > 0; }, 30s));
    ASSERT_EQ(pulse.pactl("unload-module " + std::to_string(module)), 0);
    ASSERT_TRUE(eventually([&] { return c.flags().rebuild; }, 30s));
    ASSERT_THAT(default_source(), testing::EndsWith(".monitor"));
    EXPECT_FALSE(stop_capture(*c.capture).empty());
    EXPECT_EQ(refused(c, std::nullopt), "no default input device");
    EXPECT_EQ(refused(c, std::string("pulse:mirelo_test_mic")), "no default input device");
    EXPECT_TRUE(list_audio_devices(c.host).empty());

    SCOPED_TRACE("a monitor chosen as the default while a microphone is present");
    pulse.load_remap();
    ASSERT_EQ(pulse.pactl("set-default-source mirelo_test_sink.monitor"), 0);
    ASSERT_EQ(default_source(), "mirelo_test_sink.monitor");
    EXPECT_EQ(refused(c, std::nullopt), "no default input device");
    EXPECT_EQ(list_audio_devices(c.host),
              (std::vector<AudioDevice>{{"pulse:mirelo_test_mic", "Mirelo-Test-Mic", false}}));
    // The microphone itself is still there to be chosen.
    EXPECT_EQ(refused(c, std::string("pulse:mirelo_test_mic")), "started");
    EXPECT_TRUE(eventually([&] { return c.recorded() > 0; }, 30s));
    EXPECT_FALSE(stop_capture(*c.capture).empty());
  }
}

TEST(PulseServerLoss, TheSamplesSoFarAreKeptAndANewServerIsUsedOnTheNextStart) {
  auto first = std::make_unique<PrivatePulse>();
  ASSERT_TRUE(first->started());
  first->add_microphone();
  Capture c;
  ASSERT_TRUE(start_capture(*c.capture, std::nullopt));
  ASSERT_TRUE(eventually([&] { return c.recorded() >= 1600; }, 30s));

  first.reset();
  EXPECT_TRUE(eventually([&] { return c.flags().rebuild; }, 30s));
  EXPECT_GE(stop_capture(*c.capture).size(), 533u);  // 0.1 s at 48 kHz or less, now at 16 kHz

  auto gone = start_capture(*c.capture, std::nullopt);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "no default input device");

  PrivatePulse second;
  ASSERT_TRUE(second.started());
  second.add_microphone();
  auto started = start_capture(*c.capture, std::nullopt);
  ASSERT_TRUE(started) << started.error();
  EXPECT_TRUE(eventually([&] { return c.recorded() >= 1600; }, 30s));
  EXPECT_FALSE(stop_capture(*c.capture).empty());
}

TEST(PulseWithoutServer, NothingIsListedAndThereIsNoDefaultInput) {
  setenv("PULSE_SERVER", "unix:/nonexistent/mirelo/native", 1);
  Capture c;
  EXPECT_TRUE(list_audio_devices(c.host).empty());
  EXPECT_FALSE(c.host.devices());
  auto started = start_capture(*c.capture, std::string("pulse:mirelo_test_mic"));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "no default input device");
}

}  // namespace
}  // namespace mirelo::audio
