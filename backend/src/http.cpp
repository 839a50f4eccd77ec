/*
 * Carries out blocking HTTP and HTTPS requests over libcurl. The builder creates a client with one
 * curl handle and a snapshot of the proxy and certificate variables, and the client's requests
 * then run one at a time on that handle under a mutex. Curl's callbacks gather headers, deliver
 * the response head once and pass body pieces on. One entry point collects the body into memory,
 * the other hands it to the caller as it arrives. Failures mean a broken or refused transfer; an
 * HTTP error status is still a response.
 */
#include "http.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

namespace mirelo {

// The mutex serves the curl handle, which must not be used by two threads at once. The other
// members are filled before the client is handed out and are only read afterwards.
struct HttpClientState {
  std::mutex mutex;
  CURL* easy = nullptr;
  std::optional<std::string> http_proxy;
  std::optional<std::string> https_proxy;
  // The user's own trust, on top of the system store: SSL_CERT_FILE and SSL_CERT_DIR.
  std::optional<std::string> ca_file;
  std::optional<std::string> ca_dir;
  std::optional<std::chrono::milliseconds> connect_timeout;
  std::optional<std::chrono::milliseconds> read_timeout;
  std::optional<std::chrono::milliseconds> timeout;

  ~HttpClientState() {
    // Cleaning up the handle also closes the connections it kept open for reuse.
    if (easy) curl_easy_cleanup(easy);
  }
};

namespace {

// Folds ASCII letters only and ignores the locale, which suits header names and URL schemes.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  // A variable set to an empty string counts as unset, so an empty HTTPS_PROXY does not override
  // ALL_PROXY.
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

/// The upper-case name wins over the lower-case one.
std::optional<std::string> env_pair(const char* upper, const char* lower) {
  if (auto value = env(upper)) return value;
  return env(lower);
}

/// Everything one transfer collects; the curl callbacks see it through their user pointer.
struct Transfer {
  CURL* easy = nullptr;
  // These point at the arguments of perform and are valid for that one call.
  const std::function<bool(const HttpResponseHead&)>* on_head = nullptr;
  const std::function<bool(std::string_view)>* on_piece = nullptr;
  HttpResponseHead head;
  std::vector<HttpHeader> pending_headers;  // of the response being received
  bool head_delivered = false;
  bool aborted = false;
  std::optional<std::chrono::milliseconds> read_timeout;
  std::chrono::steady_clock::time_point last_data;
  bool idle_timeout = false;

  // Called from the first body piece and again after a finished transfer; the flag ensures that
  // the caller gets the head once.
  bool deliver_head() {
    if (head_delivered) return true;
    // Set before the callback runs, so a head that the caller refuses still counts as delivered in
    // the reported failure.
    head_delivered = true;
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    head.status = static_cast<int>(status);
    head.headers = std::move(pending_headers);
    // The caller may pass an empty function, as send does, so both the pointer and the function
    // are tested.
    if (on_head && *on_head && !(*on_head)(head)) {
      aborted = true;
      return false;
    }
    return true;
  }
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  transfer.last_data = std::chrono::steady_clock::now();
  std::string_view line(data, size * count);
  // Each response (a redirect, an interim 1xx, a proxy's CONNECT answer) starts a new block;
  // only the last one's headers are kept.
  if (line.starts_with("HTTP/")) {
    transfer.pending_headers.clear();
    return line.size();
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  auto colon = line.find(':');
  // The blank line that ends a header block has no colon and is skipped. The full byte count must
  // be returned even then, because curl treats any other number as an error and aborts.
  if (colon == std::string_view::npos) return size * count;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  // The split is at the first colon, so "Host: a:8080" keeps "a:8080" as its value. Trailers that
  // follow a chunked body also land here, but the head has already been handed over without them.
  transfer.pending_headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
  return size * count;
}

// Ends a transfer that has received nothing for longer than the limit. Header and body bytes
// restart the clock; connecting and sending do not, so they count against it.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& transfer = *static_cast<Transfer*>(user);
  if (std::chrono::steady_clock::now() - transfer.last_data <= *transfer.read_timeout) return 0;
  // Curl would report just an abort by callback; the flag lets perform name the timeout instead.
  transfer.idle_timeout = true;
  return 1;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  transfer.last_data = std::chrono::steady_clock::now();
  // The head goes out before the first piece, so a caller can judge the status before it sees any
  // content. Returning 0 for a non-empty piece makes curl stop with a write error.
  if (!transfer.deliver_head()) return 0;
  // The view points into curl's buffer and is valid only during the call; a receiver that needs
  // the bytes later must copy them.
  if (transfer.on_piece && *transfer.on_piece && !(*transfer.on_piece)(std::string_view(data, size * count))) {
    transfer.aborted = true;
    return 0;
  }
  return size * count;
}

/// Adds the user's certificate file and directory to the system store curl has loaded. A file
/// or directory that cannot be read adds nothing; verification then fails as it would without.
CURLcode add_user_trust(CURL*, void* ssl_ctx, void* user) {
  const auto& state = *static_cast<const HttpClientState*>(user);
  // The store still belongs to the SSL context, so it is not freed here. The cast relies on a
  // libcurl that uses OpenSSL.
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  if (state.ca_file) (void)X509_STORE_load_file(store, state.ca_file->c_str());
  if (state.ca_dir) (void)X509_STORE_load_path(store, state.ca_dir->c_str());
  return CURLE_OK;
}

// Curl's global set-up has to come before any handle is made; call_once lets several threads build
// clients at the same time.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::expected<HttpResponseHead, HttpFailure> perform(HttpClientState& state, const HttpRequest& request,
                                                     const std::function<bool(const HttpResponseHead&)>& on_head,
                                                     const std::function<bool(std::string_view)>& on_piece) {
  // Held for the whole transfer, callbacks included. A callback that sends through the same client
  // would wait for itself forever.
  std::lock_guard lock(state.mutex);
  CURL* easy = state.easy;
  // Resetting keeps the connection cache, so requests of one client reuse their connections.
  curl_easy_reset(easy);

  // Starts zeroed, so a non-empty first byte later shows that curl wrote a message of its own.
  char error_buffer[CURL_ERROR_SIZE] = {};
  Transfer transfer;
  transfer.easy = easy;
  transfer.on_head = &on_head;
  transfer.on_piece = &on_piece;

  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer);
  // Keeps curl from using signals for its timeouts, which would be unsound in a program with
  // several threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  // Both the request and its redirects are limited to HTTP and HTTPS, so a server cannot redirect
  // to a local file, for example.
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
  // Curl copies string options, so the temporary string may vanish after the call.
  curl_easy_setopt(easy, CURLOPT_USERAGENT, std::string(USER_AGENT).c_str());
  // A kept connection that has been idle for more than 90 seconds is not reused, as the server may
  // have dropped it by then.
  curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, 90L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 demands that the certificate match the host name, in addition to the chain check
  // above.
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  if (state.ca_file || state.ca_dir) {
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, add_user_trust);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, &state);
    // A shared, cached store would outlive this client's additions; build it per connection.
    curl_easy_setopt(easy, CURLOPT_CA_CACHE_TIMEOUT, 0L);
  }

  // The proxy is chosen here from what the builder read, never by curl from the environment:
  // an empty proxy turns curl's own lookup off.
  bool https = request.url.size() >= 8 && iequals(std::string_view(request.url).substr(0, 8), "https://");
  // The scheme of the requested URL decides once, and the choice also holds for any redirects that
  // follow.
  const auto& proxy = https ? state.https_proxy : state.http_proxy;
  curl_easy_setopt(easy, CURLOPT_PROXY, proxy ? proxy->c_str() : "");

  // An unset limit leaves curl's default, which the reset has restored, so no limit leaks from an
  // earlier request.
  if (state.connect_timeout) curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, long(state.connect_timeout->count()));
  // Covers the whole transfer from connecting to the last byte, unlike the read limit, which
  // restarts whenever data arrives.
  if (state.timeout) curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, long(state.timeout->count()));
  if (state.read_timeout) {
    // curl's low-speed limit averages over a window, so a stall after a burst would go unnoticed
    // for a while; the progress callback (called about once a second while idle) sees it exactly.
    transfer.read_timeout = *state.read_timeout;
    // The clock starts now so that a server that never answers is caught as well.
    transfer.last_data = std::chrono::steady_clock::now();
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &transfer);
    // Curl does not call the progress function unless this switch is turned off.
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  }

  // Curl keeps only a pointer to this list, so it must live until the transfer is over.
  curl_slist* headers = nullptr;
  bool has_accept = std::any_of(request.headers.begin(), request.headers.end(),
                                [](const HttpHeader& h) { return iequals(h.name, "Accept"); });
  if (!has_accept) headers = curl_slist_append(headers, "Accept: */*");
  // "Name:" without a value would tell curl to drop that header, so an empty value is written as
  // "Name;", which sends it empty. The list copies each string, so the temporaries may go.
  for (const auto& header : request.headers)
    headers = curl_slist_append(headers, header.value.empty() ? (header.name + ";").c_str()
                                                              : (header.name + ": " + header.value).c_str());
  // Removes the "Expect: 100-continue" that curl may add for larger bodies, and with it the wait
  // for the server's go-ahead.
  if (request.body) headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);

  if (request.method == "GET" && !request.body) {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else {
    // Tells curl that no body will follow; otherwise it would wait for the length announced in the
    // headers.
    if (request.method == "HEAD") curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    if (request.body) {
      // The explicit size lets the body contain zero bytes. Curl does not copy the data, so the
      // request must stay alive during the transfer.
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request.body->size()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body->data());
    }
    // Replaces just the word sent: a PUT with a body runs as curl's POST transfer under another
    // name, a DELETE without one as its GET transfer.
    if (request.method != "POST" && request.method != "HEAD")
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);

  CURLcode code = curl_easy_perform(easy);
  // A response without a body still has its head delivered.
  if (code == CURLE_OK) {
    // Refusing the head of an empty response is turned into the same error as refusing it when a
    // body arrives.
    if (!transfer.deliver_head()) code = CURLE_WRITE_ERROR;
  }
  // The handle outlives this call, so it must let go of the list and the local buffer before they
  // disappear.
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
  curl_slist_free_all(headers);

  if (code != CURLE_OK) {
    // The most precise text wins: the idle timeout, then curl's detailed message, then the general
    // text for the code.
    std::string text = transfer.idle_timeout
                           ? fmt::format("Operation timed out: nothing received for {} milliseconds",
                                         transfer.read_timeout->count())
                       : error_buffer[0] ? std::string(error_buffer)
                                         : std::string(curl_easy_strerror(code));
    // The flag tells the caller whether the head had already been delivered when the transfer
    // failed.
    return std::unexpected(HttpFailure{std::move(text), transfer.head_delivered});
  }
  return std::move(transfer.head);
}

}  // namespace

HttpRequest HttpRequest::get(std::string url) {
  HttpRequest request;
  request.url = std::move(url);
  return request;
}

// The dump throws if a string in the JSON is not valid UTF-8, so this can fail before anything is
// sent.
HttpRequest HttpRequest::post_json(std::string url, const nlohmann::json& body) {
  return HttpRequest{.method = "POST",
                     .url = std::move(url),
                     .headers = {{"Content-Type", "application/json"}},
                     .body = body.dump()};
}

// Gives the first match when a header occurs several times; the others can be read from the list.
std::optional<std::string> HttpResponseHead::header(std::string_view name) const {
  for (const auto& header : headers)
    if (iequals(header.name, name)) return header.value;
  return std::nullopt;
}

// The phrase comes from this table and not from the server, since HTTP/2 sends none. 404 gives
// "404 Not Found", and an unlisted 299 gives "299 <unknown status code>".
std::string http_status_text(int status) {
  const char* reason = nullptr;
  switch (status) {
    case 100: reason = "Continue"; break;
    case 101: reason = "Switching Protocols"; break;
    case 102: reason = "Processing"; break;
    case 200: reason = "OK"; break;
    case 201: reason = "Created"; break;
    case 202: reason = "Accepted"; break;
    case 203: reason = "Non Authoritative Information"; break;
    case 204: reason = "No Content"; break;
    case 205: reason = "Reset Content"; break;
    case 206: reason = "Partial Content"; break;
    case 207: reason = "Multi-Status"; break;
    case 208: reason = "Already Reported"; break;
    case 226: reason = "IM Used"; break;
    case 300: reason = "Multiple Choices"; break;
    case 301: reason = "Moved Permanently"; break;
    case 302: reason = "Found"; break;
    case 303: reason = "See Other"; break;
    case 304: reason = "Not Modified"; break;
    case 305: reason = "Use Proxy"; break;
    case 307: reason = "Temporary Redirect"; break;
    case 308: reason = "Permanent Redirect"; break;
    case 400: reason = "Bad Request"; break;
    case 401: reason = "Unauthorized"; break;
    case 402: reason = "Payment Required"; break;
    case 403: reason = "Forbidden"; break;
    case 404: reason = "Not Found"; break;
    case 405: reason = "Method Not Allowed"; break;
    case 406: reason = "Not Acceptable"; break;
    case 407: reason = "Proxy Authentication Required"; break;
    case 408: reason = "Request Timeout"; break;
    case 409: reason = "Conflict"; break;
    case 410: reason = "Gone"; break;
    case 411: reason = "Length Required"; break;
    case 412: reason = "Precondition Failed"; break;
    case 413: reason = "Payload Too Large"; break;
    case 414: reason = "URI Too Long"; break;
    case 415: reason = "Unsupported Media Type"; break;
    case 416: reason = "Range Not Satisfiable"; break;
    case 417: reason = "Expectation Failed"; break;
    case 418: reason = "I'm a teapot"; break;
    case 421: reason = "Misdirected Request"; break;
    case 422: reason = "Unprocessable Entity"; break;
    case 423: reason = "Locked"; break;
    case 424: reason = "Failed Dependency"; break;
    case 426: reason = "Upgrade Required"; break;
    case 428: reason = "Precondition Required"; break;
    case 429: reason = "Too Many Requests"; break;
    case 431: reason = "Request Header Fields Too Large"; break;
    case 451: reason = "Unavailable For Legal Reasons"; break;
    case 500: reason = "Internal Server Error"; break;
    case 501: reason = "Not Implemented"; break;
    case 502: reason = "Bad Gateway"; break;
    case 503: reason = "Service Unavailable"; break;
    case 504: reason = "Gateway Timeout"; break;
    case 505: reason = "HTTP Version Not Supported"; break;
    case 506: reason = "Variant Also Negotiates"; break;
    case 507: reason = "Insufficient Storage"; break;
    case 508: reason = "Loop Detected"; break;
    case 510: reason = "Not Extended"; break;
    case 511: reason = "Network Authentication Required"; break;
    default: break;
  }
  return fmt::format("{} {}", status, reason ? reason : "<unknown status code>");
}

// A status such as 500 is returned as a normal response, so callers must check it themselves. When
// the transfer breaks off, the part of the body already received is discarded.
std::expected<HttpResponse, HttpFailure> HttpClient::send(const HttpRequest& request) const {
  std::string body;
  auto head = perform(*state_, request, nullptr, [&body](std::string_view piece) {
    body.append(piece);
    return true;
  });
  if (!head) return std::unexpected(head.error());
  HttpResponse response;
  // Assigns the inherited head part alone; the body is added separately below.
  static_cast<HttpResponseHead&>(response) = std::move(*head);
  response.body = std::move(body);
  return response;
}

// Both callbacks run on the calling thread before this returns. Returning false from either one
// ends the transfer and is reported as a failure.
std::expected<HttpResponseHead, HttpFailure> HttpClient::stream(
    const HttpRequest& request, const std::function<bool(const HttpResponseHead&)>& on_head,
    const std::function<bool(std::string_view)>& on_piece) const {
  return perform(*state_, request, on_head, on_piece);
}

HttpClientBuilder& HttpClientBuilder::connect_timeout(std::chrono::milliseconds limit) {
  connect_timeout_ = limit;
  return *this;
}
HttpClientBuilder& HttpClientBuilder::read_timeout(std::chrono::milliseconds limit) {
  read_timeout_ = limit;
  return *this;
}
HttpClientBuilder& HttpClientBuilder::timeout(std::chrono::milliseconds limit) {
  timeout_ = limit;
  return *this;
}

// Leaves the builder unchanged, so it can be used again. Each client gets its own handle and reads
// the environment at this moment; later changes to the variables do not reach it.
std::expected<HttpClient, std::string> HttpClientBuilder::build() const {
  global_init();
  auto state = std::make_shared<HttpClientState>();
  state->easy = curl_easy_init();
  if (!state->easy) return std::unexpected(std::string(curl_easy_strerror(CURLE_FAILED_INIT)));
  state->connect_timeout = connect_timeout_;
  state->read_timeout = read_timeout_;
  state->timeout = timeout_;

  // ALL_PROXY serves both schemes unless the scheme's own variable names another proxy. Under
  // CGI (REQUEST_METHOD set) HTTP_PROXY can come from a request header, so it is not trusted.
  auto all = env_pair("ALL_PROXY", "all_proxy");
  // With ALL_PROXY set to one proxy and HTTPS_PROXY to another, HTTP requests use the first and
  // HTTPS requests the second.
  state->http_proxy = all;
  state->https_proxy = all;
  if (!env("REQUEST_METHOD")) {
    if (auto http = env_pair("HTTP_PROXY", "http_proxy")) state->http_proxy = http;
  }
  if (auto https = env_pair("HTTPS_PROXY", "https_proxy")) state->https_proxy = https;
  state->ca_file = env("SSL_CERT_FILE");
  state->ca_dir = env("SSL_CERT_DIR");
  return HttpClient(std::move(state));
}

HttpClientBuilder http_client_builder() { return HttpClientBuilder(); }

// The limit is for the whole transfer: 5 becomes 5000 milliseconds. Zero means no limit to curl,
// not an immediate timeout.
std::expected<HttpClient, std::string> build_http_client(std::uint64_t seconds) {
  return http_client_builder().timeout(std::chrono::seconds(seconds)).build();
}

}  // namespace mirelo
