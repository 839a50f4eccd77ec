#include "http.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

namespace mirelo {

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
    if (easy) curl_easy_cleanup(easy);
  }
};

namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

/// The upper-case name wins over the lower-case one.
std::optional<std::string> env_pair(const char* upper, const char* lower) {
  if (auto value = env(upper)) return value;
  return env(lower);
}

constexpr long MAX_REDIRECTS = 10;

/// The statuses whose Location is followed.
bool is_followed_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

/// Everything one transfer collects; the curl callbacks see it through their user pointer.
struct Transfer {
  CURL* easy = nullptr;
  const std::function<bool(const HttpResponseHead&)>* on_head = nullptr;
  const std::function<bool(std::string_view)>* on_piece = nullptr;
  HttpResponseHead head;
  std::vector<HttpHeader> pending_headers;  // of the response being received
  bool head_delivered = false;
  bool aborted = false;
  std::optional<std::chrono::milliseconds> read_timeout;
  std::chrono::steady_clock::time_point last_data;
  bool idle_timeout = false;

  /// The response being received is a redirect that will be followed (curl tells the address
  /// only once the transfer is over, so its head decides).
  bool is_redirect() const {
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    return !head_delivered && is_followed_redirect(status) &&
           std::any_of(pending_headers.begin(), pending_headers.end(),
                       [](const HttpHeader& header) { return iequals(header.name, "Location"); });
  }

  bool deliver_head() {
    if (head_delivered) return true;
    head_delivered = true;
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    head.status = static_cast<int>(status);
    head.headers = std::move(pending_headers);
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
  if (colon == std::string_view::npos) return size * count;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  transfer.pending_headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
  return size * count;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& transfer = *static_cast<Transfer*>(user);
  if (std::chrono::steady_clock::now() - transfer.last_data <= *transfer.read_timeout) return 0;
  transfer.idle_timeout = true;
  return 1;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  transfer.last_data = std::chrono::steady_clock::now();
  if (transfer.is_redirect()) return size * count;  // not the answer: the next hop's is
  if (!transfer.deliver_head()) return 0;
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
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  if (state.ca_file) (void)X509_STORE_load_file(store, state.ca_file->c_str());
  if (state.ca_dir) (void)X509_STORE_load_path(store, state.ca_dir->c_str());
  return CURLE_OK;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

/// Scheme, host and port of an absolute URL as curl reads it; empty parts when it cannot.
struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};

Origin origin_of(const std::string& url) {
  Origin origin;
  CURLU* parsed = curl_url();
  if (!parsed) return origin;
  if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    auto part = [&](CURLUPart which, unsigned flags) {
      char* text = nullptr;
      std::string out;
      if (curl_url_get(parsed, which, &text, flags) == CURLUE_OK && text) out = text;
      curl_free(text);
      return out;
    };
    origin.scheme = part(CURLUPART_SCHEME, 0);
    origin.host = part(CURLUPART_HOST, 0);
    for (char& c : origin.host) c = c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
    origin.port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  }
  curl_url_cleanup(parsed);
  return origin;
}

/// One request of a chain of redirects.
struct Hop {
  std::string method;
  std::string url;
  std::vector<HttpHeader> headers;
  std::optional<std::string> body;
};

/// What the request after a redirect sends: 301, 302 and 303 turn everything but GET and HEAD
/// into a GET without a body, 307 and 308 repeat the request; credentials and cookies never go
/// to another host or port.
Hop next_hop(Hop hop, long status, std::string location) {
  auto drop = [&hop](std::initializer_list<std::string_view> names) {
    std::erase_if(hop.headers, [&](const HttpHeader& header) {
      return std::any_of(names.begin(), names.end(), [&](std::string_view name) { return iequals(header.name, name); });
    });
  };
  if (status == 301 || status == 302 || status == 303) {
    hop.body.reset();
    drop({"Transfer-Encoding", "Content-Encoding", "Content-Type", "Content-Length"});
    if (hop.method != "GET" && hop.method != "HEAD") hop.method = "GET";
  }
  const Origin from = origin_of(hop.url), to = origin_of(location);
  if (from.host != to.host || from.port != to.port)
    drop({"Authorization", "Cookie", "Cookie2", "Proxy-Authorization", "WWW-Authenticate"});
  hop.url = std::move(location);
  return hop;
}

std::expected<HttpResponseHead, HttpFailure> perform(HttpClientState& state, const HttpRequest& request,
                                                     const std::function<bool(const HttpResponseHead&)>& on_head,
                                                     const std::function<bool(std::string_view)>& on_piece) {
  std::lock_guard lock(state.mutex);
  CURL* easy = state.easy;

  char error_buffer[CURL_ERROR_SIZE] = {};
  Transfer transfer;
  transfer.easy = easy;
  transfer.on_head = &on_head;
  transfer.on_piece = &on_piece;
  if (state.read_timeout) {
    transfer.read_timeout = *state.read_timeout;
    transfer.last_data = std::chrono::steady_clock::now();
  }
  // A total timeout covers the whole chain of redirects, as it did when curl followed them.
  const auto started = std::chrono::steady_clock::now();

  Hop hop{request.method, request.url, request.headers, request.body};
  for (long redirects = 0;; ++redirects) {
    // Resetting keeps the connection cache, so requests of one client reuse their connections.
    curl_easy_reset(easy);
    error_buffer[0] = '\0';
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_URL, hop.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are followed here, one request at a time, so each hop gets the proxy of its own
    // scheme; curl would keep the first hop's proxy for all of them.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, std::string(USER_AGENT).c_str());
    curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, 90L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    if (state.ca_file || state.ca_dir) {
      curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, add_user_trust);
      curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, &state);
      // A shared, cached store would outlive this client's additions; build it per connection.
      curl_easy_setopt(easy, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    }

    // The proxy is chosen here from what the builder read, never by curl from the environment:
    // an empty proxy turns curl's own lookup off.
    bool https = hop.url.size() >= 8 && iequals(std::string_view(hop.url).substr(0, 8), "https://");
    const auto& proxy = https ? state.https_proxy : state.http_proxy;
    curl_easy_setopt(easy, CURLOPT_PROXY, proxy ? proxy->c_str() : "");

    if (state.connect_timeout) curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, long(state.connect_timeout->count()));
    if (state.timeout) {
      const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
      curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, long(std::max<std::int64_t>(1, (*state.timeout - spent).count())));
    }
    if (state.read_timeout) {
      // curl's low-speed limit averages over a window, so a stall after a burst would go unnoticed
      // for a while; the progress callback (called about once a second while idle) sees it exactly.
      curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, on_progress);
      curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &transfer);
      curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    }

    curl_slist* headers = nullptr;
    bool has_accept = std::any_of(hop.headers.begin(), hop.headers.end(),
                                  [](const HttpHeader& h) { return iequals(h.name, "Accept"); });
    if (!has_accept) headers = curl_slist_append(headers, "Accept: */*");
    for (const auto& header : hop.headers)
      headers = curl_slist_append(headers, header.value.empty() ? (header.name + ";").c_str()
                                                                : (header.name + ": " + header.value).c_str());
    if (hop.body) headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);

    if (hop.method == "GET" && !hop.body) {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else {
      if (hop.method == "HEAD") curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
      if (hop.body) {
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(hop.body->size()));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, hop.body->data());
      }
      if (hop.method != "POST" && hop.method != "HEAD")
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
    }

    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);

    CURLcode code = curl_easy_perform(easy);
    std::optional<std::string> location;
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    if (char* next = nullptr; code == CURLE_OK && is_followed_redirect(status) &&
                              curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &next) == CURLE_OK && next)
      location = next;
    if (location && redirects >= MAX_REDIRECTS) {
      code = CURLE_TOO_MANY_REDIRECTS;
      std::snprintf(error_buffer, sizeof error_buffer, "Maximum (%ld) redirects followed", MAX_REDIRECTS);
    }
    // A response without a body still has its head delivered.
    if (code == CURLE_OK && !location) {
      if (!transfer.deliver_head()) code = CURLE_WRITE_ERROR;
    }
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
    curl_slist_free_all(headers);

    if (code != CURLE_OK) {
      std::string text = transfer.idle_timeout
                             ? fmt::format("Operation timed out: nothing received for {} milliseconds",
                                           transfer.read_timeout->count())
                         : error_buffer[0] ? std::string(error_buffer)
                                           : std::string(curl_easy_strerror(code));
      return std::unexpected(HttpFailure{std::move(text), transfer.head_delivered});
    }
    if (!location) return std::move(transfer.head);
    hop = next_hop(std::move(hop), status, std::move(*location));
  }
}

}  // namespace

HttpRequest HttpRequest::get(std::string url) {
  HttpRequest request;
  request.url = std::move(url);
  return request;
}

HttpRequest HttpRequest::post_json(std::string url, const nlohmann::json& body) {
  return HttpRequest{.method = "POST",
                     .url = std::move(url),
                     .headers = {{"Content-Type", "application/json"}},
                     .body = body.dump()};
}

std::optional<std::string> HttpResponseHead::header(std::string_view name) const {
  for (const auto& header : headers)
    if (iequals(header.name, name)) return header.value;
  return std::nullopt;
}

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

std::expected<HttpResponse, HttpFailure> HttpClient::send(const HttpRequest& request) const {
  std::string body;
  auto head = perform(*state_, request, nullptr, [&body](std::string_view piece) {
    body.append(piece);
    return true;
  });
  if (!head) return std::unexpected(head.error());
  HttpResponse response;
  static_cast<HttpResponseHead&>(response) = std::move(*head);
  response.body = std::move(body);
  return response;
}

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

std::expected<HttpClient, std::string> HttpClientBuilder::build() const {
  global_init();
  auto state = std::make_shared<HttpClientState>();
  state->easy = curl_easy_init();
  if (!state->easy) return std::unexpected(std::string(curl_easy_strerror(CURLE_FAILED_INIT)));
  state->connect_timeout = connect_timeout_;
  state->read_timeout = read_timeout_;
  state->timeout = timeout_;

  // ALL_PROXY serves both schemes unless the scheme's own variable names another proxy. Under
  // CGI (REQUEST_METHOD set, even to nothing) HTTP_PROXY can come from a request header, so it is
  // not trusted.
  auto all = env_pair("ALL_PROXY", "all_proxy");
  state->http_proxy = all;
  state->https_proxy = all;
  if (!std::getenv("REQUEST_METHOD")) {
    if (auto http = env_pair("HTTP_PROXY", "http_proxy")) state->http_proxy = http;
  }
  if (auto https = env_pair("HTTPS_PROXY", "https_proxy")) state->https_proxy = https;
  state->ca_file = env("SSL_CERT_FILE");
  state->ca_dir = env("SSL_CERT_DIR");
  return HttpClient(std::move(state));
}

HttpClientBuilder http_client_builder() { return HttpClientBuilder(); }

std::expected<HttpClient, std::string> build_http_client(std::uint64_t seconds) {
  return http_client_builder().timeout(std::chrono::seconds(seconds)).build();
}

}  // namespace mirelo
