/*
 * Decides whether the user has accepted the licence text built into the program, and stores a new
 * acceptance in the credential store. Acceptance is tied to the text itself: the record carries
 * the SHA-256 of the text it was made for, so after a change of text an older record no longer
 * counts. A stored record passes through a strict SAX reader that yields its hash or nothing, and
 * that hash is compared with a freshly computed one. The status command and the gate share this
 * check, and neither keeps a result between calls.
 */
#include "eula.h"

#include <openssl/sha.h>

#include <chrono>
#include <optional>

#include "app.h"
#include "commands.h"
#include "keychain.h"
#include "platform/accessibility.h"
#include "platform/credentials.h"
#include "product.h"
#include "window.h"

namespace mirelo {

namespace {

// These four are the blanks of the JSON grammar; std::isspace would also take vertical tab and
// form feed.
bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

/// Reads an acceptance record the way a strict typed JSON reader would: an object with each field
/// exactly once (other members ignored, whatever they hold) or an array of exactly the three fields
/// in order; `accepted_at_unix` an integer in 0..2^64-1 written without fraction or exponent.
class RecordReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  // None at depth 1 means that no value is expected, so whatever arrives is refused. Other marks
  // an object member whose value is skipped.
  enum class Field { None, Hash, Time, Version, Other };

  std::optional<std::string> hash() const {
    // A normal end of parsing is not enough: "{}" closes properly but has filled none of the three
    // fields, so it gives nothing.
    if (failed_ || !finished_ || !hash_ || !time_ || !version_) return std::nullopt;
    return hash_;
  }

  bool null() override { return scalar(); }
  bool boolean(bool) override { return scalar(); }
  bool number_integer(number_integer_t) override {
    // Only negative numbers (and "-0") arrive here: none is a valid number of seconds.
    return scalar();
  }
  bool number_unsigned(number_unsigned_t) override {
    // Numbers above 2^64-1 and forms such as 5.0 or 5e0 arrive in number_float instead, where this
    // field refuses them.
    if (depth_ == 1 && current() == Field::Time) {
      time_ = true;
      return next();
    }
    return scalar();
  }
  bool number_float(number_float_t, const string_t&) override { return scalar(); }
  bool string(string_t& value) override {
    if (depth_ == 1) {
      Field field = current();
      if (field == Field::Hash) {
        hash_ = std::move(value);
        return next();
      }
      if (field == Field::Version) {
        version_ = true;
        return next();
      }
    }
    return scalar();
  }
  bool binary(binary_t&) override { return fail(); }

  bool start_object(std::size_t) override {
    // in_array_ describes the outermost container alone; nested containers leave it as it is.
    if (depth_ == 0) {
      in_array_ = false;
    } else if (!nested_allowed()) {
      return fail();
    }
    ++depth_;
    return true;
  }
  bool key(string_t& name) override {
    // Names inside an ignored member do not count, so {"x":{"hash":1}} neither fills nor repeats a
    // field.
    if (depth_ != 1) return true;
    if (name == "hash") {
      pending_ = Field::Hash;
      if (seen_hash_) return fail();
      seen_hash_ = true;
    } else if (name == "accepted_at_unix") {
      pending_ = Field::Time;
      if (seen_time_) return fail();
      seen_time_ = true;
    } else if (name == "app_version") {
      pending_ = Field::Version;
      if (seen_version_) return fail();
      seen_version_ = true;
    } else {
      pending_ = Field::Other;
    }
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override {
    if (depth_ == 0) {
      in_array_ = true;
    } else if (!nested_allowed()) {
      return fail();
    }
    ++depth_;
    return true;
  }
  bool end_array() override {
    // ["ab",5,"1.0"] moves index_ from 0 to 3 and passes here, while two elements leave it at 2
    // and fail. A fourth element is refused earlier, because current() then gives None.
    if (depth_ == 1 && in_array_ && index_ != 3) return fail();
    return close();
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return fail(); }

 private:
  /// The field the next value at depth 1 belongs to.
  Field current() const {
    if (!in_array_) return pending_;
    switch (index_) {
      case 0: return Field::Hash;
      case 1: return Field::Time;
      case 2: return Field::Version;
      default: return Field::None;
    }
  }
  /// A nested value is fine only as an ignored member of the object form.
  bool nested_allowed() const { return depth_ > 1 || (!in_array_ && pending_ == Field::Other); }
  bool scalar() {
    if (depth_ == 0) return fail();  // a bare scalar is no record
    if (depth_ > 1) return true;
    if (current() == Field::Other) return next();
    return fail();  // a field of the wrong type, or a fourth array element
  }
  // Ends one value at depth 1: the array form moves to its next position, the object form waits
  // for a new key.
  bool next() {
    if (in_array_) ++index_;
    pending_ = Field::None;
    return true;
  }
  // A container that closes back to depth 1 was the whole value of an ignored member, so it counts
  // as one finished value.
  bool close() {
    --depth_;
    if (depth_ == 0) {
      finished_ = true;
    } else if (depth_ == 1) {
      return next();
    }
    return true;
  }
  // Returning false makes the parser stop, and the flag keeps hash() empty even when fields were
  // already filled.
  bool fail() {
    failed_ = true;
    return false;
  }

  int depth_ = 0;
  bool in_array_ = false;
  std::size_t index_ = 0;
  Field pending_ = Field::None;
  bool seen_hash_ = false, seen_time_ = false, seen_version_ = false;
  bool time_ = false, version_ = false;
  std::optional<std::string> hash_;
  bool finished_ = false;
  bool failed_ = false;
};

std::optional<std::string> read_record_hash(std::string_view stored) {
  // The JSON reader would skip a byte-order mark; a record must begin with its value.
  std::size_t first = 0;
  while (first < stored.size() && is_json_space(stored[first])) ++first;
  if (first == stored.size() || (stored[first] != '{' && stored[first] != '[')) return std::nullopt;
  RecordReader reader;
  // Strict mode also refuses anything but blanks after the value, so a record with trailing text
  // is unreadable.
  bool ok = nlohmann::json::sax_parse(stored, &reader, nlohmann::json::input_format_t::json, /*strict=*/true);
  if (!ok) return std::nullopt;
  return reader.hash();
}

std::uint64_t unix_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 gives a negative count, which the unsigned cast would turn into a huge
  // number.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

}  // namespace

std::string hex_lower(std::span<const std::uint8_t, 32> digest) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  // The high half of the byte goes first: 0x4f becomes '4' and then 'f', so 32 bytes give 64
  // characters.
  for (std::uint8_t byte : digest) {
    out.push_back(digits[byte >> 4]);
    out.push_back(digits[byte & 0x0f]);
  }
  return out;
}

std::string current_eula_hash() {
  std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(EULA_TEXT.data()), EULA_TEXT.size(), digest.data());
  return hex_lower(digest);
}

bool eula_accepted(std::string_view stored) {
  auto hash = read_record_hash(stored);
  // The comparison is exact, so upper-case hex would not match. Time and version had to be present
  // for the record to be readable, but their values play no part.
  return hash && *hash == current_eula_hash();
}

nlohmann::ordered_json EulaStatus::to_json() const {
  return {{"accepted", accepted}, {"currentHash", current_hash}, {"text", text}};
}

EulaStatus eula_status(platform::CredentialStore& store) {
  auto stored = keychain_get(store, EULA_ITEM);
  return EulaStatus{
      .accepted = stored && eula_accepted(*stored),
      .current_hash = current_eula_hash(),
      .text = std::string(EULA_TEXT),
  };
}

std::expected<void, std::string> eula_gate(platform::CredentialStore& store) {
  auto stored = keychain_get(store, EULA_ITEM);
  if (!stored || !eula_accepted(*stored)) return std::unexpected(std::string(EULA_NOT_ACCEPTED));
  return {};
}

Answer cmd::get_eula_status(App& app, const Args&) { return eula_status(*app.platform().credentials).to_json(); }

Answer cmd::accept_eula(App& app, const Args&) {
  std::uint64_t accepted_at = unix_now();
  // The names and types here must stay in step with RecordReader: a field renamed on one side
  // alone would make each new acceptance unreadable.
  nlohmann::ordered_json record = {
      {"hash", current_eula_hash()},
      {"accepted_at_unix", accepted_at},
      {"app_version", PRODUCT_VERSION},
  };
  // When saving fails the command ends here, before the window is placed or the accessibility
  // prompt is shown.
  if (auto stored = keychain_set(*app.platform().credentials, EULA_ITEM, record.dump()); !stored)
    return Rejection{stored.error()};
  place_hidden_for_pill(app);
  if (auto* accessibility = app.platform().accessibility) accessibility->prompt();
  return nullptr;
}

}  // namespace mirelo
