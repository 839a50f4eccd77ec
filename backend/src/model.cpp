/*
 * Fetches the speech-model files over HTTP, checks their SHA-256 digests, joins the three encoder
 * parts into one file and reports progress as app events. download_model lets one run in at a time
 * through DownloadController, then run_download walks the file table: a file whose digest matches
 * is kept, and the others go through download_file, which retries an Attempt on a ".tmp" file and
 * renames it into place. Once the rows are done, assemble_encoder builds the encoder and deletes
 * its parts. The controller's two atomics are shared with the cancel and status commands, so those
 * work while a transfer blocks another thread.
 */
#include "model.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "app.h"
#include "commands.h"
#include "engine.h"
#include "eula.h"
#include "http.h"
#include "logging.h"

namespace mirelo {
namespace {

std::string system_error_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// stat follows symbolic links, so a link to a regular file counts; a directory, a dangling link or
// any stat error gives false.
bool regular_file_at(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace

std::string model_base_url() { return fmt::format("https://{}/model", MODEL_ASSET_HOST); }


// Rounds down, so 100 appears only once the full total is reached: 335239386 of 670478772 bytes
// gives 50, and 99.9 percent gives 99. The cap matters when more bytes arrive than the constant
// says, because it keeps the value within what the cast to uint8_t can hold.
std::uint8_t progress_percentage(std::uint64_t downloaded_bytes) {
  double percentage = static_cast<double>(downloaded_bytes) / static_cast<double>(MODEL_TOTAL_BYTES) * 100.0;
  if (percentage > 100.0) percentage = 100.0;
  return static_cast<std::uint8_t>(percentage);
}

// Only Progress reads downloaded_bytes. The other two types report a fixed 100, which is why
// run_download can pass 0 for them.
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
  app.emit(DOWNLOAD_PROGRESS_EVENT, (progress.to_json()));
}

// Looks at existence only and hashes nothing. The list names the assembled encoder rather than its
// parts, so a directory holding just the parts is still incomplete, and deleting the parts after
// assembly does not make the model look absent.
bool is_model_present(const std::filesystem::path& model_dir) {
  for (auto name : MODEL_FINAL_FILES)
    if (!regular_file_at(model_dir / name)) return false;
  return true;
}

void remove_encoder_parts(const std::filesystem::path& model_dir) {
  for (const char* part : {"encoder.int8.onnx.part1", "encoder.int8.onnx.part2", "encoder.int8.onnx.part3"}) {
    // The error is dropped because a part that is already gone is as good as removed.
    std::error_code ignored;
    std::filesystem::remove(model_dir / part, ignored);
  }
}

// Reads in 64 KiB chunks, so memory use does not grow with the model file. Success is an empty
// value; a mismatch names both digests. The comparison is on exact text, so `expected` has to be
// 64 lower-case hex digits.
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
      // A signal interrupted the read before any data came; the same position is read again.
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
    // High half first: the byte 0xAF becomes "af", and 32 bytes become 64 characters.
    computed.push_back(HEX[byte >> 4]);
    computed.push_back(HEX[byte & 0xF]);
  }
  if (computed != expected) return std::unexpected(fmt::format("expected {}, got {}", expected, computed));
  return {};
}

// Path and digest are taken by value so that they live in the coroutine's frame while the pool
// thread uses them by reference. An exception from the blocking call becomes an ordinary error, so
// callers treat it like a failed check.
boost::asio::awaitable<std::expected<void, std::string>> verify_model_file(App& app, std::filesystem::path path,
                                                                           std::string expected) {
  std::expected<void, std::string> verified;
  try {
    verified = co_await app.blocking([&] { return verify_file_sha256(path, expected); });
  } catch (const std::exception& e) {
    verified = std::unexpected(std::string(e.what()));
  }
  co_return verified;
}

nlohmann::ordered_json model_status_json(const std::filesystem::path& model_dir, const DownloadController& controller) {
  nlohmann::ordered_json out;
  out["downloaded"] = is_model_present(model_dir);
  out["available"] = true;
  out["downloading"] = controller.in_progress.load(std::memory_order_acquire);
  return out;
}

}  // namespace mirelo

namespace mirelo {
namespace {

constexpr long CONNECT_TIMEOUT_S = 15;
constexpr long READ_TIMEOUT_S = 60;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // Compares before adding, since the sum itself would wrap: for a = UINT64_MAX - 1 and b = 5, a
  // exceeds UINT64_MAX - 5 and the result stays at UINT64_MAX.
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// A missing or unreadable file counts as 0 bytes, which makes Attempt::run start from the
// beginning.
std::uint64_t file_length(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return static_cast<std::uint64_t>(info.st_size);
}

void remove_quietly(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

// One GET attempt streamed into the temporary file.
class Attempt {
 public:
  Attempt(App& app, DownloadController& controller, const std::filesystem::path& tmp, std::uint64_t done_bytes)
      : app_(app), controller_(controller), tmp_(tmp), done_bytes_(done_bytes) {}
  ~Attempt() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Resumes from whatever the temporary file already holds and returns the length of the whole
  // file, not just of the bytes received now. On failure the temporary file stays, so the next
  // attempt can continue it.
  std::expected<std::uint64_t, std::string> run(const HttpClient& client, const std::string& url) {
    offset_ = file_length(tmp_);
    auto request = HttpRequest::get(url);
    // Byte ranges count from zero, so with 1000 bytes on disk "bytes=1000-" asks for the first
    // missing byte onwards.
    if (offset_ > 0) request.headers.push_back({"Range", fmt::format("bytes={}-", offset_)});
    auto done = client.stream(
        request, [this](const HttpResponseHead& head) { return on_head(head); },
        [this](std::string_view piece) { return on_piece(piece); });
    // Our own refusals first: the client only knows that a callback stopped it.
    if (failure_) return std::unexpected(*failure_);
    if (!done) return std::unexpected(done.error().text);
    // Every write went straight to the system; nothing is buffered here.
    ::close(fd_);
    // Marks the descriptor as closed so that the destructor does not close it a second time.
    fd_ = -1;
    return offset_;
  }

 private:
  bool on_head(const HttpResponseHead& head) {
    // Has to be tested before the general 2xx range, which also contains 206. A partial answer is
    // appended to the existing bytes and offset_ keeps its starting value.
    if (head.status == 206) {
      fd_ = ::open(tmp_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    } else if (head.status >= 200 && head.status <= 299) {
      // Any other success carries the file from its first byte, even if a range was asked for. The
      // old bytes are truncated and the count restarts, otherwise the new body would land behind
      // stale data.
      fd_ = ::open(tmp_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
      offset_ = 0;
    } else {
      failure_ = "HTTP " + http_status_text(head.status);
      return false;
    }
    if (fd_ < 0) {
      failure_ = system_error_text(errno);
      return false;
    }
    return true;
  }

  bool on_piece(std::string_view piece) {
    // Cancellation is noticed when a piece arrives. The exact DOWNLOAD_CANCELLED text matters,
    // because download_file compares against it to tell a cancel from an error worth retrying.
    if (controller_.cancel_requested.load(std::memory_order_acquire)) {
      failure_ = std::string(DOWNLOAD_CANCELLED);
      return false;
    }
    if (piece.empty()) return true;
    std::size_t written = 0;
    while (written < piece.size()) {
      // write may accept fewer bytes than offered, so the loop goes on from where it stopped.
      const ssize_t n = ::write(fd_, piece.data() + written, piece.size() - written);
      if (n < 0) {
        if (errno == EINTR) continue;
        failure_ = system_error_text(errno);
        return false;
      }
      written += static_cast<std::size_t>(n);
    }
    offset_ = saturating_add(offset_, piece.size());
    // The event adds the finished files to this file's offset, so the reported figure covers the
    // whole model and not just the current file.
    if (throttle_.due(std::chrono::steady_clock::now()))
      emit_download_progress(app_, {DownloadProgress::Type::Progress, saturating_add(done_bytes_, offset_)});
    return true;
  }

  App& app_;
  DownloadController& controller_;
  // A reference to the caller's path, which has to outlive the attempt; in download_file the local
  // `tmp` does.
  const std::filesystem::path& tmp_;
  const std::uint64_t done_bytes_;
  int fd_ = -1;
  std::uint64_t offset_ = 0;
  std::optional<std::string> failure_;
  ProgressThrottle throttle_;
};

// Writes the parts in order into a ".assembling" file and renames it at the end. An interrupted
// run therefore leaves no half-written file under the final name, which is_model_present would
// accept. One part at a time is held in memory.
std::expected<void, std::string> assemble_encoder(const std::filesystem::path& dir) {
  const auto assembling = dir / "encoder.int8.onnx.assembling";
  const int fd = ::open(assembling.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected("create encoder: " + system_error_text(errno));
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  } closer{fd};
  for (const char* part : {"encoder.int8.onnx.part1", "encoder.int8.onnx.part2", "encoder.int8.onnx.part3"}) {
    std::string content;
    {
      const int in = ::open((dir / part).c_str(), O_RDONLY | O_CLOEXEC);
      if (in < 0) return std::unexpected(fmt::format("read {}: {}", part, system_error_text(errno)));
      struct InCloser {
        int fd;
        ~InCloser() { ::close(fd); }
      } in_closer{in};
      content.resize(static_cast<std::size_t>(file_length(dir / part)));
      std::size_t have = 0;
      for (;;) {
        // A read into zero bytes of space returns 0 and would look like the end of the file, so
        // there must be room before each read. A 100-byte part fills its buffer, which grows to
        // 65536; the next read returns 0 and the content is trimmed back to 100.
        if (have == content.size()) content.resize(std::max<std::size_t>(content.size() * 2, 65536));
        const ssize_t n = ::read(in, content.data() + have, content.size() - have);
        if (n < 0) {
          if (errno == EINTR) continue;
          return std::unexpected(fmt::format("read {}: {}", part, system_error_text(errno)));
        }
        if (n == 0) break;
        have += static_cast<std::size_t>(n);
      }
      content.resize(have);
    }
    std::size_t written = 0;
    while (written < content.size()) {
      const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected("write encoder: " + system_error_text(errno));
      }
      written += static_cast<std::size_t>(n);
    }
  }
  // The data is forced to disk before the rename, so the final name is not given to content that
  // is still only cached.
  if (::fsync(fd) != 0) return std::unexpected(system_error_text(errno));
  // Takes the descriptor away from the guard, which would otherwise close it again on return.
  closer.fd = -1;
  ::close(fd);
  std::error_code error;
  std::filesystem::rename(assembling, dir / "encoder.int8.onnx", error);
  if (error) return std::unexpected("rename encoder: " + error.message());
  // Comes last on purpose: if an earlier step fails, the parts are still there, and the next run
  // can verify them instead of fetching them again.
  remove_encoder_parts(dir);
  return {};
}

void back_off(const DownloadSettings& settings, int attempt) {
  // Doubles from one second: attempts 1, 2 and 3 wait 1000, 2000 and 4000 ms, and the 30-second
  // cap would first apply at attempt 6. `attempt` must be at least 1, as a negative shift is
  // undefined.
  const auto wait = std::chrono::milliseconds(std::min<std::int64_t>(1000LL << (attempt - 1), 30000));
  if (settings.sleep)
    settings.sleep(wait);
  else
    std::this_thread::sleep_for(wait);
}

}  // namespace

// last_ moves only when an event is allowed, so refused calls do not extend the wait. With calls
// at 0, 60, 120 and 180 ms, those at 0 and 120 pass.
bool ProgressThrottle::due(std::chrono::steady_clock::time_point now) {
  if (last_) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - *last_).count();
    if (elapsed < PROGRESS_INTERVAL_MS) return false;
  }
  last_ = now;
  return true;
}

std::expected<std::uint64_t, std::string> download_file(App& app, const HttpClient& client, const std::string& url,
                                                        const std::filesystem::path& dest,
                                                        DownloadController& controller, std::uint64_t done_bytes,
                                                        const DownloadSettings& settings) {
  if (!dest.has_filename()) return std::unexpected("dest has no file name");
  auto tmp = dest;
  // "tokens.txt" becomes "tokens.txt.tmp" in the same directory, so the later rename stays within
  // one directory.
  tmp.replace_filename(dest.filename().native() + ".tmp");
  std::string last_error;
  for (int attempt = 0; attempt < DOWNLOAD_ATTEMPTS; ++attempt) {
    if (controller.cancel_requested.load(std::memory_order_acquire)) {
      remove_quietly(tmp);
      return std::unexpected(std::string(DOWNLOAD_CANCELLED));
    }
    // The first attempt starts at once; only repeats wait. A cancel that arrives during the wait
    // is picked up in on_piece.
    if (attempt >= 1) back_off(settings, attempt);
    auto result = Attempt(app, controller, tmp, done_bytes).run(client, url);
    if (result) {
      std::error_code error;
      std::filesystem::rename(tmp, dest, error);
      // A failed rename ends the call without another attempt and leaves the temporary file
      // behind.
      if (error) return std::unexpected(fmt::format("rename to {}: {}", engine::path_text(dest), error.message()));
      return *result;
    }
    if (result.error() == DOWNLOAD_CANCELLED) {
      remove_quietly(tmp);
      return std::unexpected(std::string(DOWNLOAD_CANCELLED));
    }
    logging::warn(engine::LOG_TARGET, "[engine] download attempt {} for {} failed: {}", attempt, logging::quote(url), logging::quote(result.error()));
    last_error = result.error();
  }
  // Once the attempts are used up the partial file goes too, so the next call starts over. The
  // caller sees the error of the last attempt.
  remove_quietly(tmp);
  return std::unexpected(last_error);
}

boost::asio::awaitable<std::expected<void, std::string>> run_download(App& app, std::filesystem::path model_dir,
                                                                      DownloadController& controller,
                                                                      DownloadSettings settings) {
  using Outcome = std::expected<void, std::string>;
  // File steps and hashing run on the blocking pool, the transfers on the network's threads.
  const auto prepared = co_await app.blocking([&]() -> std::expected<bool, std::string> {
    std::error_code error;
    std::filesystem::create_directories(model_dir, error);
    if (error) return std::unexpected("create model dir: " + error.message());
    return is_model_present(model_dir);
  });
  if (!prepared) co_return std::unexpected(prepared.error());
  // All final files exist, so the run ends here without hashing them.
  if (*prepared) {
    emit_download_progress(app, {DownloadProgress::Type::Complete, 0});
    co_return Outcome();
  }
  auto client = http_client_builder()
                    .connect_timeout(std::chrono::seconds(CONNECT_TIMEOUT_S))
                    .read_timeout(std::chrono::seconds(READ_TIMEOUT_S))
                    .build();
  if (!client) co_return std::unexpected("build client: " + client.error());
  std::uint64_t done_bytes = 0;
  // Every await stands in a statement of its own: g++ 12 miscompiles an await inside a condition.
  for (const auto& row : settings.files) {
    const auto dest = model_dir / row.local_name;
    const std::string digest(row.sha256);
    const bool present = co_await app.blocking([&] { return regular_file_at(dest); });
    if (present) {
      const auto verified = co_await verify_model_file(app, dest, digest);
      if (verified) {
        const std::uint64_t length = co_await app.blocking([&] { return file_length(dest); });
        done_bytes = saturating_add(done_bytes, length);
        emit_download_progress(app, {DownloadProgress::Type::Progress, done_bytes});
        continue;
      }
      // The file exists but failed its check, so it is removed and fetched anew below.
      co_await app.blocking([&] { remove_quietly(dest); });
    }
    const auto url = fmt::format("{}/{}", settings.base_url, row.remote_name);
    auto fetched = co_await app.network([&] { return download_file(app, *client, url, dest, controller, done_bytes, settings); });
    if (!fetched) co_return std::unexpected(fetched.error());
    // A mismatch ends the run without a retry. The file stays under its final name, and if a later
    // run reaches this row, the check above rejects and replaces it.
    const auto verified = co_await verify_model_file(app, dest, digest);
    if (!verified) co_return std::unexpected(fmt::format("checksum {}: {}", row.local_name, verified.error()));
    done_bytes = saturating_add(done_bytes, *fetched);
  }
  emit_download_progress(app, {DownloadProgress::Type::Installing, 0});
  const auto assembled = co_await app.blocking([&] { return assemble_encoder(model_dir); });
  if (!assembled) co_return std::unexpected(assembled.error());
  emit_download_progress(app, {DownloadProgress::Type::Complete, 0});
  co_return Outcome();
}

boost::asio::awaitable<SimpleResult> download_model(App& app, DownloadSettings settings) {
  auto& controller = app.state<DownloadController>();
  const auto model_dir = app.state<engine::AppState>().model_dir;
  bool expected = false;
  // Of several simultaneous calls exactly one changes the flag from false to true; the others are
  // refused without touching the running download.
  if (!controller.in_progress.compare_exchange_strong(expected, true, std::memory_order_acq_rel))
    co_return SimpleResult::failure("download already in progress");
  // Cleared only after the flag is won. Done earlier, a refused second call would wipe out a
  // cancel meant for the running download. A cancel left over from before this run is dropped
  // here.
  controller.cancel_requested.store(false, std::memory_order_release);
  auto result = co_await run_download(app, model_dir, controller, std::move(settings));
  controller.in_progress.store(false, std::memory_order_release);
  if (!result) {
    logging::error(engine::LOG_TARGET, "[engine] model download failed: {}", logging::quote(result.error()));
    co_return SimpleResult::failure(result.error());
  }
  co_return SimpleResult::ok();
}

boost::asio::awaitable<Answer> cmd::download_model(App& app, Args) {
  DownloadSettings settings;
  const auto result = co_await mirelo::download_model(app, std::move(settings));
  co_return result.to_json();
}

// Only raises the flag and answers ok at once, whether or not a download is running; the transfer
// stops later, at its own next check.
Answer cmd::cancel_model_download(App& app, const Args&) {
  app.state<DownloadController>().cancel_requested.store(true, std::memory_order_release);
  return SimpleResult::ok().to_json();
}

Answer cmd::model_status(App& app, const Args&) {
  return (model_status_json(app.state<engine::AppState>().model_dir, app.state<DownloadController>()));
}

}  // namespace mirelo
