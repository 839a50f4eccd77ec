/*
 * Checks how request paths resolve to embedded page files, which shell calls are admitted, and the
 * values of the generated context. The lookup cases run on a small table compressed with brotli at
 * test time, and lookup_asset must hand back the plain text. One further test reads the real
 * embedded files, so it depends on a built page being compiled in. The remaining tests call pure
 * functions and share no state.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include <brotli/encode.h>

#include "context.h"

namespace mirelo {
namespace {

std::vector<std::uint8_t> brotli(std::string_view text) {
  // size goes in as the buffer's capacity and comes back as the number of bytes written, which is
  // why out is trimmed to it afterwards.
  std::size_t size = BrotliEncoderMaxCompressedSize(text.size()) + 16;
  std::vector<std::uint8_t> out(size);
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data()));
  out.resize(size);
  return out;
}

// Entries in files point into the buffers that packed owns. packed is therefore filled completely
// before the second loop takes addresses, and a Table must outlive every lookup made through
// files.
struct Table {
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> packed;
  std::vector<EmbeddedFile> files;
  explicit Table(std::vector<std::pair<std::string, std::string>> contents) {
    for (auto& [key, text] : contents) packed.emplace_back(key, brotli(text));
    for (auto& [key, bytes] : packed) files.push_back({key, bytes.data(), bytes.size()});
  }
};

// The marker keeps a missing asset distinct from one whose body is empty.
std::string text_of(const std::optional<Asset>& asset) {
  return asset ? std::string(asset->bytes.begin(), asset->bytes.end()) : "<none>";
}

TEST(LookupAsset, FallsBackThroughHtmlAndIndexToTheStartPage) {
  Table table({{"/index.html", "start"},
               {"/assets/index-abc.js", "script"},
               {"/about.html", "about"},
               {"/docs/index.html", "docs"}});
  // The order of fallbacks shows in the rows: "/about" finds "/about.html", "/docs" finds
  // "/docs/index.html", and a path with no match gets the start page. That holds for a missing
  // stylesheet too, which is answered as text/html and not as an error. A query such as "?v=1"
  // does not take part in the match.
  struct Case {
    const char* path;
    const char* body;
    const char* mime;
  } cases[] = {
      {"", "start", "text/html"},
      {"/", "start", "text/html"},
      {"/index.html", "start", "text/html"},
      {"/assets/index-abc.js", "script", "text/javascript"},
      {"/assets/index-abc.js?v=1", "script", "text/javascript"},
      {"/about", "about", "text/html"},
      {"/docs", "docs", "text/html"},
      {"/docs/", "docs", "text/html"},
      {"/settings", "start", "text/html"},
      {"/assets/missing.css", "start", "text/html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto asset = lookup_asset(table.files, c.path);
    EXPECT_EQ(text_of(asset), c.body);
    if (asset) {
      EXPECT_EQ(asset->mime_type, c.mime);
    }
  }
  // With no files there is no start page to fall back to, so the result is empty.
  EXPECT_EQ(lookup_asset(std::span<const EmbeddedFile>{}, "/"), std::nullopt);
}

TEST(LookupAsset, TheBuildEmbedsTheBuiltPage) {
  auto page = lookup_asset(embedded_files(), "/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->key, "/index.html");
  const std::string html = text_of(page);
  EXPECT_NE(html.find("id=\"root\""), std::string::npos);
  // The page the bundler built, not a bare start page: its five files, and every asset the start
  // page names is among them.
  std::vector<std::string> keys;
  for (const auto& file : embedded_files()) keys.emplace_back(file.key);
  // regex_match must cover the whole key, so the ".js" pattern does not also count the ".js.map"
  // file.
  const std::vector<std::string> kinds = {R"(/assets/icon-[^/]+\.png)", R"(/assets/index-[^/]+\.css)",
                                          R"(/assets/index-[^/]+\.js)", R"(/assets/index-[^/]+\.js\.map)",
                                          R"(/index\.html)"};
  // Five keys in total and exactly one match for each pattern together leave no room for an
  // unexpected file.
  EXPECT_EQ(keys.size(), kinds.size()) << ::testing::PrintToString(keys);
  for (const auto& kind : kinds)
    EXPECT_EQ(std::ranges::count_if(keys, [&](const std::string& key) { return std::regex_match(key, std::regex(kind)); }), 1)
        << kind << " in " << ::testing::PrintToString(keys);
  // Group 1 captures the path without the attribute name and quotes, in the form the keys have.
  const std::regex named(R"re((?:src|href)="(/assets/[^"]+)")re");
  int names = 0;
  for (std::sregex_iterator it(html.begin(), html.end(), named), end; it != end; ++it, ++names)
    EXPECT_THAT(keys, ::testing::Contains((*it)[1].str()));
  EXPECT_EQ(names, 2) << html;  // the script bundle and the stylesheet
}

// Admission needs a granted key, the label "main" and an embedded page together; the rows break
// one condition at a time. The last row drops one letter, which shows that a near match is
// refused.
TEST(AdmitShellCall, OnlyGrantedKeysFromTheMainWindowsEmbeddedPage) {
  struct Case {
    const char* key;
    const char* label;
    bool embedded;
    bool admitted;
  } cases[] = {
      {"plugin:window|start_dragging", "main", true, true},
      {"plugin:event|listen", "main", true, true},
      {"plugin:event|unlisten", "main", true, true},
      {"plugin:window|scale_factor", "main", true, true},
      {"plugin:window|set_size", "main", true, false},
      {"plugin:window|hide", "main", true, false},
      {"plugin:window|show", "main", true, false},
      {"plugin:window|set_ignore_cursor_events", "main", true, false},
      {"plugin:autostart|enable", "main", true, false},
      {"plugin:global-shortcut|register", "main", true, false},
      {"plugin:log|log", "main", true, false},
      {"plugin:window|start_dragging", "other", true, false},
      {"plugin:window|start_dragging", "", true, false},
      {"plugin:window|start_dragging", "main", false, false},
      {"plugin:window|start_draggin", "main", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.key << " " << c.label << " " << c.embedded);
    auto admitted = admit_shell_call(c.key, c.label, c.embedded);
    EXPECT_EQ(admitted.has_value(), c.admitted);
    if (!admitted) {
      // A refusal has to name the key that was asked for.
      EXPECT_NE(admitted.error().find(c.key), std::string::npos);
    }
  }
}

TEST(GeneratedContext, DescribesTheOneWindow) {
  const auto context = generated_context();
  EXPECT_EQ(context.product_name, "Mirelo");
  EXPECT_EQ(context.version, "2.4.0");
  EXPECT_EQ(context.identifier, "com.mirelo.app");
  const auto& w = context.window;
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.title, "Mirelo");
  EXPECT_EQ(w.width, 340);
  EXPECT_TRUE(w.visible && w.focus && w.transparent && w.always_on_top && w.skip_taskbar && w.accept_first_mouse);
  EXPECT_FALSE(w.decorations || w.shadow);
}

}  // namespace
}  // namespace mirelo
