/*
 * Builds the application's fixed description, serves the front-end files embedded in the program
 * and decides which shell facilities a page call may use. A page request goes through
 * lookup_asset, which turns the path into a key, tries a few spellings of it against the caller's
 * table, unpacks the file found and labels it with a MIME type. A shell call goes through
 * admit_shell_call, which checks the grant list, the window and the origin together. Nothing here
 * keeps mutable state, so the functions need no order of calls.
 */
#include "context.h"

#include <algorithm>
#include <array>

#include <brotli/decode.h>
#include <fmt/format.h>

#include "product.h"

namespace mirelo {
namespace {

// Every facility the page may reach: the default set of each core module plus window dragging.
constexpr auto GRANTS = std::to_array<std::string_view>({
    "plugin:app|bundle_type", "plugin:app|identifier", "plugin:app|name", "plugin:app|register_listener",
    "plugin:app|remove_listener", "plugin:app|supports_multiple_windows", "plugin:app|version",
    "plugin:app|shell_version",
    "plugin:event|emit", "plugin:event|emit_to", "plugin:event|listen", "plugin:event|unlisten",
    "plugin:image|from_bytes", "plugin:image|from_path", "plugin:image|new", "plugin:image|rgba", "plugin:image|size",
    "plugin:menu|append", "plugin:menu|create_default", "plugin:menu|get", "plugin:menu|insert",
    "plugin:menu|is_checked", "plugin:menu|is_enabled", "plugin:menu|items", "plugin:menu|new", "plugin:menu|popup",
    "plugin:menu|prepend", "plugin:menu|remove", "plugin:menu|remove_at", "plugin:menu|set_accelerator",
    "plugin:menu|set_as_app_menu", "plugin:menu|set_as_help_menu_for_nsapp", "plugin:menu|set_as_window_menu",
    "plugin:menu|set_as_windows_menu_for_nsapp", "plugin:menu|set_checked", "plugin:menu|set_enabled",
    "plugin:menu|set_icon", "plugin:menu|set_text", "plugin:menu|text",
    "plugin:path|basename", "plugin:path|dirname", "plugin:path|extname", "plugin:path|is_absolute",
    "plugin:path|join", "plugin:path|normalize", "plugin:path|resolve", "plugin:path|resolve_directory",
    "plugin:resources|close",
    "plugin:tray|get_by_id", "plugin:tray|new", "plugin:tray|remove_by_id", "plugin:tray|set_icon",
    "plugin:tray|set_icon_as_template", "plugin:tray|set_icon_with_as_template", "plugin:tray|set_menu",
    "plugin:tray|set_show_menu_on_left_click", "plugin:tray|set_temp_dir_path", "plugin:tray|set_title",
    "plugin:tray|set_tooltip", "plugin:tray|set_visible",
    "plugin:webview|get_all_webviews", "plugin:webview|internal_toggle_devtools", "plugin:webview|webview_position",
    "plugin:webview|webview_size",
    "plugin:window|activity_name", "plugin:window|available_monitors", "plugin:window|current_monitor",
    "plugin:window|cursor_position", "plugin:window|get_all_windows", "plugin:window|inner_position",
    "plugin:window|inner_size", "plugin:window|internal_toggle_maximize", "plugin:window|is_always_on_top",
    "plugin:window|is_closable", "plugin:window|is_decorated", "plugin:window|is_enabled",
    "plugin:window|is_focused", "plugin:window|is_fullscreen", "plugin:window|is_maximizable",
    "plugin:window|is_maximized", "plugin:window|is_minimizable", "plugin:window|is_minimized",
    "plugin:window|is_resizable", "plugin:window|is_visible", "plugin:window|monitor_from_point",
    "plugin:window|outer_position", "plugin:window|outer_size", "plugin:window|primary_monitor",
    "plugin:window|scale_factor", "plugin:window|scene_identifier", "plugin:window|start_dragging",
    "plugin:window|theme", "plugin:window|title",
});
// The array takes its size from the list, so an entry added or dropped by accident stops the build
// here; a deliberate change must update the number too.
static_assert(GRANTS.size() == 93);

// Has to equal the default label of WindowDefinition, which generated_context leaves as it is; if
// the two differ, every shell call from that window is refused.
constexpr std::string_view GRANTED_WINDOW = "main";

// Exact, case-sensitive scan in table order. The result points into the caller's table and is null
// when no key matches.
const EmbeddedFile* find(std::span<const EmbeddedFile> files, std::string_view key) {
  auto it = std::find_if(files.begin(), files.end(), [&](const EmbeddedFile& f) { return f.key == key; });
  return it == files.end() ? nullptr : &*it;
}

std::optional<std::vector<std::uint8_t>> decompress(const EmbeddedFile& file) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return std::nullopt;
  std::vector<std::uint8_t> out;
  std::size_t available_in = file.size;
  const std::uint8_t* next_in = file.data;
  // Starts as "needs more output" only so that the loop is entered.
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  std::array<std::uint8_t, 65536> chunk;
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::size_t available_out = chunk.size();
    std::uint8_t* next_out = chunk.data();
    // The whole input is offered at once, so a request for more input means a truncated file: the
    // loop ends and the check below rejects it. A file of 150000 unpacked bytes arrives as 65536,
    // 65536 and 18928.
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
    out.insert(out.end(), chunk.data(), next_out);
  }
  // Released before the result is checked, so the failure return does not skip it.
  BrotliDecoderDestroyInstance(state);
  if (result != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  return out;
}

}  // namespace

AppContext generated_context() {
  AppContext context{
      .product_name = std::string(PRODUCT_NAME),
      .version = std::string(PRODUCT_VERSION),
      .identifier = std::string(BUNDLE_IDENTIFIER),
      .window = {},
  };
  context.window.title = std::string(PRODUCT_NAME);
  // The window holds a view of the pixels, not a copy; their size must agree with the default
  // icon_size of 32.
  context.window.icon = default_window_icon();
  return context;
}

std::string_view mime_type_for(std::string_view key) {
  struct Entry {
    std::string_view suffix, type;
  };
  // Each suffix includes its dot, so ".js" does not match "a.mjs" and the order of entries does
  // not matter. Matching is case-sensitive: "a.PNG" gets the fallback type.
  static constexpr Entry TYPES[] = {
      {".html", "text/html"},       {".js", "text/javascript"},     {".mjs", "text/javascript"},
      {".css", "text/css"},         {".map", "application/json"},   {".json", "application/json"},
      {".png", "image/png"},        {".svg", "image/svg+xml"},      {".ico", "image/x-icon"},
      {".jpg", "image/jpeg"},       {".webp", "image/webp"},        {".woff2", "font/woff2"},
      {".woff", "font/woff"},       {".txt", "text/plain"},         {".wasm", "application/wasm"},
  };
  for (const auto& t : TYPES)
    if (key.ends_with(t.suffix)) return t.type;
  return "application/octet-stream";
}

std::optional<Asset> lookup_asset(std::span<const EmbeddedFile> files, std::string_view path) {
  // Query and fragment never name a file.
  path = path.substr(0, path.find_first_of("?#"));
  // A path that was only a query, such as "?x=1", is empty by now and also means the start page.
  std::string key = path.empty() ? std::string("/index.html") : std::string(path);
  if (!key.starts_with('/')) key.insert(key.begin(), '/');
  const EmbeddedFile* file = find(files, key);
  if (!file) {
    // "settings?tab=2" has become "/settings" and is tried as "/settings.html", then
    // "/settings/index.html".
    for (const auto& candidate : {key + ".html", key + (key.ends_with('/') ? "index.html" : "/index.html")}) {
      if ((file = find(files, candidate))) break;
    }
  }
  // A missing script or image also ends here and is answered with the start page as text/html.
  if (!file) file = find(files, "/index.html");
  if (!file) return std::nullopt;
  auto bytes = decompress(*file);
  if (!bytes) return std::nullopt;
  // Key and type come from the file found, not from the request, so "/settings" served from
  // "/settings.html" is text/html.
  return Asset{std::string(file->key), std::string(mime_type_for(file->key)), std::move(*bytes)};
}

bool shell_permission_granted(std::string_view key) {
  return std::find(GRANTS.begin(), GRANTS.end(), key) != GRANTS.end();
}

std::expected<void, std::string> admit_shell_call(std::string_view key, std::string_view window_label,
                                                  bool from_embedded_origin) {
  // The refusal reads the same whichever condition failed, so a wrong origin is also reported as a
  // window that is not allowed.
  if (!shell_permission_granted(key) || window_label != GRANTED_WINDOW || !from_embedded_origin)
    return std::unexpected(fmt::format("{} not allowed on window \"{}\"", key, window_label));
  return {};
}

}  // namespace mirelo
