// Build step: the default window icon, the product's icon scaled to 32x32, as raw RGBA rows (top
// down) in a C++ source. Usage: mirelo_window_icon <icon.png> <output.cpp>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace {
constexpr int SIZE = 32;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <icon.png> <output.cpp>\n", argv[0]);
    return 2;
  }
  GError* error = nullptr;
  GdkPixbuf* source = gdk_pixbuf_new_from_file(argv[1], &error);
  if (!source) {
    std::fprintf(stderr, "%s: %s\n", argv[1], error ? error->message : "cannot be read");
    return 1;
  }
  GdkPixbuf* scaled = gdk_pixbuf_scale_simple(source, SIZE, SIZE, GDK_INTERP_HYPER);
  GdkPixbuf* icon = gdk_pixbuf_add_alpha(scaled, FALSE, 0, 0, 0);  // a copy with alpha either way
  const int stride = gdk_pixbuf_get_rowstride(icon);
  const guchar* pixels = gdk_pixbuf_read_pixels(icon);

  std::ostringstream out;
  out << "// Generated from the product's icon; do not edit.\n#include \"context.h\"\n\nnamespace mirelo {\n"
         "namespace {\nconstexpr std::uint8_t kIcon[] = {";
  for (int y = 0; y < SIZE; ++y) {
    out << "\n   ";
    for (int x = 0; x < SIZE * 4; ++x) out << ' ' << int(pixels[y * stride + x]) << ',';
  }
  out << "\n};\n}  // namespace\n\nstd::span<const std::uint8_t> default_window_icon() { return kIcon; }\n\n"
         "}  // namespace mirelo\n";
  g_object_unref(icon);
  g_object_unref(scaled);
  g_object_unref(source);

  // Rewritten only when it changes, so the core is not rebuilt for nothing.
  std::ifstream old(argv[2], std::ios::binary);
  const std::string before{std::istreambuf_iterator<char>(old), std::istreambuf_iterator<char>()};
  if (before == out.str()) return 0;
  std::ofstream(argv[2], std::ios::binary) << out.str();
  return 0;
}
