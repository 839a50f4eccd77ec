#pragma once
// The fixed description of the application: identity, its one window, the page's permissions on
// the shell's own facilities, and the embedded front-end files.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mirelo {

struct WindowDefinition {
  std::string label = "main";
  std::string page = "index.html";
  std::string title;
  double width = 340;
  double height = 600;
  bool visible = true;
  bool focus = true;
  bool focusable = true;
  bool transparent = true;
  bool decorations = false;
  bool shadow = false;
  bool always_on_top = true;
  bool skip_taskbar = true;
  bool accept_first_mouse = true;
  bool resizable = true;
  bool drag_drop = true;
  /// The default window icon: `icon_size` square, raw RGBA rows top down (empty: none).
  std::span<const std::uint8_t> icon;
  int icon_size = 32;
};

struct AppContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  WindowDefinition window;
};

/// Built once on the start-up thread.
AppContext generated_context();

/// The product's icon as the 32x32 RGBA default window icon (4096 bytes), generated at build time.
std::span<const std::uint8_t> default_window_icon();

/// One front-end file as the build embedded it: brotli-compressed bytes under an absolute key.
struct EmbeddedFile {
  std::string_view key;
  const std::uint8_t* data;
  std::size_t size;
};

/// The table the build generated from the front end's output.
std::span<const EmbeddedFile> embedded_files();

struct Asset {
  std::string key;
  std::string mime_type;
  std::vector<std::uint8_t> bytes;  // decompressed
};

/// Serves a page request: the empty path means the start page; then the key itself, with
/// ".html", with "/index.html"; else the start page. None only when the table has no start page
/// or a file cannot be decompressed.
std::optional<Asset> lookup_asset(std::span<const EmbeddedFile> files, std::string_view path);

/// The MIME type the page should see for a file name.
std::string_view mime_type_for(std::string_view key);

/// Whether the grant set holds the facility key "plugin:<module>|<command>".
bool shell_permission_granted(std::string_view key);

/// Admission of a page call to a shell facility: granted key, window "main", embedded origin.
/// The error is the refusal text.
std::expected<void, std::string> admit_shell_call(std::string_view key, std::string_view window_label,
                                                  bool from_embedded_origin);

}  // namespace mirelo
