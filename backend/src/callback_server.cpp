#include "callback_server.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>
#include <unicode/uidna.h>

#include "engine.h"
#include "oauth.h"

namespace mirelo {

// The server's times are measured on steady_clock, which is CLOCK_MONOTONIC on Linux: it stands
// still while the computer is suspended, so a sleep during a sign-in extends the deadline rather
// than ending the wait on wake-up.
using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------------------------
// The minimal HTTP server
// ---------------------------------------------------------------------------------------------

struct LoopbackHttpServer::Exchange {
  std::string target;
  bool answered = false;
  int status = 0;
  std::vector<HttpHeader> headers;
  std::string body;
};

struct LoopbackHttpServer::Shared {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::shared_ptr<Exchange>> queue;
  std::optional<std::string> failure;  // the accept loop ended on its own
  bool closing = false;
  bool listener_done = false;
};

struct LoopbackHttpServer::Impl {
  httplib::Server server;
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
  std::thread listener;
};

LoopbackHttpServer::Request::Request(std::shared_ptr<Exchange> exchange, std::shared_ptr<Shared> shared)
    : exchange_(std::move(exchange)), shared_(std::move(shared)) {}

LoopbackHttpServer::Request::~Request() {
  if (exchange_ && !exchange_->answered) respond(204, {}, {});
}

const std::string& LoopbackHttpServer::Request::target() const { return exchange_->target; }

void LoopbackHttpServer::Request::respond(int status, const std::vector<HttpHeader>& headers, std::string body) {
  std::lock_guard lock(shared_->mutex);
  if (exchange_->answered) return;
  exchange_->status = status;
  exchange_->headers = headers;
  exchange_->body = std::move(body);
  exchange_->answered = true;
  shared_->changed.notify_all();
}

LoopbackHttpServer::LoopbackHttpServer(std::unique_ptr<Impl> impl, std::uint16_t port)
    : impl_(std::move(impl)), port_(port) {}

std::expected<std::unique_ptr<LoopbackHttpServer>, std::string> LoopbackHttpServer::create(const std::string& host,
                                                                                           std::uint16_t port) {
  auto impl = std::make_unique<Impl>();
  auto shared = impl->shared;
  // Hands each request to the owner and writes whatever it answers; the owner takes requests one
  // at a time, so the connection threads wait here for their turn.
  auto handler = [shared](const httplib::Request& req, httplib::Response& res) {
    auto exchange = std::make_shared<Exchange>();
    exchange->target = req.target;
    std::unique_lock lock(shared->mutex);
    if (shared->closing) {
      res.status = 503;
      return;
    }
    shared->queue.push_back(exchange);
    shared->changed.notify_all();
    shared->changed.wait(lock, [&] { return exchange->answered || shared->closing; });
    if (!exchange->answered) {
      res.status = 503;
      return;
    }
    res.status = exchange->status;
    std::string content_type = "text/plain; charset=utf-8";
    for (const auto& header : exchange->headers) {
      if (::strcasecmp(header.name.c_str(), "Content-Type") == 0)
        content_type = header.value;
      else
        res.set_header(header.name, header.value);
    }
    if (!exchange->body.empty() || exchange->status != 204) res.set_content(exchange->body, content_type);
  };
  // Every method and every path: only the query matters.
  const std::string any_path = R"([\s\S]*)";
  impl->server.Get(any_path, handler);
  impl->server.Post(any_path, handler);
  impl->server.Put(any_path, handler);
  impl->server.Patch(any_path, handler);
  impl->server.Delete(any_path, handler);
  impl->server.Options(any_path, handler);
  // One request per connection: a connection left open by the browser must not hold the closing
  // server for the keep-alive time.
  impl->server.set_keep_alive_max_count(1);
  // Address reuse only, so the port binds again at once while connections of an earlier server
  // linger in TIME_WAIT. The library's default is SO_REUSEPORT, which would let a second server
  // (ours or another program's) listen on the same port and take some of the callbacks.
  impl->server.set_socket_options([](int sock) {
    const int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });

  errno = 0;
  std::uint16_t bound = port;
  if (port == 0) {
    const int any = impl->server.bind_to_any_port(host);
    if (any < 0) bound = 0;
    else bound = static_cast<std::uint16_t>(any);
  } else if (!impl->server.bind_to_port(host, port)) {
    bound = 0;
  }
  if (bound == 0) {
    // The library reports only that binding failed; errno still holds the system's reason.
    const int error = errno;
    return std::unexpected(error != 0 ? std::string(std::strerror(error)) : std::string("cannot listen"));
  }

  impl->listener = std::thread([server = &impl->server, shared] {
    const bool ended_cleanly = server->listen_after_bind();
    const int error = errno;
    std::lock_guard lock(shared->mutex);
    if (!shared->closing && !ended_cleanly)
      shared->failure = fmt::format("accept failed: {}", error != 0 ? std::strerror(error) : "listener stopped");
    else if (!shared->closing)
      shared->failure = "listener stopped";
    shared->listener_done = true;
    shared->changed.notify_all();
  });
  // stop() only reaches a server that is already running; a close before the accept loop started
  // would leave it waiting for ever.
  while (!impl->server.is_running()) {
    std::unique_lock lock(shared->mutex);
    if (shared->listener_done) break;
    shared->changed.wait_for(lock, std::chrono::milliseconds(1));
  }
  return std::unique_ptr<LoopbackHttpServer>(new LoopbackHttpServer(std::move(impl), bound));
}

LoopbackHttpServer::~LoopbackHttpServer() {
  {
    std::lock_guard lock(impl_->shared->mutex);
    impl_->shared->closing = true;
    impl_->shared->queue.clear();
    impl_->shared->changed.notify_all();
  }
  // stop() closes the listening socket at once; joining waits for requests still being written.
  impl_->server.stop();
  if (impl_->listener.joinable()) impl_->listener.join();
}

std::expected<std::optional<LoopbackHttpServer::Request>, std::string> LoopbackHttpServer::receive(
    std::chrono::milliseconds wait) {
  auto& shared = *impl_->shared;
  std::unique_lock lock(shared.mutex);
  shared.changed.wait_for(lock, wait, [&] { return !shared.queue.empty() || shared.failure.has_value(); });
  if (!shared.queue.empty()) {
    auto exchange = std::move(shared.queue.front());
    shared.queue.pop_front();
    return std::optional<Request>(Request(std::move(exchange), impl_->shared));
  }
  if (shared.failure) return std::unexpected(*shared.failure);
  return std::optional<Request>();
}

// ---------------------------------------------------------------------------------------------
// Reading the request target
// ---------------------------------------------------------------------------------------------

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

/// %XX sequences decoded; a "%" without two hexadecimal digits stays as it is.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hex_value(text[i + 1]);
      const int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::string form_decode(std::string_view text) {
  std::string plus_as_blank(text);
  std::replace(plus_as_blank.begin(), plus_as_blank.end(), '+', ' ');
  return engine::lossy_utf8(percent_decode(plus_as_blank));
}

bool is_forbidden_domain_byte(unsigned char c) {
  if (c <= 0x20 || c == 0x7F) return true;
  constexpr std::string_view forbidden = "#%/:<>?@[\\]^|";
  return forbidden.find(static_cast<char>(c)) != std::string_view::npos;
}

/// One part of a dotted IPv4 address: decimal, "0x" hexadecimal or "0" octal.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int base = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    base = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    base = 8;
  }
  if (part.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : part) {
    const int digit = hex_value(c);
    if (digit < 0 || digit >= base) return std::nullopt;
    value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
    if (value > 0xFFFFFFFFull) value = 0x100000000ull;  // too large either way; keeps it from wrapping
  }
  return value;
}

bool ends_in_a_number(std::string_view host) {
  std::string_view last = host;
  if (!last.empty() && last.back() == '.') last.remove_suffix(1);
  if (auto dot = last.rfind('.'); dot != std::string_view::npos) last = last.substr(dot + 1);
  if (last.empty()) return false;
  if (std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; })) return true;
  return ipv4_number(last).has_value();
}

bool valid_ipv4(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  std::vector<std::uint64_t> numbers;
  while (true) {
    const auto dot = host.find('.');
    auto number = ipv4_number(host.substr(0, dot));
    if (!number) return false;
    numbers.push_back(*number);
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
  }
  if (numbers.size() > 4) return false;
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return false;
  const std::uint64_t last_limit = 1ull << (8 * (5 - numbers.size()));
  return numbers.back() < last_limit;
}

/// Whether the host of a special URL parses: an IPv6 literal in brackets, an IPv4 address when
/// the last label is a number, else a domain that maps to ASCII without forbidden characters.
bool valid_host(std::string_view host) {
  if (host.empty()) return false;
  if (host.front() == '[') {
    if (host.back() != ']' || host.size() < 3) return false;
    const std::string inner(host.substr(1, host.size() - 2));
    in6_addr address{};
    return ::inet_pton(AF_INET6, inner.c_str(), &address) == 1;
  }
  const std::string decoded = engine::lossy_utf8(percent_decode(host));
  std::string ascii;
  const bool needs_idna = std::any_of(decoded.begin(), decoded.end(), [](char c) { return (c & 0x80) != 0; }) ||
                          decoded.find("xn--") != std::string::npos || decoded.find("XN--") != std::string::npos ||
                          decoded.find("xN--") != std::string::npos || decoded.find("Xn--") != std::string::npos;
  if (needs_idna) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* idna = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                      UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                  &status);
    if (U_FAILURE(status)) return false;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    std::string out(decoded.size() * 4 + 64, '\0');
    const auto length = uidna_nameToASCII_UTF8(idna, decoded.data(), static_cast<int32_t>(decoded.size()), out.data(),
                                               static_cast<int32_t>(out.size()), &info, &status);
    uidna_close(idna);
    // Hyphen placement and DNS lengths are not checked for URLs.
    constexpr std::uint32_t ignored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                      UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                      UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    if (U_FAILURE(status) || (info.errors & ~ignored) != 0) return false;
    ascii.assign(out.data(), static_cast<std::size_t>(length));
  } else {
    ascii = decoded;
    for (char& c : ascii)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (ascii.empty()) return false;
  if (std::any_of(ascii.begin(), ascii.end(), [](char c) { return is_forbidden_domain_byte(static_cast<unsigned char>(c)); }))
    return false;
  if (ends_in_a_number(ascii)) return valid_ipv4(ascii);
  return true;
}

/// The query of "http://localhost" + target read as a URL (WHATWG URL rules for a special
/// scheme), or none when that URL does not parse. Only the authority can make it fail: the target
/// continues the host "localhost" up to its first "/", "\", "?" or "#".
std::optional<std::string> query_of_target(std::string_view target) {
  std::string input = "localhost";
  for (char c : target)
    if (c != '\t' && c != '\n' && c != '\r') input.push_back(c);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.pop_back();

  const auto authority_end = input.find_first_of("/\\?#");
  std::string_view authority = std::string_view(input).substr(0, authority_end);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  // Host and port split at the first ":" outside brackets.
  std::size_t colon = std::string_view::npos;
  bool in_brackets = false;
  for (std::size_t i = 0; i < authority.size(); ++i) {
    if (authority[i] == '[') in_brackets = true;
    if (authority[i] == ']') in_brackets = false;
    if (authority[i] == ':' && !in_brackets) {
      colon = i;
      break;
    }
  }
  const std::string_view host = authority.substr(0, colon);
  if (!valid_host(host)) return std::nullopt;
  if (colon != std::string_view::npos) {
    const std::string_view port = authority.substr(colon + 1);
    std::uint32_t value = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return std::nullopt;
      value = std::min<std::uint32_t>(value * 10 + static_cast<std::uint32_t>(c - '0'), 70000);
    }
    if (value > 65535) return std::nullopt;
  }

  if (authority_end == std::string::npos) return std::string();
  const std::string_view rest = std::string_view(input).substr(authority_end);
  const auto question = rest.find('?');
  const auto hash = rest.find('#');
  if (question == std::string_view::npos || (hash != std::string_view::npos && hash < question)) return std::string();
  return std::string(rest.substr(question + 1, hash == std::string_view::npos ? std::string_view::npos : hash - question - 1));
}

}  // namespace

std::vector<std::pair<std::string, std::string>> parse_form_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    const std::string_view name = piece.substr(0, eq);
    const std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    pairs.emplace_back(form_decode(name), form_decode(value));
  }
  return pairs;
}

std::optional<std::string> callback_code(std::string_view target) {
  auto query = query_of_target(target);
  if (!query) return std::nullopt;
  for (auto& [name, value] : parse_form_query(*query))
    if (name == "code") return std::move(value);
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Starting and serving
// ---------------------------------------------------------------------------------------------

std::expected<std::unique_ptr<LoopbackHttpServer>, std::string> start_callback_server(std::uint16_t port,
                                                                                      const CallbackLimits& limits) {
  const auto limit = Clock::now() + limits.bind_retry_for;
  while (true) {
    auto server = LoopbackHttpServer::create(std::string(CALLBACK_HOST), port);
    if (server) return server;
    if (Clock::now() >= limit)
      return std::unexpected(
          fmt::format("Port {} is already in use ({}). Close the conflicting app and try again.", port, server.error()));
    std::this_thread::sleep_for(limits.bind_retry_every);
  }
}

std::expected<std::unique_ptr<LoopbackHttpServer>, std::string> start_callback_server() {
  return start_callback_server(CALLBACK_PORT, CallbackLimits{});
}

void wait_for_oauth_callback(std::unique_ptr<LoopbackHttpServer> server, CallbackSender sender, std::uint64_t attempt,
                             const CallbackLimits& limits) {
  const auto deadline = Clock::now() + limits.deadline;
  CallbackResult result;
  while (true) {
    const auto now = Clock::now();
    if (now >= deadline) {
      result = std::unexpected(std::string(OAUTH_TIMEOUT_ERROR));
      break;
    }
    if (OAUTH_ATTEMPT.load(std::memory_order_acquire) != attempt) {
      result = std::unexpected(std::string(CANCELLED_ERROR));
      break;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    auto received = server->receive(std::min(left, limits.slice));
    if (!received) {
      result = std::unexpected(fmt::format("callback server error: {}", received.error()));
      break;
    }
    if (!*received) continue;
    auto& request = **received;
    if (auto code = callback_code(request.target())) {
      request.respond(200, {{"Content-Type", "text/html"}}, std::string(CALLBACK_SUCCESS_HTML));
      result = std::move(*code);
      break;
    }
    request.respond(204, {}, {});
  }
  // Nobody may be listening any more (the sign-in already failed); the value is then dropped.
  try {
    sender.set_value(std::move(result));
  } catch (const std::future_error&) {
  }
  server.reset();
}

void wait_for_oauth_callback(std::unique_ptr<LoopbackHttpServer> server, CallbackSender sender, std::uint64_t attempt) {
  wait_for_oauth_callback(std::move(server), std::move(sender), attempt, CallbackLimits{});
}

}  // namespace mirelo
