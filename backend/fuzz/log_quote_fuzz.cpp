// A quoted outside text in a log line: whatever the bytes, what comes out holds no control
// character, no C1 control, no line or paragraph separator and no broken UTF-8; it reads back
// as exactly the text (so no escape is ambiguous); and a cut keeps whole escapes, a prefix of
// the whole quote, with a marker that counts the bytes left out, within the limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "logging.h"

namespace {

void require(bool holds) {
  if (!holds) std::abort();
}

void append_utf8(std::string& out, unsigned long point) {
  if (point < 0x80) {
    out += char(point);
  } else if (point < 0x800) {
    out += char(0xC0 | (point >> 6));
    out += char(0x80 | (point & 0x3F));
  } else {
    out += char(0xE0 | (point >> 12));
    out += char(0x80 | ((point >> 6) & 0x3F));
    out += char(0x80 | (point & 0x3F));
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

/// The text a quote stands for; aborts on an escape that quote() does not write or that is cut.
std::string unquote(std::string_view quoted) {
  std::string out;
  for (std::size_t i = 0; i < quoted.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(quoted[i]);
    require(c >= 0x20 && c != 0x7F);
    if (c != '\\') {
      out += char(c);
      continue;
    }
    require(i + 1 < quoted.size());
    const char kind = quoted[++i];
    if (kind == '\\') out += '\\';
    else if (kind == 'n') out += '\n';
    else if (kind == 'r') out += '\r';
    else if (kind == 't') out += '\t';
    else if (kind == 'x') {
      require(i + 2 < quoted.size() && hex_value(quoted[i + 1]) >= 0 && hex_value(quoted[i + 2]) >= 0);
      out += char(hex_value(quoted[i + 1]) * 16 + hex_value(quoted[i + 2]));
      i += 2;
    } else if (kind == 'u') {
      require(i + 1 < quoted.size() && quoted[i + 1] == '{');
      const std::size_t close = quoted.find('}', i + 2);
      require(close != std::string_view::npos && close > i + 2 && close <= i + 6);
      unsigned long point = 0;
      for (std::size_t k = i + 2; k < close; ++k) {
        require(hex_value(quoted[k]) >= 0);
        point = point * 16 + unsigned(hex_value(quoted[k]));
      }
      require((point >= 0x80 && point <= 0x9F) || point == 0x2028 || point == 0x2029);
      append_utf8(out, point);
      i = close;
    } else {
      std::abort();
    }
  }
  return out;
}

/// Whether `text` is valid UTF-8 free of C1 controls and U+2028/U+2029.
bool clean_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    std::size_t length = lead < 0x80 ? 1 : lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3
                                   : lead >= 0xF0 && lead <= 0xF4       ? 4
                                                                        : 0;
    if (length == 0 || i + length > text.size()) return false;
    unsigned long point = length == 1 ? lead : lead & (0xFF >> (length + 1));
    for (std::size_t k = 1; k < length; ++k) {
      const unsigned char next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      point = point << 6 | (next & 0x3F);
    }
    const unsigned long shortest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (point < shortest[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return false;
    if ((point >= 0x80 && point <= 0x9F) || point == 0x2028 || point == 0x2029) return false;
    i += length;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t limit = 40 + std::size_t(data[0]) * 8;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  const std::string whole = mirelo::logging::quote(text, std::numeric_limits<std::size_t>::max());
  require(clean_utf8(whole));
  require(unquote(whole) == text);

  const std::string quoted = mirelo::logging::quote(text, limit);
  if (whole.size() <= limit) {
    require(quoted == whole);
    return 0;
  }
  require(quoted.size() <= limit);
  constexpr std::string_view marker_start = "\u2026[", marker_end = " more bytes]";
  require(quoted.ends_with(marker_end));
  const std::size_t start = quoted.rfind(marker_start);
  require(start != std::string::npos);
  const std::string_view kept = std::string_view(quoted).substr(0, start);
  const std::string count(quoted.substr(start + marker_start.size(), quoted.size() - marker_end.size() - start - marker_start.size()));
  require(!count.empty() && count.find_first_not_of("0123456789") == std::string::npos);
  const std::size_t left_out = std::stoull(count);
  require(whole.starts_with(kept));
  require(left_out <= text.size() && unquote(kept) == text.substr(0, text.size() - left_out));
  return 0;
}
