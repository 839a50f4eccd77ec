/*
 * Drives the stream callbacks directly, without a device or a capture thread, and inspects the
 * shared state they leave behind. The tests hand buffers to on_f32_data and on_i16_data to pin
 * down the mix to mono, the recording gate and the length cap, and hand errors to on_stream_error
 * to see which ones ask for a rebuild. Each test starts from a state that is already recording at
 * a chosen rate, since the callbacks drop buffers otherwise.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <variant>
#include <vector>

#include "audio.h"

namespace mirelo::audio {
namespace {

using platform::StreamError;
using platform::StreamErrorKind;

// Float comparison treats 0.0 and -0.0 as equal; comparing the bit patterns tells them apart.
std::vector<std::uint32_t> bits_of(const std::vector<float>& samples) {
  std::vector<std::uint32_t> out;
  for (float s : samples) out.push_back(std::bit_cast<std::uint32_t>(s));
  return out;
}

// Returned through a pointer because the state is guarded by a mutex inside the same object, which
// cannot be moved.
std::unique_ptr<SharedCapture> recording_at(std::uint32_t rate) {
  auto shared = std::make_unique<SharedCapture>();
  shared->state.sample_rate = rate;
  shared->state.recording = true;
  return shared;
}

// The alternative held by the buffer decides which of the two callbacks a case goes through.
struct MixCase {
  const char* name;
  std::uint16_t channels;
  std::variant<std::vector<float>, std::vector<std::int16_t>> buffer;
  std::vector<float> expected;
};

// Compared bit for bit: the mix is specified down to its rounding and the sign of zero.
TEST(AudioCallbacks, MixesFramesToMonoExactly) {
  // In the first case 0.5 and 0.25 average to 0.375, -1 and 1 to 0, and the fifth sample has no
  // partner. Integer samples are divided by 32768 before the mix, so 32767 becomes
  // 0.999969482421875 and -32768 becomes exactly -1. In the last case (0.5 + 0.5 + 0 + 0) / 4
  // gives 0.25.
  const std::vector<MixCase> cases = {
      {"stereo float, trailing partial frame dropped", 2, std::vector<float>{0.5f, 0.25f, -1.0f, 1.0f, 0.3f},
       {0.375f, 0.0f}},
      {"stereo float, one sample is no frame", 2, std::vector<float>{0.7f}, {}},
      {"mono 16-bit converted by 1/32768", 1,
       std::vector<std::int16_t>{-32768, 0, 16384, 32767}, {-1.0f, 0.0f, 0.5f, 0.999969482421875f}},
      {"three channels of 16-bit full scale", 3, std::vector<std::int16_t>{32767, 32767, 32767},
       {0.999969482421875f}},
      {"sum starts at negative zero", 2, std::vector<float>{-0.0f, -0.0f}, {-0.0f}},
      // Left to right 1 + 1e8 loses the 1; any regrouping would give 1/3.
      {"additions in channel order", 3, std::vector<float>{1.0f, 1e8f, -1e8f}, {0.0f}},
      // x / 3 and x * (1/3) round differently for this x.
      {"divides by the channel count", 3, std::vector<float>{0.0099999997764825821f, 0.0f, 0.0f},
       {0.003333333181217313f}},
      {"zero channels append as mono", 0, std::vector<float>{0.1f, -0.2f}, {0.1f, -0.2f}},
      {"four channels, two frames", 4, std::vector<std::int16_t>{16384, 16384, 0, 0, -32768, -32768, -32768, -32768},
       {0.25f, -1.0f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto owned = recording_at(48000);
    auto& shared = *owned;
    shared.state.samples = {9.0f};  // appended after what is there
    if (auto* f = std::get_if<std::vector<float>>(&c.buffer)) {
      on_f32_data(shared, c.channels, *f);
    } else {
      on_i16_data(shared, c.channels, std::get<std::vector<std::int16_t>>(c.buffer));
    }
    std::vector<float> expected{9.0f};
    // The leading 9 has to survive, which shows that the callback appends and does not replace.
    expected.insert(expected.end(), c.expected.begin(), c.expected.end());
    EXPECT_EQ(bits_of(shared.state.samples), bits_of(expected));
    EXPECT_FALSE(shared.state.cap_reached);
  }
}

TEST(AudioCallbacks, BuffersOutsideARecordingAreDropped) {
  auto owned = recording_at(48000);
  auto& shared = *owned;
  // With the flag off, neither sample format may add to the buffer, and the sample already there
  // stays.
  shared.state.recording = false;
  shared.state.samples = {0.5f};
  on_f32_data(shared, 1, std::vector<float>{0.1f, 0.2f});
  on_i16_data(shared, 2, std::vector<std::int16_t>{1, 2});
  EXPECT_EQ(shared.state.samples, std::vector<float>{0.5f});
  EXPECT_FALSE(shared.state.cap_reached);
}

TEST(AudioCallbacks, CapIsTestedBeforeTheAppend) {
  const std::uint32_t rate = 48000;
  const std::size_t cap = static_cast<std::size_t>(rate) * MAX_CAPTURE_SECS;
  auto owned = recording_at(rate);
  auto& shared = *owned;
  // One sample short of the cap, so the next buffer is still accepted whole and carries the
  // recording 511 samples past it: cap - 1 + 512 = cap + 511. A recording may thus overshoot by
  // most of one buffer.
  shared.state.samples.assign(cap - 1, 0.0f);

  on_f32_data(shared, 1, std::vector<float>(512, 0.25f));
  EXPECT_EQ(shared.state.samples.size(), cap + 511);
  EXPECT_FALSE(shared.state.cap_reached);

  // This buffer finds the length at or over the cap, so it is dropped entirely and the flag is
  // raised.
  on_i16_data(shared, 1, std::vector<std::int16_t>(512, 100));
  EXPECT_EQ(shared.state.samples.size(), cap + 511);
  EXPECT_TRUE(shared.state.cap_reached);
  // The last sample is still from the float buffer, so no part of the integer one got in.
  EXPECT_EQ(shared.state.samples.back(), 0.25f);
}

TEST(AudioCallbacks, CapScalesWithTheStreamRate) {
  // 8 Hz: the cap is 3120 samples; a cap computed in 32 bits or from a wrong constant misses it.
  auto owned = recording_at(8);
  auto& shared = *owned;
  // The first append brings the length from 3119 to exactly 3120 without raising the flag; the
  // flag comes with the next buffer, which is not stored.
  shared.state.samples.assign(8 * 390 - 1, 0.0f);
  on_f32_data(shared, 1, std::vector<float>{1.0f});
  EXPECT_FALSE(shared.state.cap_reached);
  on_f32_data(shared, 1, std::vector<float>{1.0f});
  EXPECT_TRUE(shared.state.cap_reached);
  EXPECT_EQ(shared.state.samples.size(), 8u * 390u);
}

// A lost device or an invalidated stream sets the rebuild flag and logs a line; the other kinds
// listed here leave both alone.
TEST(AudioCallbacks, OnlyALostStreamIsFlaggedForRebuild) {
  struct Case {
    StreamError error;
    bool rebuild;
    // Empty means that nothing at all may be printed.
    std::string log;
  };
  const std::vector<Case> cases = {
      {{StreamErrorKind::DeviceNotAvailable, "Entity killed"}, true,
       "[audio] stream lost, rebuilding on next start: Entity killed"},
      {{StreamErrorKind::StreamInvalidated, std::nullopt}, true,
       "[audio] stream lost, rebuilding on next start: The stream configuration is no longer valid and must be rebuilt."},
      {{StreamErrorKind::BufferOverrun, "overflow"}, false, ""},
      {{StreamErrorKind::DeviceBusy, std::nullopt}, false, ""},
      {{StreamErrorKind::HostUnavailable, "gone"}, false, ""},
      {{StreamErrorKind::Other, std::nullopt}, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.text());
    auto owned = recording_at(48000);
    auto& shared = *owned;
    testing::internal::CaptureStdout();
    on_stream_error(shared, c.error);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(shared.state.rebuild, c.rebuild);
    // Even a lost stream does not end the recording, so samples gathered before the loss can still
    // be collected by a stop.
    EXPECT_TRUE(shared.state.recording);
    if (c.log.empty()) {
      EXPECT_EQ(out, "");
    } else {
      EXPECT_THAT(out, testing::HasSubstr(c.log));
      EXPECT_THAT(out, testing::HasSubstr("mirelo_lib::audio"));
    }
  }
}

}  // namespace
}  // namespace mirelo::audio
