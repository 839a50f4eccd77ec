#include "json_reply.h"

#include <fmt/format.h>

#include "commands.h"

namespace mirelo::json_reply {
namespace {

/// Where the parser is: one frame per open object or array.
struct Frame {
  bool object = false;
  std::string key;          // object: the member being read
  std::size_t index = 0;    // array: elements completed so far
  std::set<std::string> keys;
};

nlohmann::json::json_pointer pointer_of(const std::vector<Frame>& frames, std::size_t count) {
  nlohmann::json::json_pointer pointer;
  for (std::size_t i = 0; i < count; ++i) {
    if (frames[i].object)
      pointer.push_back(frames[i].key);
    else
      pointer.push_back(std::to_string(frames[i].index));
  }
  return pointer;
}

}  // namespace

std::expected<Document, std::string> parse(std::string_view text) {
  Document document;
  std::vector<Frame> frames;
  auto completed = [&frames] {
    if (!frames.empty() && !frames.back().object) ++frames.back().index;
  };
  using event_t = nlohmann::json::parse_event_t;
  try {
    document.root_ = nlohmann::json::parse(text, [&](int, event_t event, nlohmann::json& parsed) {
      switch (event) {
        case event_t::object_start: frames.emplace_back().object = true; break;
        case event_t::array_start: frames.emplace_back(); break;
        case event_t::key: {
          auto& top = frames.back();
          top.key = parsed.get<std::string>();
          if (!top.keys.insert(top.key).second)
            document.repeated_.insert(pointer_of(frames, frames.size()).to_string());
          break;
        }
        case event_t::object_end:
        case event_t::array_end:
          frames.pop_back();
          completed();
          break;
        case event_t::value: completed(); break;
      }
      return true;
    });
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  return document;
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
      if (at.document->repeated(pointer)) return std::unexpected(fmt::format("duplicate field `{}`", fields[i]));
      if (found->is_null()) continue;
      members[i] = Place{at.document, &*found, std::move(pointer)};
    }
    return members;
  }
  if (value.is_array() && form == Form::ObjectOrArray) {
    if (value.size() != fields.size())
      return std::unexpected(fmt::format("invalid length {}, expected struct {} with {} element{}", value.size(), type,
                                         fields.size(), fields.size() == 1 ? "" : "s"));
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (value[i].is_null()) continue;
      members[i] = Place{at.document, &value[i], at.pointer / i};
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
  for (std::size_t i = 0; i < at->value->size(); ++i)
    elements.push_back(Place{at->document, &(*at->value)[i], at->pointer / i});
  return std::optional<std::vector<Place>>(std::move(elements));
}

}  // namespace mirelo::json_reply
