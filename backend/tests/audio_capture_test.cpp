/*
 * Tests audio capture from the command channel up to the application's commands, with a fake audio
 * host in place of real devices. Start requests travel over the channel to a capture thread, which
 * opens, reuses or replaces a stream and answers; the fake host then delivers buffers into the
 * shared state, and a stop takes them out resampled to 16 kHz. Rig runs that thread for the
 * lower-level tests, AppRig puts an App around it for the command bodies, and the setup tests let
 * the application start its own thread. The thread ends once the last holder of the command sender
 * is gone, so teardown order matters throughout.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "app.h"
#include "audio.h"
#include "eula.h"
#include "hotkey.h"
#include "keychain.h"
#include "lib.h"
#include "platform/fake/fake_audio_host.h"
#include "platform/fake/fake_credentials.h"
#include "platform/fake/fake_shell.h"
#include "platform/fake/fake_shortcuts.h"
#include "support/shell_fixture.h"

namespace mirelo::audio {
namespace {

using fake::FakeAudioHost;
using platform::InputConfig;
using platform::SampleFormat;
using platform::StreamErrorKind;
using namespace std::chrono_literals;

// Polls for effects that happen on another thread. The condition is tried once more after the
// deadline, so a test that was descheduled for the whole limit still gets a fair answer.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 2s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return condition();
}

// The capture service with its loop on a joinable thread, so each test ends with the thread gone.
struct Rig {
  FakeAudioHost host;
  std::shared_ptr<AudioCapture> capture = std::make_shared<AudioCapture>();
  // Atomic because the capture thread raises it while the test thread reads it.
  std::atomic<int> cap_events{0};
  std::thread thread;

  // The three inputs differ in rate, so the sample rate in the shared state tells which one was
  // opened.
  Rig() {
    host.add_input("builtin", "Built-in Microphone", {SampleFormat::F32, 1, 48000});
    host.add_input("usb-b", "USB Headset", {SampleFormat::F32, 2, 44100});
    host.add_input("usb:mic:1", "Colon Mic", {SampleFormat::I16, 1, 16000});
    host.set_default("builtin");
    auto [sender, receiver] = command_channel();
    capture->shared = std::make_shared<SharedCapture>();
    // The sender is moved, not copied, so the capture object is its sole holder and letting go of
    // that object closes the channel.
    capture->command_sender = std::move(sender);
    thread = std::thread(capture_thread_loop, std::ref(host), std::move(receiver), capture->shared,
                         [this] { ++cap_events; });
  }
  ~Rig() {
    // This must come before the join: the loop ends when the channel closes, and with the sender
    // still alive the join would wait forever. It also means that no other owner of the capture
    // object may be left at this point.
    capture.reset();
    thread.join();
  }

  // Copies the whole state under the lock, so a test can look at it while the capture thread is
  // running.
  CaptureState snapshot() {
    std::lock_guard lock(capture->shared->mutex);
    return capture->shared->state;
  }
  // Stands in for a stream error, which sets the same flag from the callback.
  void set_rebuild() {
    std::lock_guard lock(capture->shared->mutex);
    capture->shared->state.rebuild = true;
  }
  // The capture thread has handled everything sent so far once a Start round trip is answered.
  std::string live_handle() { return host.live_stream() ? host.live_stream()->handle : "<none>"; }
};

TEST(CaptureThread, ReusesTheOpenStreamForTheSameDevice) {
  Rig rig;
  ASSERT_TRUE(start_capture(*rig.capture, std::nullopt));
  EXPECT_EQ(rig.snapshot().sample_rate, 48000u);
  EXPECT_TRUE(rig.snapshot().recording);
  ASSERT_TRUE(start_capture(*rig.capture, std::nullopt));
  // Naming the default device explicitly resolves to the device that is already open, so it counts
  // as a reuse.
  ASSERT_TRUE(start_capture(*rig.capture, std::string("pulse:builtin")));
  EXPECT_EQ(rig.host.streams_built(), 1u);
  // Every start plays the stream, including the two that found it already open.
  EXPECT_EQ(rig.host.streams()[0].plays, 3);
  EXPECT_EQ(rig.snapshot().sample_rate, 48000u);

  // Another device replaces the stream; asking for the default again replaces it once more.
  ASSERT_TRUE(start_capture(*rig.capture, std::string("pulse:usb-b")));
  EXPECT_EQ(rig.host.streams_built(), 2u);
  EXPECT_EQ(rig.snapshot().sample_rate, 44100u);
  EXPECT_FALSE(rig.host.streams()[0].alive);
  // The open stream is now the USB one, so going back to the default is a change of device and
  // builds a third stream.
  ASSERT_TRUE(start_capture(*rig.capture, std::nullopt));
  EXPECT_EQ(rig.host.streams_built(), 3u);
  EXPECT_EQ(rig.live_handle(), "builtin");
}

TEST(CaptureThread, DeviceIdsThatNameNoDeviceOpenTheDefaultInput) {
  struct Case {
    std::optional<std::string> id;
    std::string opened;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "builtin"},
      {"usb-b", "builtin"},                  // no colon
      {"alsa:usb-b", "builtin"},             // another host
      {"PuLsE:usb-b", "usb-b"},              // host compared ignoring case
      {"pulse:USB-B", "builtin"},            // UID compared exactly
      {"pulse:", "builtin"},                 // empty UID
      {"pulse:usb:mic:1", "usb:mic:1"},      // only the first colon separates the host
      {"pulse:usb", "builtin"},              // a prefix of a UID is no match
      {"pulsex:usb-b", "builtin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id.value_or("<none>"));
    // A fresh rig per case keeps the stream count at one and prevents reuse of the stream from the
    // case before.
    Rig rig;
    auto started = start_capture(*rig.capture, c.id);
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(rig.live_handle(), c.opened);
    EXPECT_EQ(rig.host.streams_built(), 1u);
  }
}

// An id can only be matched against the device list. When that list fails, the start goes on with
// the default input and reports no error.
TEST(CaptureThread, UnreadableDeviceListFallsBackToTheDefault) {
  Rig rig;
  rig.host.fail_device_list("no server");
  ASSERT_TRUE(start_capture(*rig.capture, std::string("pulse:usb-b")));
  EXPECT_EQ(rig.live_handle(), "builtin");
}

TEST(CaptureThread, ANewDefaultInputIsANewDevice) {
  Rig rig;
  ASSERT_TRUE(start_capture(*rig.capture, std::nullopt));
  // Both starts ask for the default; reuse depends on the device this resolves to at the time, not
  // on the request being the same.
  rig.host.set_default("usb-b");
  ASSERT_TRUE(start_capture(*rig.capture, std::nullopt));
  EXPECT_EQ(rig.host.streams_built(), 2u);
  EXPECT_EQ(rig.live_handle(), "usb-b");
  EXPECT_EQ(rig.snapshot().sample_rate, 44100u);
}

// Without a UID there is nothing to tell devices apart by, and two missing UIDs compare as equal,
// so the second start keeps the stream.
TEST(CaptureThread, DevicesWithoutAUidShareTheNoneIdAndAreReused) {
  Rig rig;
  rig.host.add({platform::Device{"anon", std::nullopt, "Anonymous", true}, InputConfig{SampleFormat::F32, 1, 22050}});
  rig.host.set_default("anon");
  ASSERT_TRUE(start_capture(*rig.capture, std::nullopt));
  ASSERT_TRUE(start_capture(*rig.capture, std::nullopt));
  EXPECT_EQ(rig.host.streams_built(), 1u);
  EXPECT_EQ(rig.snapshot().sample_rate, 22050u);
}

TEST(CaptureThread, RebuildFlagReplacesTheStreamOfTheSameDevice) {
  Rig rig;
  ASSERT_TRUE(start_capture(*rig.capture, std::nullopt));
  rig.set_rebuild();
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(start_capture(*rig.capture, std::nullopt));
  const std::string out = ::testing::internal::GetCapturedStdout();
  // The device is unchanged, so the flag alone causes the new stream. It is cleared afterwards, or
  // the next start would rebuild again.
  EXPECT_THAT(out, ::testing::HasSubstr("[audio] rebuilding stream (rebuild flag was set)"));
  EXPECT_EQ(rig.host.streams_built(), 2u);
  EXPECT_FALSE(rig.host.streams()[0].alive);
  EXPECT_FALSE(rig.snapshot().rebuild);
}

// A start that fails must not leave the previous stream behind: the old one is dropped, the rate
// goes to 0 and no recording begins. The error names the step that failed.
TEST(CaptureThread, OpeningFailuresLeaveNoStreamAndRateZero) {
  struct Case {
    const char* name;
    std::function<void(FakeAudioHost&)> script;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no default input", [](FakeAudioHost& h) { h.set_default(std::nullopt); }, "no default input device"},
      {"config unreadable",
       [](FakeAudioHost& h) {
         // Removing the device and adding it again under the same handle swaps its configuration
         // while the default still points to it.
         h.remove("builtin");
         h.add({platform::Device{"builtin", "builtin", "Mic", true}, std::unexpected(std::string("No such entity"))});
       },
       "default_input_config: No such entity"},
      {"24-bit samples",
       [](FakeAudioHost& h) {
         h.remove("builtin");
         h.add_input("builtin", "Mic", {SampleFormat::I24, 2, 48000});
       },
       "default_input_config: sample format i24 is not supported"},
      {"no channels",
       [](FakeAudioHost& h) {
         h.remove("builtin");
         h.add_input("builtin", "Mic", {SampleFormat::F32, 0, 48000});
       },
       "build_input_stream: The requested stream configuration is not supported by the device."},
      {"stream refused", [](FakeAudioHost& h) { h.fail_build("Access denied"); }, "build_input_stream: Access denied"},
      {"play refused", [](FakeAudioHost& h) { h.fail_play("Bad state"); }, "stream.play: Bad state"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    // Opens a working stream on another device first, so the failing start has something to tear
    // down and a rate of 44100 to reset.
    ASSERT_TRUE(start_capture(*rig.capture, std::string("pulse:usb-b")));
    ASSERT_TRUE(stop_capture(*rig.capture).empty());
    c.script(rig.host);
    auto started = start_capture(*rig.capture, std::nullopt);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), c.error);
    EXPECT_EQ(rig.host.live_stream(), std::nullopt);
    EXPECT_EQ(rig.snapshot().sample_rate, 0u);
    EXPECT_FALSE(rig.snapshot().recording);
    // With no stream open, a stop after the failed start has nothing to return.
    EXPECT_TRUE(stop_capture(*rig.capture).empty());
  }
}

TEST(CaptureThread, SixteenBitDevicesOpenWithTheIntegerCallback) {
  Rig rig;
  ASSERT_TRUE(start_capture(*rig.capture, std::string("pulse:usb:mic:1")));
  ASSERT_EQ(rig.host.live_stream()->format, SampleFormat::I16);
  // The fake refuses float buffers for a stream opened with the 16-bit callback.
  EXPECT_FALSE(rig.host.deliver_f32({0.5f}));
  ASSERT_TRUE(rig.host.deliver_i16({16384, -16384}));
  // 16384 / 32768 = 0.5, and a 16 kHz device needs no resampling, so the samples come back one for
  // one.
  EXPECT_EQ(stop_capture(*rig.capture), (std::vector<float>{0.5f, -0.5f}));
}

TEST(CaptureThread, CapIsReportedOncePerCapture) {
  Rig rig;
  rig.host.remove("builtin");
  rig.host.add_input("builtin", "Mic", {SampleFormat::F32, 1, 100});  // a cap of 39000 samples
  ASSERT_TRUE(start_capture(*rig.capture, std::nullopt));
  // Reaches the cap exactly. Because the cap is tested before an append, this buffer is stored
  // whole and no event follows yet.
  ASSERT_TRUE(rig.host.deliver_f32(std::vector<float>(39000, 0.1f)));
  EXPECT_EQ(rig.cap_events.load(), 0);
  const auto hit = std::chrono::steady_clock::now();
  ASSERT_TRUE(rig.host.deliver_f32({0.2f}));
  ASSERT_TRUE(eventually([&] { return rig.cap_events.load() == 1; }));
  EXPECT_LT(std::chrono::steady_clock::now() - hit, 500ms);  // polled every 200 ms
  ASSERT_TRUE(rig.host.deliver_f32({0.3f}));
  // Spans at least two polls of the flag, which stays set; a thread that forgot it had already
  // reported would raise the count to 2.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(rig.cap_events.load(), 1);
  EXPECT_EQ(rig.snapshot().samples.size(), 39000u);

  // Cancelling keeps the flag; the next capture clears it and may report again.
  cancel_capture(*rig.capture);
  EXPECT_TRUE(rig.snapshot().cap_reached);
  ASSERT_TRUE(start_capture(*rig.capture, std::nullopt));
  EXPECT_FALSE(rig.snapshot().cap_reached);
  ASSERT_TRUE(rig.host.deliver_f32(std::vector<float>(39000, 0.1f)));
  ASSERT_TRUE(rig.host.deliver_f32({0.2f}));
  ASSERT_TRUE(eventually([&] { return rig.cap_events.load() == 2; }));
  // 39000 samples at 100 Hz are 390 seconds, and resampling to 16 kHz multiplies the count by 160.
  EXPECT_EQ(stop_capture(*rig.capture).size(), 39000u * 160);
}

TEST(CaptureCommands, StopHandsBackTheRecordingAt16kHzAndPausesTheStream) {
  Rig rig;
  ASSERT_TRUE(start_capture(*rig.capture, std::string("pulse:usb-b")));  // stereo 44.1 kHz
  {
    std::lock_guard lock(rig.capture->shared->mutex);
    // Room for ten seconds at 44100 samples per second, counted after the mix to mono.
    EXPECT_GE(rig.capture->shared->state.samples.capacity(), 441000u);  // ten seconds of room
  }
  std::vector<float> stereo;
  // 882 floats are 441 stereo frames, or 10 ms. Both channels of frame n hold n / 1000, so the
  // mono mix is a plain ramp.
  for (int k = 0; k < 882; ++k) stereo.push_back(static_cast<float>(k / 2) / 1000.0f);
  ASSERT_TRUE(rig.host.deliver_f32(stereo));
  const auto out = stop_capture(*rig.capture);
  // 10 ms at 16 kHz are 160 samples. Output sample 100 lies at source position 100 * 44100 / 16000
  // = 275.625, and interpolating linearly on the ramp gives 0.275625.
  ASSERT_EQ(out.size(), 160u);
  EXPECT_EQ(out[0], 0.0f);
  EXPECT_FLOAT_EQ(out[100], 0.275625f);
  // A stop returns without waiting for the capture thread to pause the stream, so the pause has to
  // be waited for.
  ASSERT_TRUE(eventually([&] { return !rig.host.live_stream()->playing; }));
  EXPECT_FALSE(rig.host.deliver_f32({1.0f, 1.0f}));
  EXPECT_TRUE(rig.snapshot().samples.empty());
  // The recording had samples, so the stream is kept for the next start.
  EXPECT_FALSE(rig.snapshot().rebuild);

  // A later start plays the same stream again.
  ASSERT_TRUE(start_capture(*rig.capture, std::string("pulse:usb-b")));
  EXPECT_TRUE(rig.host.deliver_f32({0.5f, 0.5f}));
  EXPECT_EQ(rig.host.streams_built(), 1u);
}

// A stream that is open but delivered nothing is taken to be dead: the stop sets the rebuild flag,
// and the next start opens a new stream even though the device is the same.
TEST(CaptureCommands, AnEmptyRecordingOnAnOpenStreamForcesARebuild) {
  Rig rig;
  ASSERT_TRUE(start_capture(*rig.capture, std::nullopt));
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(stop_capture(*rig.capture).empty());
  EXPECT_THAT(::testing::internal::GetCapturedStdout(),
              ::testing::HasSubstr("[audio] empty recording with stream open — flagging for rebuild on next start"));
  EXPECT_TRUE(rig.snapshot().rebuild);
  ASSERT_TRUE(start_capture(*rig.capture, std::nullopt));
  EXPECT_EQ(rig.host.streams_built(), 2u);
}

// An empty result is suspicious just while a recording is running. Before the first start and
// after a cancel, a stop prints nothing and leaves the rebuild flag alone.
TEST(CaptureCommands, StopWithoutACaptureIsQuiet) {
  Rig rig;
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(stop_capture(*rig.capture).empty());  // nothing ever opened
  ASSERT_TRUE(start_capture(*rig.capture, std::nullopt));
  ASSERT_TRUE(rig.host.deliver_f32({0.1f, 0.2f, 0.3f}));
  cancel_capture(*rig.capture);
  EXPECT_TRUE(stop_capture(*rig.capture).empty());  // after a cancel
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_FALSE(rig.snapshot().rebuild);
  // A cancel leaves the stream open, so its rate stays in the state.
  EXPECT_EQ(rig.snapshot().sample_rate, 48000u);
}

TEST(CaptureCommands, ASecondStartRestartsTheRecordingOnTheSameStream) {
  Rig rig;
  ASSERT_TRUE(start_capture(*rig.capture, std::nullopt));
  ASSERT_TRUE(rig.host.deliver_f32({0.1f, 0.2f, 0.3f}));
  ASSERT_TRUE(start_capture(*rig.capture, std::nullopt));
  EXPECT_TRUE(rig.snapshot().samples.empty());
  ASSERT_TRUE(rig.host.deliver_f32({0.4f, 0.5f, 0.6f}));
  // Three samples at 48 kHz make one at 16 kHz, taken from the first of them. It is 0.4 and not
  // 0.1, so the samples from before the second start are gone.
  EXPECT_EQ(stop_capture(*rig.capture), std::vector<float>{0.4f});
  EXPECT_EQ(rig.host.streams_built(), 1u);
}

TEST(CaptureCommands, ALostDeviceKeepsItsSamplesAndTheNextStartRebuilds) {
  Rig rig;
  ASSERT_TRUE(start_capture(*rig.capture, std::string("pulse:usb:mic:1")));  // 16 kHz
  ASSERT_TRUE(rig.host.deliver_i16({8192, 16384, -8192}));
  ::testing::internal::CaptureStdout();
  // The error sets the rebuild flag but leaves the recording and its samples in place.
  ASSERT_TRUE(rig.host.deliver_error({StreamErrorKind::DeviceNotAvailable, "Entity killed"}));
  EXPECT_THAT(::testing::internal::GetCapturedStdout(),
              ::testing::HasSubstr("[audio] stream lost, rebuilding on next start: Entity killed"));
  rig.host.remove("usb:mic:1");
  // The samples survive the loss of the device. At 16 kHz they are not resampled, so 8192 / 32768
  // comes back as 0.25.
  EXPECT_EQ(stop_capture(*rig.capture), (std::vector<float>{0.25f, 0.5f, -0.25f}));

  // The id no longer names a device, so the rebuilt stream is opened on the default input.
  ASSERT_TRUE(start_capture(*rig.capture, std::string("pulse:usb:mic:1")));
  EXPECT_EQ(rig.host.streams_built(), 2u);
  EXPECT_EQ(rig.live_handle(), "builtin");
  EXPECT_EQ(rig.snapshot().sample_rate, 48000u);
}

TEST(CaptureCommands, ChannelFailuresBecomeTheirTexts) {
  {
    AudioCapture capture;
    capture.shared = std::make_shared<SharedCapture>();
    // Moving the receiver into a scope that closes at once destroys it, so the channel is closed
    // before the first send.
    auto [sender, receiver] = command_channel();
    capture.command_sender = sender;
    { auto gone = std::move(receiver); }
    auto started = start_capture(capture, std::nullopt);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "audio thread gone: sending on a closed channel");
    EXPECT_TRUE(stop_capture(capture).empty());  // a Pause that cannot be sent is ignored
    cancel_capture(capture);
  }
  {
    // A thread that drops the request without answering it.
    AudioCapture capture;
    capture.shared = std::make_shared<SharedCapture>();
    auto [sender, receiver] = command_channel();
    capture.command_sender = std::move(sender);
    // Takes the request and discards it, which destroys the reply end it carries. That wakes the
    // waiting start with an error where it would otherwise block.
    std::thread dropper([r = std::move(receiver)]() mutable { (void)r.recv(); });
    auto started = start_capture(capture, std::nullopt);
    // Joined before the assertions, because a failed ASSERT returns from the test and destroying a
    // joinable thread terminates the process.
    dropper.join();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "audio thread reply: receiving on a closed channel");
    EXPECT_FALSE(capture.shared->state.recording);
  }
}

// Two of the six devices are listed, in the order the host gives them. The monitor source has a
// UID, a name and a configuration, so the false flag alone keeps it out; a missing UID or a
// missing label excludes a device as well.
TEST(CaptureCommands, ListsInputDevicesWithTheDefaultMarked) {
  FakeAudioHost host;
  host.add_input("alsa_input.usb", "USB Mic", {SampleFormat::F32, 1, 48000});
  host.add({platform::Device{"source:sink.monitor", "sink.monitor", "Monitor of Speakers", false}, InputConfig{}});
  host.add({platform::Device{"sink:speakers", "speakers", "Speakers", false}, std::unexpected(std::string("no input"))});
  host.add({platform::Device{"nouid", std::nullopt, "No UID", true}, InputConfig{}});
  host.add({platform::Device{"noname", "noname", std::nullopt, true}, InputConfig{}});
  host.add_input("alsa_input.pci", "Built-in Audio", {SampleFormat::I16, 2, 44100});
  host.set_default("alsa_input.pci");

  const std::vector<AudioDevice> expected = {{"pulse:alsa_input.usb", "USB Mic", false},
                                             {"pulse:alsa_input.pci", "Built-in Audio", true}};
  EXPECT_EQ(list_audio_devices(host), expected);

  host.set_default(std::nullopt);
  for (const auto& device : list_audio_devices(host)) EXPECT_FALSE(device.is_default);

  // Neither listed device may be marked by mistake when there is no UID to compare with.
  host.set_default("nouid");  // a default whose UID cannot be read matches nothing
  for (const auto& device : list_audio_devices(host)) EXPECT_FALSE(device.is_default);

  host.fail_device_list("Connection refused");
  EXPECT_TRUE(list_audio_devices(host).empty());

  // The members are compared as text, so their order is part of the expectation.
  EXPECT_EQ(expected[1].to_json().dump(), R"({"id":"pulse:alsa_input.pci","label":"Built-in Audio","isDefault":true})");
}

// --- the command bodies and the setup step ----------------------------------------------------------

struct AppRig {
  // Declared first and so destroyed last. The App holds a second reference to the capture object,
  // and it has to be gone before the rig's destructor joins the thread, or the channel would stay
  // open and the join would hang.
  Rig rig;
  fake::FakeShell shell;
  fake::FakeCredentialStore credentials;
  fake::FakeShortcuts shortcuts;
  App app{platform::Platform{
      .shell = &shell, .credentials = &credentials, .audio = &rig.host, .shortcuts = &shortcuts}};
  AppRig() {
    // The command bodies look their services up in the App, so the rig's own capture object is
    // registered and both act on the same state.
    app.manage(rig.capture);
    app.manage(std::make_shared<HotkeyState>());
  }
  bool escape_held() const { return shortcuts.is_registered(CANCEL_SHORTCUT); }
};

cmd::Args args_with_device(std::optional<std::string> id) {
  // The any has to hold the optional itself, even an empty one, since std::any gives a value back
  // only under its exact type.
  return cmd::Args({std::any(std::move(id))}, nullptr);
}

// The credential store starts out empty. The refusal comes before a stream is opened, the
// recording begins or the shortcut is taken.
TEST(CaptureCommands, StartIsRefusedWithoutAnAcceptedEula) {
  AppRig r;
  auto answer = cmd::start_capture(r.app, args_with_device(std::nullopt));
  EXPECT_EQ(answer, Answer(Rejection{"EULA not accepted"}));
  EXPECT_EQ(r.rig.host.streams_built(), 0u);
  EXPECT_FALSE(r.rig.snapshot().recording);
  EXPECT_FALSE(r.escape_held());
}

TEST(CaptureCommands, AcceptedStartRecordsAndHoldsTheCancelShortcutUntilStop) {
  AppRig r;
  // The stored record carries the hash of the current EULA text, which is what makes the
  // acceptance count.
  r.credentials.put(KEYCHAIN_SERVICE, EULA_ITEM,
                    R"({"hash":")" + current_eula_hash() + R"(","accepted_at_unix":1,"app_version":"2.4.0"})");
  EXPECT_EQ(cmd::start_capture(r.app, args_with_device(std::string("pulse:usb-b"))), Answer(nlohmann::json(nullptr)));
  EXPECT_TRUE(r.escape_held());
  EXPECT_EQ(r.rig.live_handle(), "usb-b");
  ASSERT_TRUE(r.rig.host.deliver_f32({0.25f, 0.75f}));

  // A failing open passes the capture thread's text on and leaves Escape alone.
  r.rig.host.fail_build("Access denied");
  // Together with the failing build this drops the open stream and leaves none in its place.
  r.rig.set_rebuild();
  EXPECT_EQ(cmd::start_capture(r.app, args_with_device(std::nullopt)),
            Answer(Rejection{"build_input_stream: Access denied"}));
  EXPECT_TRUE(r.escape_held());
  // With no stream open the rate is 0, so what the first start recorded cannot be resampled.
  EXPECT_EQ(cmd::stop_capture(r.app, cmd::Args({}, nullptr)), Answer(RawBytes(Bytes{})));
  EXPECT_FALSE(r.escape_held());

  r.rig.host.fail_build(std::nullopt);
  ASSERT_EQ(cmd::start_capture(r.app, args_with_device(std::nullopt)), Answer(nlohmann::json(nullptr)));
  ASSERT_TRUE(r.rig.host.deliver_f32(std::vector<float>(3, 0.5f)));
  // Three samples at 48 kHz shrink to a single 0.5, sent as the four little-endian bytes of a
  // 32-bit float.
  EXPECT_EQ(cmd::stop_capture(r.app, cmd::Args({}, nullptr)), Answer(RawBytes(Bytes{0x00, 0x00, 0x00, 0x3f})));
  EXPECT_FALSE(r.escape_held());
}

TEST(CaptureCommands, StopAndCancelLetGoOfTheCancelShortcut) {
  AppRig r;
  // Both commands share a signature, so one loop checks them alike.
  for (auto body : {&cmd::stop_capture, &cmd::cancel_capture}) {
    ASSERT_TRUE(start_capture(*r.rig.capture, std::nullopt));
    // Starting the capture directly bypasses the command body, which is what would otherwise take
    // the shortcut, so it is taken by hand.
    set_cancel_shortcut(r.app, true);
    ASSERT_TRUE(r.escape_held());
    (void)body(r.app, cmd::Args({}, nullptr));
    EXPECT_FALSE(r.escape_held());
    EXPECT_FALSE(r.rig.snapshot().recording);
  }
  // Cancelling again with nothing running still answers null and is no error.
  EXPECT_EQ(cmd::cancel_capture(r.app, cmd::Args({}, nullptr)), Answer(nlohmann::json(nullptr)));
}

TEST(CaptureCommands, StopAnswersRawBytesAndListAnswersRecords) {
  AppRig r;
  ASSERT_TRUE(start_capture(*r.rig.capture, std::string("pulse:usb:mic:1")));
  // One 16 kHz sample needs no resampling, so the answer is the four bytes of 0.5.
  ASSERT_TRUE(r.rig.host.deliver_i16({16384}));
  EXPECT_EQ(cmd::stop_capture(r.app, cmd::Args({}, nullptr)), Answer(RawBytes(Bytes{0x00, 0x00, 0x00, 0x3f})));

  auto listed = cmd::list_audio_devices(r.app, cmd::Args({}, nullptr));
  ASSERT_TRUE(std::holds_alternative<nlohmann::ordered_json>(listed));
  const auto& list = std::get<nlohmann::ordered_json>(listed);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0], (nlohmann::ordered_json{{"id", "pulse:builtin"}, {"label", "Built-in Microphone"}, {"isDefault", true}}));
  EXPECT_EQ(list[2]["id"], "pulse:usb:mic:1");
}

// Reads the names of this process's threads from Linux's /proc, one per line. The newline after
// each name lets a caller match the end of a name too.
std::string thread_names() {
  std::string names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names += name + "\n";
  }
  return names;
}

TEST(CaptureSetup, StartsTheNamedThreadWhoseCapReachesThePage) {
  // The thread is detached and outlives this test by a moment: its host must outlive it.
  static FakeAudioHost host;
  host.add_input("builtin", "Mic", {SampleFormat::F32, 1, 100});
  host.set_default("builtin");
  fake::FakeShell shell;
  fake::FakeCredentialStore credentials;
  {
    App app{platform::Platform{.shell = &shell, .credentials = &credentials, .audio = &host}};
    auto service = setup_audio_capture(app);
    ASSERT_TRUE(service);
    auto capture = *service;
    EXPECT_THAT(thread_names(), ::testing::HasSubstr("mirelo-audio\n"));

    ASSERT_TRUE(start_capture(*capture, std::nullopt));
    // At 100 Hz the cap is 39000 samples; this buffer fills it, and the next one raises the flag
    // that the thread turns into an event.
    ASSERT_TRUE(host.deliver_f32(std::vector<float>(39000, 0.0f)));
    ASSERT_TRUE(host.deliver_f32({0.0f}));
    ASSERT_TRUE(eventually([&] { return shell.event_names().size() == 1; }));
    EXPECT_EQ(shell.events()[0].name, "capture-cap-reached");
    EXPECT_TRUE(shell.events()[0].payload.is_null());
    stop_capture(*capture);
  }
  // With the service gone the thread ends and releases the stream.
  EXPECT_TRUE(eventually([&] { return !host.live_stream(); }));
}

// Goes through the full application setup and checks that the registered service can record, not
// merely that it exists.
TEST(CaptureSetup, SetupRegistersAWorkingCaptureService) {
  mirelo::testing::ShellFixture f(false);
  f.audio.add_input("builtin", "Mic", {SampleFormat::F32, 1, 16000});
  f.audio.set_default("builtin");
  ASSERT_TRUE(setup_app(*f.app));
  auto capture = f.app->try_state<AudioCapture>();
  ASSERT_NE(capture, nullptr);
  EXPECT_EQ(capture->shared->state.sample_rate, 0u);  // nothing is opened before the first start
  EXPECT_EQ(f.audio.streams_built(), 0u);
  ASSERT_TRUE(start_capture(*capture, std::nullopt));
  ASSERT_TRUE(f.audio.deliver_f32({0.5f}));
  // The device already runs at 16 kHz, so the one sample comes back unchanged.
  EXPECT_EQ(stop_capture(*capture), std::vector<float>{0.5f});
  // The local pointer shares ownership with the App; both have to go before the channel closes.
  capture.reset();
  f.app.reset();  // the last holder of the service: the thread ends and drops its stream
  EXPECT_TRUE(eventually([&] { return !f.audio.live_stream(); }));
}

}  // namespace
}  // namespace mirelo::audio
