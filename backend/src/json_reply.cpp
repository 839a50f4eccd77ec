/*
 * Finds object members that a JSON text gives twice, which the parsed value alone no longer shows,
 * and uses that while reading records. parse hands each parser event to a RepeatTracker, whose
 * stack of frames yields the pointer of the value being read, and keeps the repeats beside the
 * value in a Document. The readers work on Places, which hold raw pointers into that Document, so
 * it must outlive them and stay where it is.
 */
#include "json_reply.h"

#include <fmt/format.h>

#include "commands.h"

namespace mirelo::json_reply {
namespace {

/// Whether `pointer` lies strictly inside the value at `outer` (both as pointer texts).
bool inside(const std::string& pointer, const std::string& outer) {
  // The slash test keeps siblings out: with `outer` "/a", "/a/b" counts but "/ab" does not.
  return pointer.size() > outer.size() + 1 && pointer.starts_with(outer) && pointer[outer.size()] == '/';
}

}  // namespace

// Cutting off the prefix makes the results relative: below "/items/0", the text "/items/0/key"
// becomes "/key".
RepeatedMembers RepeatedMembers::below(const nlohmann::json::json_pointer& pointer) const {
  const std::string outer = pointer.to_string();
  RepeatedMembers out;
  // Pointer texts below `outer` sort right after "<outer>/".
  for (auto it = pointers_.lower_bound(outer + '/'); it != pointers_.end() && inside(*it, outer); ++it)
    out.pointers_.insert(it->substr(outer.size()));
  return out;
}

void RepeatedMembers::forget_below(const nlohmann::json::json_pointer& pointer) {
  const std::string outer = pointer.to_string();
  auto it = pointers_.lower_bound(outer + '/');
  while (it != pointers_.end() && inside(*it, outer)) it = pointers_.erase(it);
}

nlohmann::json::json_pointer RepeatTracker::pointer() const {
  nlohmann::json::json_pointer pointer;
  for (const auto& frame : frames_) {
    if (frame.object)
      pointer.push_back(frame.key);
    else
      pointer.push_back(std::to_string(frame.index));
  }
  return pointer;
}

// Array elements are counted when they end, so while one is being read `index` is still its own
// position. Object members and the root value need no count.
void RepeatTracker::completed() {
  if (!frames_.empty() && !frames_.back().object) ++frames_.back().index;
}

void RepeatTracker::start_object() { frames_.emplace_back().object = true; }

void RepeatTracker::start_array() { frames_.emplace_back(); }

void RepeatTracker::key(const std::string& key) {
  auto& top = frames_.back();
  // Set before pointer() runs below, so that the pointer ends in this key and not in the previous
  // one.
  top.key = key;
  if (top.keys.insert(key).second) return;
  const auto at = pointer();
  found_.pointers_.insert(at.to_string());
  // The value read now replaces the earlier one, and with it whatever was repeated inside that.
  found_.forget_below(at);
}

void RepeatTracker::end_container() {
  // The closed container's frame must go first, so that the count advances in its parent: in
  // [[1],[2]], closing the first inner array moves the outer index from 0 to 1.
  frames_.pop_back();
  completed();
}

void RepeatTracker::scalar() { completed(); }

std::expected<Document, std::string> parse(std::string_view text) {
  RepeatTracker tracker;
  using event_t = nlohmann::json::parse_event_t;
  nlohmann::json root;
  try {
    root = nlohmann::json::parse(text, [&](int, event_t event, nlohmann::json& parsed) {
      switch (event) {
        case event_t::object_start: tracker.start_object(); break;
        case event_t::array_start: tracker.start_array(); break;
        case event_t::key: tracker.key(parsed.get_ref<const std::string&>()); break;
        case event_t::object_end:
        case event_t::array_end: tracker.end_container(); break;
        case event_t::value: tracker.scalar(); break;
      }
      // True keeps the value; false would make the parser drop it from the result.
      return true;
    });
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  return Document(std::move(root), std::move(tracker).take());
}

std::expected<std::vector<std::optional<Place>>, std::string> read_record(const Place& at, std::string_view type,
                                                                          std::span<const std::string_view> fields,
                                                                          Form form) {
  const nlohmann::json& value = *at.value;
  std::vector<std::optional<Place>> members(fields.size());
  if (value.is_object()) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      auto found = value.find(fields[i]);
      if (found == value.end()) continue;
      auto pointer = at.pointer / std::string(fields[i]);
      // Tested before the null check, so {"key":"x","key":null} is refused although the kept value
      // is null and would otherwise read as absent.
      if (at.repeats->contains(pointer)) return std::unexpected(fmt::format("duplicate field `{}`", fields[i]));
      if (found->is_null()) continue;
      members[i] = Place{at.repeats, &*found, std::move(pointer)};
    }
    return members;
  }
  if (value.is_array() && form == Form::ObjectOrArray) {
    // Position stands in for the name here, so the length must match exactly: with two fields, [1]
    // is an error, while [1,null] gives one place and one none.
    if (value.size() != fields.size())
      return std::unexpected(fmt::format("invalid length {}, expected struct {} with {} element{}", value.size(), type,
                                         fields.size(), fields.size() == 1 ? "" : "s"));
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (value[i].is_null()) continue;
      members[i] = Place{at.repeats, &value[i], at.pointer / i};
    }
    return members;
  }
  return std::unexpected(cmd::invalid_type(value, fmt::format("struct {}", type)));
}

std::expected<std::optional<std::string>, std::string> read_string(const std::optional<Place>& at) {
  if (!at) return std::optional<std::string>();
  if (!at->value->is_string()) return std::unexpected(cmd::invalid_type(*at->value, "a string"));
  return std::optional<std::string>(at->value->get<std::string>());
}

std::expected<std::optional<std::vector<Place>>, std::string> read_array(const std::optional<Place>& at) {
  if (!at) return std::optional<std::vector<Place>>();
  if (!at->value->is_array()) return std::unexpected(cmd::invalid_type(*at->value, "a sequence"));
  std::vector<Place> elements;
  elements.reserve(at->value->size());
  // A null element keeps its place, unlike a null member in read_record, so read_string reports a
  // wrong type for it instead of none.
  for (std::size_t i = 0; i < at->value->size(); ++i)
    elements.push_back(Place{at->repeats, &(*at->value)[i], at->pointer / i});
  return std::optional<std::vector<Place>>(std::move(elements));
}

}  // namespace mirelo::json_reply
