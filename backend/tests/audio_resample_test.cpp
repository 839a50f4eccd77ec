/*
 * Checks the conversion of mono float samples from a given rate to 16 kHz, and the little-endian
 * byte form of the result. Small hand-worked inputs fix the values and the output length, while
 * generated sine samples cover longer input. Float results are compared by bit pattern, so a
 * change in rounding fails a test even when the sound would be the same. The last test ties the
 * one-pass byte conversion to the two separate steps.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "audio.h"

namespace mirelo::audio {
namespace {

// Comparing floats with == would treat -0.0 as equal to 0.0 and NaN as unequal to itself; the raw
// bits tell the first pair apart and let the second match.
std::vector<std::uint32_t> bits_of(const std::vector<float>& samples) {
  std::vector<std::uint32_t> out;
  for (float s : samples) out.push_back(std::bit_cast<std::uint32_t>(s));
  return out;
}

std::vector<float> ramp(std::size_t n, float scale) {
  std::vector<float> out(n);
  for (std::size_t k = 0; k < n; ++k) out[k] = std::sin(static_cast<float>(k) * 0.37f) * scale;
  return out;
}

TEST(Resample, KnownInputsGiveKnownOutputs) {
  struct Case {
    const char* name;
    std::uint32_t rate;
    std::vector<float> in;
    std::vector<float> expected;
  };
  // At 8 kHz the read position moves half an input per output, so four inputs give eight outputs.
  // The last position, 3.5, has no right neighbour and repeats input 3. Two samples at 48 kHz give
  // floor(2 / 3) = 0 outputs.
  const std::vector<Case> cases = {
      {"48 kHz keeps the first of three", 48000, {0.0f, 0.3f, 0.6f}, {0.0f}},
      {"8 kHz interpolates and repeats the last", 8000, {0, 1, 2, 3}, {0, 0.5f, 1, 1.5f, 2, 2.5f, 3, 3}},
      {"no rate", 0, {0.1f, 0.2f}, {}},
      {"no samples", 44100, {}, {}},
      {"too short for one output sample", 48000, {0.5f, 0.5f}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bits_of(resample_to_16k(c.in, c.rate)), bits_of(c.expected));
  }
}

TEST(Resample, At48kHzEveryThirdSampleIsKeptBitForBit) {
  // 3002 inputs make floor(3002 / 3) = 1000 outputs: inputs 0, 3, ..., 2997; 3000 is not reached.
  const auto in = ramp(3002, 0.8f);
  std::vector<float> expected;
  for (std::size_t k = 0; k < 3000; k += 3) expected.push_back(in[k]);
  EXPECT_EQ(bits_of(resample_to_16k(in, 48000)), bits_of(expected));
}

TEST(Resample, At16kHzTheRecordingIsReturnedUnchanged) {
  std::vector<float> in = ramp(777, 1.5f);
  in[3] = -0.0f;
  in[4] = std::numeric_limits<float>::quiet_NaN();
  in[5] = std::numeric_limits<float>::denorm_min();
  EXPECT_EQ(bits_of(resample_to_16k(in, 16000)), bits_of(in));
}

TEST(Resample, OutputLengthIsTheFloorOfTheScaledLength) {
  struct Case {
    std::uint32_t rate;
    std::size_t in;
    std::size_t out;
  };
  // For example, 5 samples at 32 kHz scale to 2.5 and give 2. In the 390-second row, samples times
  // 16000 is about 3.0e11, which no 32-bit product can hold.
  for (const auto& c : std::vector<Case>{{44100, 441, 160},
                                         {44100, 44100, 16000},
                                         {44100, 2, 0},
                                         {48000, 48000 * 390, 16000 * 390},
                                         {22050, 1, 0},
                                         {11025, 1, 1},
                                         {32000, 5, 2}}) {
    SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.in << " samples");
    EXPECT_EQ(resample_to_16k(std::vector<float>(c.in, 0.25f), c.rate).size(), c.out);
  }
}

TEST(Resample, InterpolationRoundsAsThreeSeparateFloatOperations) {
  // At 44.1 kHz output 9 sits between inputs 24 and 25 (frac 0.80625). A fused multiply-add, or
  // arithmetic in double, rounds this to -0.1022716835141182 instead.
  std::vector<float> in(30, 0.0f);
  in[24] = -0.48986193537712097f;
  in[25] = -0.009129825979471207f;
  const auto out = resample_to_16k(in, 44100);
  // 30 inputs give floor(30 * 16000 / 44100) = 10 outputs, so index 9 is the last; the assertion
  // stops the test before a read past the end.
  ASSERT_GT(out.size(), 9u);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(out[9]), std::bit_cast<std::uint32_t>(-0.1022716760635376f));
}

TEST(Resample, ByteFormIsLittleEndianIeeeSingles) {
  const Bytes bytes = to_le_bytes(std::vector<float>{1.0f, -2.5f});
  // 1.0f is 0x3f800000 and -2.5f is 0xc0200000, each written lowest byte first.
  EXPECT_EQ(bytes, (Bytes{0x00, 0x00, 0x80, 0x3f, 0x00, 0x00, 0x20, 0xc0}));
  EXPECT_TRUE(to_le_bytes({}).empty());
}

TEST(Resample, ByteFormInOnePassMatchesResampleThenBytes) {
  std::vector<float> in(1001);
  for (std::size_t k = 0; k < in.size(); ++k) in[k] = std::sin(0.37f * static_cast<float>(k)) * 0.9f;
  // Covers the empty result for rate 0, upsampling, the unchanged 16 kHz case, and both fractional
  // and whole-number downsampling.
  for (std::uint32_t rate : {0u, 8000u, 16000u, 22050u, 44100u, 48000u, 96000u}) {
    SCOPED_TRACE(rate);
    EXPECT_EQ(resample_to_16k_bytes(in, rate), to_le_bytes(resample_to_16k(in, rate)));
  }
  EXPECT_TRUE(resample_to_16k_bytes({}, 48000).empty());
}

}  // namespace
}  // namespace mirelo::audio
