// The command argument readers: a call body from the page, read for every argument of every
// command as the dispatcher does. No reader may crash, and a refusal always says why.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "commands.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto args = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (args.is_discarded()) return 0;
  for (const auto& command : mirelo::cmd::command_table()) {
    for (const auto& spec : command.args) {
      const nlohmann::json* value = nullptr;
      if (args.is_object()) {
        const auto it = args.find(spec.key);
        if (it != args.end()) value = &*it;
      }
      if (!value && !spec.optional) continue;  // refused as a missing key before any reader runs
      std::expected<std::any, std::string> read;
      if (const auto* reader = std::get_if<mirelo::cmd::ArgReader>(&spec.read)) {
        read = (*reader)(value);
      } else {
        // A body parsed here has no members given twice on record.
        const mirelo::json_reply::RepeatedMembers none;
        const mirelo::json_reply::Place place{&none, value, nlohmann::json::json_pointer() / std::string(spec.key)};
        read = std::get<mirelo::cmd::RecordArgReader>(spec.read)(value ? &place : nullptr);
      }
      if (!read && read.error().empty()) std::abort();
    }
  }
  (void)mirelo::cmd::describe_unexpected(args);
  return 0;
}
