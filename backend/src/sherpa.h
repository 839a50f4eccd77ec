#pragma once
// Our own declarations of the part of sherpa-onnx's C API that the program calls. The library
// ships without a header; the records below are the leading fields of its offline recognizer
// configuration, laid out as the library's x86-64 build reads them. The full record is larger
// (about 620 bytes) and every field we leave out must be zero, so a configuration is always
// built inside `SherpaConfigBuffer`, which is zero-filled and larger than the library's record.
#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" {

struct SherpaOnnxOfflineRecognizer;
struct SherpaOnnxOfflineStream;

struct SherpaOnnxFeatureConfig {
  std::int32_t sample_rate;
  std::int32_t feature_dim;
};

struct SherpaOnnxOfflineTransducerModelConfig {
  const char* encoder;
  const char* decoder;
  const char* joiner;
};

struct SherpaOnnxOfflineWhisperModelConfig {
  const char* encoder;
  const char* decoder;
  const char* language;
  const char* task;
  std::int32_t tail_paddings;
  std::int32_t enable_token_timestamps;
  std::int32_t enable_segment_timestamps;
};

/// Leading part of the library's model configuration, up to the last field we set.
struct SherpaOnnxOfflineModelConfigPrefix {
  SherpaOnnxOfflineTransducerModelConfig transducer;
  const char* paraformer_model;
  const char* nemo_ctc_model;
  SherpaOnnxOfflineWhisperModelConfig whisper;
  const char* tdnn_model;
  const char* tokens;
  std::int32_t num_threads;
  std::int32_t debug;
  const char* provider;
};

/// Leading part of SherpaOnnxOfflineRecognizerConfig.
struct SherpaOnnxOfflineRecognizerConfigPrefix {
  SherpaOnnxFeatureConfig feat_config;
  SherpaOnnxOfflineModelConfigPrefix model_config;
};

const char* SherpaOnnxGetVersionStr();
const SherpaOnnxOfflineRecognizer* SherpaOnnxCreateOfflineRecognizer(const SherpaOnnxOfflineRecognizerConfigPrefix* config);
void SherpaOnnxDestroyOfflineRecognizer(const SherpaOnnxOfflineRecognizer* recognizer);
const SherpaOnnxOfflineStream* SherpaOnnxCreateOfflineStream(const SherpaOnnxOfflineRecognizer* recognizer);
void SherpaOnnxAcceptWaveformOffline(const SherpaOnnxOfflineStream* stream, std::int32_t sample_rate,
                                     const float* samples, std::int32_t n);
void SherpaOnnxDecodeOfflineStream(const SherpaOnnxOfflineRecognizer* recognizer, const SherpaOnnxOfflineStream* stream);
const char* SherpaOnnxGetOfflineStreamResultAsJson(const SherpaOnnxOfflineStream* stream);
void SherpaOnnxDestroyOfflineStreamResultJson(const char* json);
void SherpaOnnxDestroyOfflineStream(const SherpaOnnxOfflineStream* stream);

}  // extern "C"

namespace mirelo::sherpa {

/// The library build these declarations were checked against.
inline constexpr std::string_view PINNED_VERSION = "2.0.3";

static_assert(offsetof(SherpaOnnxOfflineRecognizerConfigPrefix, feat_config.sample_rate) == 0);
static_assert(offsetof(SherpaOnnxOfflineRecognizerConfigPrefix, feat_config.feature_dim) == 4);
static_assert(offsetof(SherpaOnnxOfflineRecognizerConfigPrefix, model_config) == 8);
static_assert(offsetof(SherpaOnnxOfflineRecognizerConfigPrefix, model_config.transducer.encoder) == 8);
static_assert(offsetof(SherpaOnnxOfflineRecognizerConfigPrefix, model_config.transducer.decoder) == 16);
static_assert(offsetof(SherpaOnnxOfflineRecognizerConfigPrefix, model_config.transducer.joiner) == 24);
static_assert(offsetof(SherpaOnnxOfflineRecognizerConfigPrefix, model_config.paraformer_model) == 32);
static_assert(offsetof(SherpaOnnxOfflineRecognizerConfigPrefix, model_config.nemo_ctc_model) == 40);
static_assert(offsetof(SherpaOnnxOfflineRecognizerConfigPrefix, model_config.whisper) == 48);
static_assert(sizeof(SherpaOnnxOfflineWhisperModelConfig) == 48);
static_assert(offsetof(SherpaOnnxOfflineRecognizerConfigPrefix, model_config.tdnn_model) == 96);
static_assert(offsetof(SherpaOnnxOfflineRecognizerConfigPrefix, model_config.tokens) == 104);
static_assert(offsetof(SherpaOnnxOfflineRecognizerConfigPrefix, model_config.num_threads) == 112);
static_assert(offsetof(SherpaOnnxOfflineRecognizerConfigPrefix, model_config.debug) == 116);
static_assert(offsetof(SherpaOnnxOfflineRecognizerConfigPrefix, model_config.provider) == 120);

/// Zero-filled room for the library's whole configuration record (it reads about 620 bytes),
/// with our prefix at its start.
struct alignas(16) SherpaConfigBuffer {
  static constexpr std::size_t SIZE = 4096;
  unsigned char bytes[SIZE] = {};
  SherpaOnnxOfflineRecognizerConfigPrefix& config() {
    return *reinterpret_cast<SherpaOnnxOfflineRecognizerConfigPrefix*>(bytes);
  }
};
static_assert(sizeof(SherpaOnnxOfflineRecognizerConfigPrefix) <= SherpaConfigBuffer::SIZE);

}  // namespace mirelo::sherpa
