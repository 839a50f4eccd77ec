#pragma once
// The loopback HTTP server that receives the browser's authorization code during an OpenRouter
// sign-in. It exists only while a sign-in waits, listens on 127.0.0.1 only, and hands the first
// request that carries a "code" query parameter to the waiting sign-in.
#include <chrono>
#include <cstdint>
#include <expected>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "http.h"

namespace mirelo {

inline constexpr std::uint16_t CALLBACK_PORT = 7396;
inline constexpr std::string_view CALLBACK_HOST = "127.0.0.1";

inline constexpr std::string_view CALLBACK_SUCCESS_HTML =
    "<!DOCTYPE html><html><body style='font-family:sans-serif;text-align:center;padding:60px'>"
    "<h2>Connected to OpenRouter</h2><p>You can close this tab and return to Mirelo.</p></body></html>";
static_assert(CALLBACK_SUCCESS_HTML.size() == 186);

inline constexpr std::string_view OAUTH_TIMEOUT_ERROR = "OAuth flow timed out. Please try again.";

/// One HTTP/1.x request read from its bytes as they arrive, in pieces of any size: the minimal
/// HTTP server's parser, apart from any socket. It keeps the head (the request line and the
/// header lines, ended by a blank line; CRLF or a bare LF ends a line) and counts the body that
/// "Content-Length" declares without keeping it. A request past a limit, or one it cannot read,
/// is refused with the HTTP status that says why.
class HttpRequestReader {
 public:
  static constexpr std::size_t REQUEST_LINE_MAX = 4096;  // the request line without its line end
  static constexpr std::size_t REQUEST_HEAD_MAX = 8192;  // the request line and the header lines with their line ends
  static constexpr std::size_t REQUEST_BODY_MAX = 4096;

  enum class State { reading, complete, refused };

  /// How many more bytes the request may take: never 0 while reading, 0 once decided.
  std::size_t room() const;
  /// Takes at most room() bytes from the start of `bytes`, and none past the request's end;
  /// returns how many it took.
  std::size_t feed(std::string_view bytes);

  State state() const { return state_; }
  /// The refusal's status (400, 411, 413, 414 or 431); 0 unless refused.
  int refusal() const { return refusal_; }
  /// The request target (path and query exactly as sent) once the head is read; empty before.
  const std::string& target() const { return target_; }

 private:
  std::size_t read_head(std::size_t from);
  void refuse(int status);

  State state_ = State::reading;
  int refusal_ = 0;
  std::string head_;            // what arrived until the head's end was found
  std::size_t body_left_ = 0;   // once the head is read
  bool head_read_ = false;
  std::string target_;
};

/// The user whose socket is the other end of `connection`, a TCP connection accepted on an IPv4
/// address of this machine, as the kernel's socket tables (/proc/net/tcp, /proc/net/tcp6) list
/// it; none when they do not tell, as for a peer that has already closed its socket.
std::optional<uid_t> local_peer_owner(int connection);

/// The minimal HTTP server: accepts and reads every connection on one thread of its own and
/// queues each complete request until the owner takes it with receive() and answers it. A request
/// is a few KiB at most and must be whole within seconds of its connection's accept; one that is
/// too long is refused unread (414, 431, 413), one that is too slow is closed unanswered, and
/// neither holds up any other connection. It serves only the user it runs as: a request whose
/// client belongs to anybody else, or to nobody that can be told, is refused with 403.
class LoopbackHttpServer {
 public:
  struct Exchange;
  struct Shared;

  /// One received request. Answer it once; a request dropped unanswered gets an empty 204.
  class Request {
   public:
    explicit Request(std::shared_ptr<Exchange> exchange, std::shared_ptr<Shared> shared);
    Request(Request&&) noexcept = default;
    Request& operator=(Request&&) noexcept = default;
    ~Request();

    /// Path and query exactly as sent in the request line.
    const std::string& target() const;
    /// A body without a "Content-Type" header goes out as plain text.
    void respond(int status, const std::vector<HttpHeader>& headers, std::string body);

   private:
    std::shared_ptr<Exchange> exchange_;
    std::shared_ptr<Shared> shared_;
  };

  /// Listens on `host`:`port` (0: any free port) with address reuse; the error is the system's
  /// text for the failed bind.
  static std::expected<std::unique_ptr<LoopbackHttpServer>, std::string> create(const std::string& host,
                                                                                std::uint16_t port);
  /// Closing stops accepting, releases the port and waits for the server's threads.
  ~LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  std::uint16_t port() const { return port_; }

  /// The next request, none when nothing arrived within `wait`, or the server's I/O error.
  std::expected<std::optional<Request>, std::string> receive(std::chrono::milliseconds wait);

 private:
  struct Impl;
  explicit LoopbackHttpServer(std::unique_ptr<Impl> impl, std::uint16_t port);
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_;
};

/// The one value a callback waiter hands to its sign-in: the authorization code or an error text.
using CallbackResult = std::expected<std::string, std::string>;
using CallbackSender = std::promise<CallbackResult>;

/// Times of the callback server. The sign-in uses the defaults; tests shorten them.
struct CallbackLimits {
  std::chrono::milliseconds bind_retry_for{1000};
  std::chrono::milliseconds bind_retry_every{100};
  std::chrono::milliseconds deadline{300'000};
  std::chrono::milliseconds slice{250};
};

/// Opens the server on 127.0.0.1:CALLBACK_PORT, retrying for one second. Blocking.
std::expected<std::unique_ptr<LoopbackHttpServer>, std::string> start_callback_server();
std::expected<std::unique_ptr<LoopbackHttpServer>, std::string> start_callback_server(std::uint16_t port,
                                                                                      const CallbackLimits& limits);

/// Serves the server until a request carries a code, the deadline passes, OAUTH_ATTEMPT moves
/// away from `attempt` or the server fails; sends the outcome through `sender`, then closes the
/// server. Blocking for up to the deadline.
void wait_for_oauth_callback(std::unique_ptr<LoopbackHttpServer> server, CallbackSender sender, std::uint64_t attempt);
void wait_for_oauth_callback(std::unique_ptr<LoopbackHttpServer> server, CallbackSender sender, std::uint64_t attempt,
                             const CallbackLimits& limits);

/// A query read as form data: pieces split at "&" (empty ones skipped), each split at its first
/// "=", "+" read as a blank and %XX decoded, invalid UTF-8 replaced by U+FFFD.
std::vector<std::pair<std::string, std::string>> parse_form_query(std::string_view query);

/// The code a request target carries: the value of the first query pair named exactly "code";
/// none when there is no such pair or the target does not make a URL after "http://localhost".
std::optional<std::string> callback_code(std::string_view target);

}  // namespace mirelo
