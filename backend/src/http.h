#pragma once
// The one HTTP client configuration every network request of the program goes through.
//
// Each operation builds its own client and drops it when it ends:
//
//   auto client = build_http_client(10);                      // total timeout of 10 s per request
//   if (!client) return std::unexpected(client.error());      // curl's description of the failure
//   auto reply = client->send(HttpRequest::get(url));
//   if (!reply) ...reply.error().text...                        // transport failure (connect, TLS, timeout, redirects)
//   if (reply->status >= 400) ...http_status_text(reply->status)...   // "404 Not Found"
//
// Long downloads stream instead of buffering, with their own timeouts and no total one:
//
//   auto client = http_client_builder().connect_timeout(15s).read_timeout(60s).build();
//   HttpRequest request = HttpRequest::get(url);
//   request.headers.push_back({"Range", "bytes=1024-"});
//   auto head = client->stream(request,
//       [&](const HttpResponseHead& head) { return head.status == 200 || head.status == 206; },
//       [&](std::string_view piece) { return !cancelled && write(piece); });
//
// Returning false from either callback aborts the transfer; the request then fails with curl's
// text for an aborted write, and the caller knows why because it decided so itself.
//
// Every request carries User-Agent "Mirelo/1.0" and, unless the request sets one, Accept "*/*";
// redirects are followed, at most 10 in a row; the proxy comes from ALL_PROXY, HTTP_PROXY,
// HTTPS_PROXY or their lower-case forms as read when the client is built (the upper-case name
// first; HTTP_PROXY and http_proxy are ignored when REQUEST_METHOD is set, as under CGI);
// certificates are checked against the system's trust store plus the user's own (the files named by
// SSL_CERT_FILE and SSL_CERT_DIR, read when the client is built); idle connections kept by one client
// are closed after 90 s.
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace mirelo {

inline constexpr std::string_view USER_AGENT = "Mirelo/1.0";

struct HttpHeader {
  std::string name;
  std::string value;
  bool operator==(const HttpHeader&) const = default;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  /// Sent in this order after the client's own; a request's "Accept" replaces the default.
  std::vector<HttpHeader> headers;
  /// The request body (POST and the like); none for GET.
  std::optional<std::string> body;

  static HttpRequest get(std::string url);
  /// POST with the compact JSON text as body and Content-Type "application/json".
  static HttpRequest post_json(std::string url, const nlohmann::json& body);
};

/// The status line and headers of the final response (after redirects).
struct HttpResponseHead {
  int status = 0;
  /// Header fields in the order received; names as the server wrote them.
  std::vector<HttpHeader> headers;
  /// The first value of the header `name`, compared ignoring ASCII case.
  std::optional<std::string> header(std::string_view name) const;
};

struct HttpResponse : HttpResponseHead {
  std::string body;
};

struct HttpFailure {
  /// curl's description of what went wrong, e.g. "Connection timed out after 15001 milliseconds".
  std::string text;
  /// True when the status line and headers had arrived and the body failed; false when the
  /// request failed before any answer (connect, TLS, proxy, redirects, timeout while waiting).
  bool response_started = false;
};

/// "404 Not Found": the code and its standard reason phrase, or "<unknown status code>".
std::string http_status_text(int status);

struct HttpClientState;

class HttpClient {
 public:
  /// Sends the request and reads the whole body.
  std::expected<HttpResponse, HttpFailure> send(const HttpRequest& request) const;

  /// Sends the request and hands the body on piece by piece as it arrives. `on_head` runs once
  /// with the final response's status and headers before the first piece (also for an empty
  /// body). Returns the head once the whole body has been delivered.
  std::expected<HttpResponseHead, HttpFailure> stream(const HttpRequest& request,
                                                      const std::function<bool(const HttpResponseHead&)>& on_head,
                                                      const std::function<bool(std::string_view)>& on_piece) const;

  explicit HttpClient(std::shared_ptr<HttpClientState> state) : state_(std::move(state)) {}

 private:
  // One connection cache per client; requests of one client run one at a time.
  std::shared_ptr<HttpClientState> state_;
};

class HttpClientBuilder {
 public:
  /// Longest wait for the connection (TCP and TLS) to be set up.
  HttpClientBuilder& connect_timeout(std::chrono::milliseconds limit);
  /// Longest wait for the next piece of the response (its head or a piece of its body), checked
  /// about once a second.
  HttpClientBuilder& read_timeout(std::chrono::milliseconds limit);
  /// Limit for each whole request: connecting, sending, waiting and reading the body together.
  HttpClientBuilder& timeout(std::chrono::milliseconds limit);

  /// Fails only when the HTTP library cannot be set up; the text is its description.
  std::expected<HttpClient, std::string> build() const;

 private:
  std::optional<std::chrono::milliseconds> connect_timeout_;
  std::optional<std::chrono::milliseconds> read_timeout_;
  std::optional<std::chrono::milliseconds> timeout_;
};

/// The shared configuration, without timeouts.
HttpClientBuilder http_client_builder();

/// A client of the shared configuration whose every request must complete within `seconds`.
std::expected<HttpClient, std::string> build_http_client(std::uint64_t seconds);

}  // namespace mirelo
