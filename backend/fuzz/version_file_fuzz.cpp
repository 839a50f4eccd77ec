// The version file and the version text in it: any body is read or refused, never crashes; a
// version that parses prints back to the same text and compares equal to itself only.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "updater.h"

namespace {
void check_version(std::string_view text) {
  const auto version = mirelo::parse_semver(text);
  if (!version) return;
  const std::string printed = version->to_string();
  if (printed != text) std::abort();
  const auto again = mirelo::parse_semver(printed);
  if (!again || mirelo::compare_semver(*version, *again) != 0) std::abort();
  const auto bumped = mirelo::parse_semver(std::to_string(version->major) + "." + std::to_string(version->minor) + "." +
                                           std::to_string(version->patch) + "-0");
  // The same numbers with the smallest pre-release rank at or below it, never above.
  if (bumped && mirelo::compare_semver(*bumped, *version) > 0) std::abort();
  if (bumped && mirelo::compare_semver(*version, *bumped) < 0) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  check_version(body);
  if (const auto published = mirelo::read_version_payload(body)) check_version(*published);
  return 0;
}
