// Speech recognition end to end on real parts: the model fetched from a local stand-in for the
// asset host, assembled, loaded into sherpa-onnx, and a spoken phrase from espeak-ng decoded.
#include <cstdlib>

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "model.h"
#include "model_server.h"
#include "speech_fixture.h"
#include "transcribe.h"

namespace mirelo {
namespace {

using testing_support::TempDir;
using testing_support::sha256_hex;


/// The phrase spoken by espeak-ng, as 16 kHz mono float samples.
std::vector<float> spoken(const std::filesystem::path& dir, const std::string& phrase) {
  const auto wav = dir / "speech.wav";
  const auto raw = dir / "speech.f32";
  const auto command = fmt::format("espeak-ng -w '{}' '{}' && sox '{}' -r 16000 -c 1 -t f32 '{}'", wav.string(), phrase,
                                   wav.string(), raw.string());
  if (std::system(command.c_str()) != 0) return {};
  const auto bytes = testing_support::read_file(raw);
  std::vector<float> samples(bytes.size() / 4);
  std::memcpy(samples.data(), bytes.data(), samples.size() * 4);
  return samples;
}

TEST(SpeechIntegration, DownloadLoadAndTranscribeSpokenWords) {
  TempDir dir("speech-integration");
  const auto model = dir.path() / "Library/Caches/parakeet-models/parakeet-tdt-0.6b-v3";
  testing_support::SpeechApp speech(model);
  speech.app.manage(std::make_shared<DownloadController>());
  speech.accept_eula();

  testing_support::ModelServer server;
  DownloadSettings settings;
  settings.base_url = server.base_url();
  const auto fixture = testing_support::tiny_model_dir();
  const auto encoder = testing_support::read_file(fixture / "encoder.int8.onnx");
  const std::size_t third = encoder.size() / 3;
  const std::vector<std::string> contents = {
      testing_support::read_file(fixture / "tokens.txt"), testing_support::read_file(fixture / "decoder.int8.onnx"),
      testing_support::read_file(fixture / "joiner.int8.onnx"), encoder.substr(0, third), encoder.substr(third, third),
      encoder.substr(2 * third)};
  std::array<std::string, 6> digests;
  for (std::size_t i = 0; i < 6; ++i) {
    digests[i] = sha256_hex(contents[i]);
    server.put(std::string(MODEL_FILES[i].remote_name), contents[i]);
    settings.files[i] = {MODEL_FILES[i].remote_name, MODEL_FILES[i].local_name, digests[i]};
  }
  // The first attempt at the decoder is cut off halfway and resumed on the real back-off clock.
  server.set_mode("decoder.int8.onnx", testing_support::ModelServer::Mode::DropOnce);

  ASSERT_EQ(testing_support::run_task(speech.app, download_model(speech.app, settings)).to_json(), SimpleResult::ok().to_json());
  EXPECT_EQ(std::get<nlohmann::ordered_json>(cmd::model_status(speech.app, cmd::Args({}, nullptr))),
            (nlohmann::ordered_json{{"downloaded", true}, {"available", true}, {"downloading", false}}));
  ASSERT_EQ(testing_support::run_task(speech.app, cmd::load_model(speech.app, cmd::Args({}, nullptr))), Answer(nlohmann::json(nullptr)));

  const auto samples = spoken(dir.path(), "hello world");
  ASSERT_GT(samples.size(), 8000u) << "espeak-ng or sox failed";
  auto answer = testing_support::run_task(speech.app, cmd::transcribe_pcm(speech.app, testing_support::bytes_args(CallBody(testing_support::pcm_bytes(samples)))));
  EXPECT_EQ(answer, Answer(nlohmann::ordered_json{{"success", true}, {"text", "hello world "}, {"message", nullptr}, {"error", nullptr}}));

  // Digital silence of the same length is no speech.
  std::vector<float> silence(samples.size(), 0.0f);
  answer = testing_support::run_task(speech.app, cmd::transcribe_pcm(speech.app, testing_support::bytes_args(CallBody(testing_support::pcm_bytes(silence)))));
  EXPECT_EQ(answer,
            Answer(nlohmann::ordered_json{{"success", false}, {"text", nullptr}, {"message", "No speech detected"}, {"error", nullptr}}));
}

}  // namespace
}  // namespace mirelo
