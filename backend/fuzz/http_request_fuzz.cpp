// The loopback server's request reader, fed a client's bytes in pieces of any size: it never
// crashes, never takes more than the room it reports nor stops taking bytes while it still waits
// for some, decides every request within its limits (served with the target of its request line,
// or refused with a status that says why), and decides the same, after the same bytes, whatever
// the pieces.
//
// Input: the first byte gives the number of pieces before the last (0-15), the next bytes one
// each the size of those pieces (1-256); what follows is what the client sends. Inputs reach well
// past the head's and the body's limits together (http_request.options).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "callback_server.h"

namespace {

using mirelo::HttpRequestReader;
using State = HttpRequestReader::State;

/// Feeds `bytes` as one client's send, all at once as long as the reader takes them, checking what
/// it takes; returns how many it took.
std::size_t deliver(HttpRequestReader& reader, std::string_view bytes) {
  std::size_t total = 0;
  while (!bytes.empty() && reader.state() == State::reading) {
    const std::size_t room = reader.room();
    if (room == 0) std::abort();  // waiting for bytes it will never take
    const std::size_t taken = reader.feed(bytes);
    if (taken == 0 || taken > room || taken > bytes.size()) std::abort();
    bytes.remove_prefix(taken);
    total += taken;
  }
  if (reader.state() != State::reading && reader.room() != 0) std::abort();
  return total;
}

bool is_token_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (input.empty()) return 0;
  const std::size_t pieces = static_cast<unsigned char>(input[0]) % 16;
  input.remove_prefix(1);
  std::size_t sizes[16];
  for (std::size_t i = 0; i < pieces; ++i) {
    if (input.empty()) return 0;
    sizes[i] = std::size_t(static_cast<unsigned char>(input[0])) + 1;
    input.remove_prefix(1);
  }

  HttpRequestReader split;
  std::size_t split_taken = 0;
  std::string_view rest = input;
  for (std::size_t i = 0; i < pieces && !rest.empty(); ++i) {
    const std::size_t n = std::min(sizes[i], rest.size());
    split_taken += deliver(split, rest.substr(0, n));
    rest.remove_prefix(n);
  }
  split_taken += deliver(split, rest);

  HttpRequestReader whole;
  const std::size_t whole_taken = deliver(whole, input);
  if (split.state() != whole.state() || split.refusal() != whole.refusal() || split.target() != whole.target())
    std::abort();
  // A request ends at the same byte however it arrived; what follows it is not its own.
  if (split.state() == State::complete && split_taken != whole_taken) std::abort();
  if (split.state() == State::reading && (split_taken != input.size() || whole_taken != input.size())) std::abort();

  switch (split.state()) {
    case State::refused:
      switch (split.refusal()) {
        case 400: case 411: case 413: case 414: case 431: break;
        default: std::abort();
      }
      if (!split.target().empty()) std::abort();
      break;
    case State::complete: {
      if (split.refusal() != 0) std::abort();
      // The target is the second field of the request line, as sent.
      std::string_view line = input.substr(0, input.find('\n'));
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (line.size() > HttpRequestReader::REQUEST_LINE_MAX || line.empty() || !is_token_char(line[0])) std::abort();
      const auto first = line.find(' ');
      const auto second = line.find(' ', first + 1);
      if (first == std::string_view::npos || second == std::string_view::npos ||
          line.substr(first + 1, second - first - 1) != split.target() || split.target().empty() ||
          !line.substr(second + 1).starts_with("HTTP/1."))
        std::abort();
      // A complete request has a blank line within the head's limit.
      const std::string_view head = input.substr(0, HttpRequestReader::REQUEST_HEAD_MAX + 2);
      const std::size_t lf = head.find("\n\n"), crlf = head.find("\n\r\n");
      if (lf == std::string_view::npos && crlf == std::string_view::npos) std::abort();
      // It took its head, the blank line included, and at most the body's limit after it.
      const std::size_t body_at = lf < crlf ? lf + 2 : crlf + 3;
      if (whole_taken < body_at || whole_taken > body_at + HttpRequestReader::REQUEST_BODY_MAX) std::abort();
      break;
    }
    case State::reading: {
      if (split.refusal() != 0) std::abort();
      // Still waiting: the limits leave room for no more than this, and more bytes decide it.
      if (input.size() >= HttpRequestReader::REQUEST_HEAD_MAX + 2 + HttpRequestReader::REQUEST_BODY_MAX) std::abort();
      deliver(split, std::string(HttpRequestReader::REQUEST_HEAD_MAX + 2 + HttpRequestReader::REQUEST_BODY_MAX, 'x'));
      if (split.state() == State::reading) std::abort();
      break;
    }
  }
  return 0;
}
