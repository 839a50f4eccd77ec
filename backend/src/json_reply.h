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

/// The members that a reading of JSON text found given more than once in their object, by JSON
/// pointer. JSON values keep only the last of repeated members, so whoever reads text that holds
/// records keeps this beside the values it built.
class RepeatedMembers {
 public:
  bool contains(const nlohmann::json::json_pointer& pointer) const { return pointers_.contains(pointer.to_string()); }
  bool empty() const { return pointers_.empty(); }
  /// The repeated members inside the value at `pointer`, with pointers relative to that value.
  RepeatedMembers below(const nlohmann::json::json_pointer& pointer) const;
  /// Forgets the repeated members inside the value at `pointer` (the value was replaced).
  void forget_below(const nlohmann::json::json_pointer& pointer);

 private:
  friend class RepeatTracker;
  std::set<std::string> pointers_;
};

/// Follows a parse event by event (objects and arrays opened and closed, keys, scalar values) and
/// notes the members given twice. A member given again replaces the earlier value, so what was
/// noted inside the earlier value is forgotten.
class RepeatTracker {
 public:
  void start_object();
  void start_array();
  void key(const std::string& key);
  /// An object or an array closed.
  void end_container();
  /// A scalar value read.
  void scalar();
  const RepeatedMembers& found() const { return found_; }
  RepeatedMembers take() && { return std::move(found_); }

 private:
  struct Frame {
    bool object = false;
    std::string key;        // object: the member being read
    std::size_t index = 0;  // array: elements completed so far
    std::set<std::string> keys;
  };
  nlohmann::json::json_pointer pointer() const;
  void completed();
  std::vector<Frame> frames_;
  RepeatedMembers found_;
};

/// One value inside a parsed document and where it sits, so records below it can ask whether
/// one of their members was repeated.
struct Place {
  const RepeatedMembers* repeats = nullptr;
  const nlohmann::json* value = nullptr;
  nlohmann::json::json_pointer pointer;
};

class Document {
 public:
  /// A value read elsewhere, with the members its reader found repeated.
  explicit Document(nlohmann::json root = nullptr, RepeatedMembers repeated = {})
      : root_(std::move(root)), repeated_(std::move(repeated)) {}
  const nlohmann::json& json() const { return root_; }
  nlohmann::json take_json() && { return std::move(root_); }
  const RepeatedMembers& repeated_members() const { return repeated_; }
  Place root() const { return Place{&repeated_, &root_, nlohmann::json::json_pointer()}; }
  /// Whether the member at `pointer` was given more than once in its object.
  bool repeated(const nlohmann::json::json_pointer& pointer) const { return repeated_.contains(pointer); }

 private:
  nlohmann::json root_;
  RepeatedMembers repeated_;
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
