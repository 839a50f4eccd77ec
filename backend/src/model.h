#pragma once
// The speech-model files: where they live, how they are fetched, checked and assembled.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commands.h"
#include "product.h"

namespace mirelo {
class App;
class HttpClient;

struct ModelFile {
  std::string_view remote_name;
  std::string_view local_name;
  std::string_view sha256;
};

inline constexpr std::array<ModelFile, 6> MODEL_FILES = {{
    {"tokens.txt", "tokens.txt", MODEL_SHA256_TOKENS},
    {"decoder.int8.onnx", "decoder.int8.onnx", MODEL_SHA256_DECODER},
    {"joiner.int8.onnx", "joiner.int8.onnx", MODEL_SHA256_JOINER},
    {"encoder.int8.onnx.part1", "encoder.int8.onnx.part1", MODEL_SHA256_ENCODER_PART1},
    {"encoder.int8.onnx.part2", "encoder.int8.onnx.part2", MODEL_SHA256_ENCODER_PART2},
    {"encoder.int8.onnx.part3", "encoder.int8.onnx.part3", MODEL_SHA256_ENCODER_PART3},
}};
inline constexpr std::uint64_t MODEL_TOTAL_BYTES = 670478772;
inline constexpr int DOWNLOAD_ATTEMPTS = 4;
inline constexpr std::int64_t PROGRESS_INTERVAL_MS = 100;
inline constexpr std::string_view DOWNLOAD_PROGRESS_EVENT = "download-progress";
inline constexpr std::string_view DOWNLOAD_CANCELLED = "download cancelled";
inline constexpr std::array<std::string_view, 4> MODEL_FINAL_FILES = {"encoder.int8.onnx", "decoder.int8.onnx",
                                                                     "joiner.int8.onnx", "tokens.txt"};

/// "https://<asset host>/model".
std::string model_base_url();

struct DownloadController {
  std::atomic<bool> cancel_requested{false};
  std::atomic<bool> in_progress{false};
};

/// Where the files are fetched from and how long a failed attempt waits; the program uses
/// the defaults, tests point them at a local server and a clock that does not sleep.
struct DownloadSettings {
  std::string base_url = model_base_url();
  std::array<ModelFile, 6> files = MODEL_FILES;
  std::function<void(std::chrono::milliseconds)> sleep;  // empty: really wait
};

struct DownloadProgress {
  enum class Type { Progress, Installing, Complete } type = Type::Progress;
  std::uint64_t downloaded_bytes = 0;
  nlohmann::ordered_json to_json() const;
};

std::uint8_t progress_percentage(std::uint64_t downloaded_bytes);

/// At most one progress event per PROGRESS_INTERVAL_MS within one attempt, the first piece
/// always; times are monotonic-clock readings.
class ProgressThrottle {
 public:
  bool due(std::chrono::steady_clock::time_point now);

 private:
  std::optional<std::chrono::steady_clock::time_point> last_;
};

void emit_download_progress(App& app, const DownloadProgress& progress);

bool is_model_present(const std::filesystem::path& model_dir);
void remove_encoder_parts(const std::filesystem::path& model_dir);
std::expected<void, std::string> verify_file_sha256(const std::filesystem::path& path, std::string_view expected);
/// verify_file_sha256 on the blocking pool, awaited.
boost::asio::awaitable<std::expected<void, std::string>> verify_model_file(App& app, std::filesystem::path path,
                                                                           std::string expected);

/// Fetches one row into `dest` through its ".tmp" file, resuming it; the file's final length.
/// Blocking for the whole transfer (with its retries): a task awaits it on App::network.
std::expected<std::uint64_t, std::string> download_file(App& app, const HttpClient& client, const std::string& url,
                                                        const std::filesystem::path& dest,
                                                        DownloadController& controller, std::uint64_t done_bytes,
                                                        const DownloadSettings& settings = {});

/// The download's body, a task that awaits every file step, hash and transfer.
boost::asio::awaitable<std::expected<void, std::string>> run_download(App& app, std::filesystem::path model_dir,
                                                                      DownloadController& controller,
                                                                      DownloadSettings settings = {});

/// {"downloaded", "available", "downloading"}.
nlohmann::ordered_json model_status_json(const std::filesystem::path& model_dir, const DownloadController& controller);

/// The `download_model` body with explicit settings; the command uses the defaults.
boost::asio::awaitable<SimpleResult> download_model(App& app, DownloadSettings settings);


}  // namespace mirelo
