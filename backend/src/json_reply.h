#pragma once
// Reading the JSON replies of remote services into records, the way every reply of the program
// is read: a record is a JSON object whose listed members are optional (null and absent mean the
// same), whose other members are skipped whatever they hold, and in which a listed member given
// twice makes the reply invalid; where a record allows it, an array with exactly one element per
// listed member, in order, stands in for the object. White space may surround the document and
// nothing else may follow it.
//
//   auto doc = json_reply::parse(body);                       // syntax, trailing bytes
//   if (!doc) return fail(doc.error());
//   constexpr std::string_view FIELDS[] = {"key"};
//   auto members = json_reply::read_record(doc->root(), "TokenResponse", FIELDS);
//   if (!members) return fail(members.error());               // "duplicate field `key`", ...
//   auto key = json_reply::read_string((*members)[0]);        // none when absent or null
//
// A repeated member is only refused where a record lists it: inside skipped members anything goes.
// The error texts follow the JSON reader's usual wording ("invalid type: integer `7`, expected a
// string"); they are for logs and error values, never shown as such to the user.
#include <expected>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace mirelo::json_reply {

class Document;

/// One value inside a parsed document and where it sits, so records below it can ask whether
/// one of their members was repeated.
struct Place {
  const Document* document = nullptr;
  const nlohmann::json* value = nullptr;
  nlohmann::json::json_pointer pointer;
};

class Document {
 public:
  const nlohmann::json& json() const { return root_; }
  Place root() const { return Place{this, &root_, nlohmann::json::json_pointer()}; }
  /// Whether the member at `pointer` was given more than once in its object.
  bool repeated(const nlohmann::json::json_pointer& pointer) const { return repeated_.contains(pointer.to_string()); }

 private:
  friend std::expected<Document, std::string> parse(std::string_view text);
  nlohmann::json root_;
  std::set<std::string> repeated_;
};

/// Exactly one JSON value, white space around it allowed, nothing after it. Objects keep the last
/// of repeated members; the document remembers which were repeated.
std::expected<Document, std::string> parse(std::string_view text);

enum class Form {
  /// An object, or an array with one element per listed member.
  ObjectOrArray,
  /// Only an object.
  Object,
};

/// The listed members of the record at `at`, in the order of `fields`: each the member's place,
/// or none when it is absent or null. `type` names the record in error texts.
std::expected<std::vector<std::optional<Place>>, std::string> read_record(const Place& at, std::string_view type,
                                                                          std::span<const std::string_view> fields,
                                                                          Form form = Form::ObjectOrArray);

/// A text member; none when absent or null.
std::expected<std::optional<std::string>, std::string> read_string(const std::optional<Place>& at);

/// The places of an array member's elements; none when absent or null.
std::expected<std::optional<std::vector<Place>>, std::string> read_array(const std::optional<Place>& at);

/// The whole-document form: parse, then `read` on its root.
template <class T, class Reader>
std::expected<T, std::string> read_document(std::string_view text, Reader read) {
  auto document = parse(text);
  if (!document) return std::unexpected(document.error());
  return read(document->root());
}

}  // namespace mirelo::json_reply
