#include "model.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "app.h"
#include "commands.h"
#include "engine.h"
#include "eula.h"
#include "logging.h"

namespace mirelo {
namespace {

std::string system_error_text(int error) { return std::error_code(error, std::generic_category()).message(); }

bool regular_file_at(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace

std::string model_base_url() { return fmt::format("https://{}/model", MODEL_ASSET_HOST); }

nlohmann::json to_answer_json(const nlohmann::ordered_json& value) { return nlohmann::json::parse(value.dump()); }

std::uint8_t progress_percentage(std::uint64_t downloaded_bytes) {
  double percentage = static_cast<double>(downloaded_bytes) / static_cast<double>(MODEL_TOTAL_BYTES) * 100.0;
  if (percentage > 100.0) percentage = 100.0;
  return static_cast<std::uint8_t>(percentage);
}

nlohmann::ordered_json DownloadProgress::to_json() const {
  nlohmann::ordered_json out;
  switch (type) {
    case Type::Progress:
      out["type"] = "progress";
      out["downloaded_bytes"] = downloaded_bytes;
      out["total_bytes"] = MODEL_TOTAL_BYTES;
      out["percentage"] = progress_percentage(downloaded_bytes);
      break;
    case Type::Installing:
      out["type"] = "installing";
      out["percentage"] = 100;
      break;
    case Type::Complete:
      out["type"] = "complete";
      out["percentage"] = 100;
      break;
  }
  return out;
}

void emit_download_progress(App& app, const DownloadProgress& progress) {
  app.emit(DOWNLOAD_PROGRESS_EVENT, to_answer_json(progress.to_json()));
}

bool is_model_present(const std::filesystem::path& model_dir) {
  for (auto name : MODEL_FINAL_FILES)
    if (!regular_file_at(model_dir / name)) return false;
  return true;
}

void remove_encoder_parts(const std::filesystem::path& model_dir) {
  for (const char* part : {"encoder.int8.onnx.part1", "encoder.int8.onnx.part2", "encoder.int8.onnx.part3"}) {
    std::error_code ignored;
    std::filesystem::remove(model_dir / part, ignored);
  }
}

std::expected<void, std::string> verify_file_sha256(const std::filesystem::path& path, std::string_view expected) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(system_error_text(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return std::unexpected("SHA-256 unavailable");
  std::vector<unsigned char> buffer(65536);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(system_error_text(errno));
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n));
  }
  std::array<std::uint8_t, 32> digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest.data(), &length);
  static constexpr char HEX[] = "0123456789abcdef";
  std::string computed;
  computed.reserve(64);
  for (auto byte : digest) {
    computed.push_back(HEX[byte >> 4]);
    computed.push_back(HEX[byte & 0xF]);
  }
  if (computed != expected) return std::unexpected(fmt::format("expected {}, got {}", expected, computed));
  return {};
}

std::expected<void, std::string> verify_model_file(App& app, const std::filesystem::path& path, std::string_view expected) {
  try {
    return app.spawn_blocking([path, want = std::string(expected)] { return verify_file_sha256(path, want); }).get();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

nlohmann::ordered_json model_status_json(const std::filesystem::path& model_dir, const DownloadController& controller) {
  nlohmann::ordered_json out;
  out["downloaded"] = is_model_present(model_dir);
  out["available"] = true;
  out["downloading"] = controller.in_progress.load(std::memory_order_acquire);
  return out;
}

}  // namespace mirelo
