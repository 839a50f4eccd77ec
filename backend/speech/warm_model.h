#pragma once
// The test fixtures' tiny transducer (tools/make_tiny_model.py), built into the speech program:
// a recognizer made from it costs the library's one-time set-up in a process and almost nothing
// else, which is what a spare process pays ahead of the real model.
#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace mirelo::speech {

struct WarmModelFile {
  std::string_view name;
  std::span<const unsigned char> bytes;
};

/// The features the model was made for (those of the program's recognizer).
inline constexpr std::int32_t WARM_SAMPLE_RATE = 16000;
inline constexpr std::int32_t WARM_FEATURE_DIM = 80;

/// encoder.int8.onnx, decoder.int8.onnx, joiner.int8.onnx and tokens.txt, in this order.
extern const std::array<WarmModelFile, 4> WARM_MODEL_FILES;

}  // namespace mirelo::speech
