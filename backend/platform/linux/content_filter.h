#pragma once
// The page's content filter: every address outside the embedded files is blocked before the page
// loads anything. WebKit keeps compiled filters in a store on disk, so a start finds the filter
// there and compiles only when the rules changed or the store lost it.
#include <filesystem>
#include <functional>
#include <string>

typedef struct _WebKitUserContentFilter WebKitUserContentFilter;

namespace mirelo::linux_shell {

/// The name the compiled rules are stored under; it changes whenever the rules change.
std::string content_filter_identifier();

/// Looks the filter up in the store in `folder`, compiling and storing it when it is missing.
/// When that store cannot be used, the filter is compiled in a private folder of the runtime
/// directory instead. `done` runs on the main thread with the filter (a reference it may keep
/// only by taking its own), or with null and the reason when no filter could be made at all.
void prepare_content_filter(const std::filesystem::path& folder,
                            std::function<void(WebKitUserContentFilter*, const std::string& failure)> done);

}  // namespace mirelo::linux_shell
