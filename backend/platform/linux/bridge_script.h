#pragma once
// The script injected at document start: the page's only way to the back end.
#include <string>
#include <string_view>

namespace mirelo::linux_shell {

/// The bridge script carrying the per-run invoke key.
std::string bridge_script(std::string_view invoke_key);

}  // namespace mirelo::linux_shell
