/*
 * Checks how the settings store loads, changes and saves a JSON file, using real files in a fresh
 * temporary directory. Loading turns unusable content into an empty map and leaves the disk alone;
 * the first save then moves an unreadable file aside before writing. A change stays in memory even
 * when saving fails, and a later successful save carries it along. The tests compare exact bytes,
 * error texts and log lines, so layout and messages are part of what is fixed here.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "config.h"
#include "logging.h"

namespace mirelo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Owns one scratch directory for its scope. Tests that loop over cases create it inside the loop,
// so leftovers from one case cannot influence the next.
struct TempDir {
  fs::path path;
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "mirelo-config-XXXXXX").string();
    path = mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

// Reads in binary so that line endings and stray bytes compare exactly. A missing file gives an
// empty string, so tests that care about existence ask fs::exists instead.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Replaces any earlier content. The temporary stream closes at the end of the statement, so the
// bytes are in the file before the next line loads it. The parent directory must already exist.
void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST(ConfigStoreLoad, ReadsAnObjectAndTreatsEveryOtherDocumentAsEmpty) {
  struct Case {
    const char* name;
    std::string bytes;
    json expected;  // the whole map as an object
  };
  // One bad byte or extra character discards the whole document; nothing is salvaged from its
  // valid part. In the UTF-8 row, C3 announces a two-byte character but 28 is not a continuation
  // byte. The byte-order mark row holds a good object after the mark and is still refused.
  const std::vector<Case> cases = {
      {"object", R"({"alwaysShowOverlay": false, "dictationKey": "F5"})",
       {{"alwaysShowOverlay", false}, {"dictationKey", "F5"}}},
      {"white space around", " \t\r\n{\"a\": 1}\n \t\r\n", {{"a", 1}}},
      {"repeated key keeps the last value", R"({"a": 1, "b": 2, "a": 3})", {{"a", 3}, {"b", 2}}},
      {"empty file", "", json::object()},
      {"only white space", " \n", json::object()},
      {"array", R"([{"a": 1}])", json::object()},
      {"string", R"("settings")", json::object()},
      {"number", "42", json::object()},
      {"null", "null", json::object()},
      {"byte-order mark", "\xEF\xBB\xBF{\"a\": 1}", json::object()},
      {"object followed by another character", R"({"a": 1}x)", json::object()},
      {"two objects", R"({"a": 1}{"b": 2})", json::object()},
      {"unterminated", R"({"a": 1)", json::object()},
      {"comment", "{\"a\": 1 /* note */}", json::object()},
      {"invalid UTF-8 in a string", "{\"a\": \"\xC3\x28\"}", json::object()},
      {"invalid UTF-8 after the object", "{\"a\": 1} \xFF", json::object()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::path path = dir.path / "config.json";
    write_file(path, c.bytes);
    auto store = ConfigStore::load(path);
    for (const auto& [key, value] : c.expected.items()) EXPECT_EQ(store->get(key), value) << key;
    // Expected keys alone cannot show that nothing else was loaded, so the empty cases also force
    // a save: setting a key to null removes it and writes out the remaining map.
    if (c.expected.empty()) {
      // An empty map is saved as "{}", so a save right away shows exactly what was loaded.
      ASSERT_TRUE(store->set("probe", nullptr));
      EXPECT_EQ(read_file(path), "{}");
    }
  }
}

TEST(ConfigStoreLoad, LeavesTheFileUntouchedAndMissingFileReadsEmpty) {
  TempDir dir;
  fs::path path = dir.path / "config.json";
  const std::string original = "[1, 2, 3]  trailing";
  write_file(path, original);
  auto store = ConfigStore::load(path);
  // An array must not become a map keyed by its positions.
  EXPECT_EQ(store->get("0"), std::nullopt);
  EXPECT_EQ(read_file(path), original);
  EXPECT_FALSE(fs::exists(dir.path / "config.json.tmp"));

  auto missing = ConfigStore::load(dir.path / "nested" / "deeper" / "config.json");
  EXPECT_EQ(missing->get("dictationKey"), std::nullopt);
  // Loading from a missing path creates no directories; that is left to the first save.
  EXPECT_FALSE(fs::exists(dir.path / "nested"));
}

// nested(3) gives {"a": [[]]}: one object plus two arrays. The depth must be at least 2, since 1
// leaves the key without a value and 0 would wrap around in the unsigned subtraction.
std::string nested(std::size_t depth) {
  // The object counts as the first level; the rest are arrays around the innermost value.
  return "{\"a\": " + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
}

// The limit itself is already too deep: SETTINGS_MAX_DEPTH - 1 is the last readable level. Each
// depth is tried on the parser alone and then through a store, including a save, because writing
// the map back must cope with what reading accepted.
TEST(ConfigStoreLoad, NestingThatReachesTheReadersLimitReadsAsUnreadable) {
  struct Case {
    std::size_t depth;
    bool readable;
  };
  // 100000 levels used to overflow the stack at the first save, so the program could never start.
  for (const auto& c : {Case{2, true}, Case{SETTINGS_MAX_DEPTH - 1, true}, Case{SETTINGS_MAX_DEPTH, false},
                        Case{10000, false}, Case{100000, false}}) {
    SCOPED_TRACE(c.depth);
    EXPECT_EQ(parse_settings(nested(c.depth)).has_value(), c.readable);
    TempDir dir;
    fs::path path = dir.path / "config.json";
    write_file(path, nested(c.depth));
    auto store = ConfigStore::load(path);
    EXPECT_EQ(store->get("a").has_value(), c.readable);
    ASSERT_TRUE(store->set("dictationKey", "F5"));
    if (!c.readable) {
      // The rejected nesting leaves no trace in the map, so the new key stands alone in the saved
      // file.
      EXPECT_EQ(read_file(path), "{\n  \"dictationKey\": \"F5\"\n}");
    }
  }
  // Deep inside a string is no nesting at all.
  EXPECT_TRUE(parse_settings("{\"a\": \"" + std::string(100000, '[') + "\"}").has_value());
}

TEST(ConfigStoreLoad, AFolderInPlaceOfTheFileReadsAsEmptySettings) {
  TempDir dir;
  fs::path path = dir.path / "config.json";
  fs::create_directory(path);
  write_file(path / "inside", "kept");
  std::shared_ptr<ConfigStore> store;
  // Declared outside the macro because the assignment happens inside it and the store is needed
  // afterwards.
  ASSERT_NO_THROW(store = ConfigStore::load(path));
  EXPECT_EQ(store->get("dictationKey"), std::nullopt);

  // The folder is moved aside like any unreadable file, so the program can save again.
  ASSERT_TRUE(store->set("dictationKey", "F5"));
  // The folder keeps its contents under the new name, so nothing the user had there is lost.
  EXPECT_EQ(read_file(dir.path / "config.json.corrupt" / "inside"), "kept");
  EXPECT_EQ(json::parse(read_file(path)), (json{{"dictationKey", "F5"}}));
}

TEST(ConfigStoreSave, AFileThatCouldNotBeReadIsMovedAsideBeforeTheFirstSave) {
  struct Case {
    const char* name;
    std::optional<std::string> bytes;  // none: no file
    // False for a missing or blank file, which holds nothing worth keeping, and for a readable
    // one, whose content lives on in the map.
    bool moved;
  };
  const std::vector<Case> cases = {
      {"array", std::string(R"([{"a": 1}])"), true},
      {"object followed by another character", std::string(R"({"vocabulary": []}x)"), true},
      {"byte-order mark", std::string("\xEF\xBB\xBF{\"dictationKey\": \"F9\"}"), true},
      {"invalid UTF-8", std::string("{\"a\": \"\xC3\x28\"}"), true},
      {"unterminated", std::string(R"({"dictationKey": "F9")"), true},
      {"nested too deep", nested(SETTINGS_MAX_DEPTH), true},
      {"missing", std::nullopt, false},
      {"empty", std::string(), false},
      {"only blanks", std::string(" \r\n\t"), false},
      {"readable", std::string(R"({"dictationKey": "F9"})"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    (void)logging::init(dir.path / "logs", "Mirelo");
    fs::path path = dir.path / "config.json";
    fs::path aside = dir.path / "config.json.corrupt";
    if (c.bytes) write_file(path, *c.bytes);
    // A copy from an earlier incident. It must be replaced when this case moves a file and must
    // survive when it does not, so its content tells the two outcomes apart.
    write_file(aside, "an older copy");
    auto store = ConfigStore::load(path);
    if (c.bytes) {
      EXPECT_EQ(read_file(path), *c.bytes);  // loading alone touches nothing
    }

    // This is the step that moves the file; the log is read only after it.
    ASSERT_TRUE(store->set("alwaysShowOverlay", false));
    EXPECT_EQ(json::parse(read_file(path))["alwaysShowOverlay"], false);
    const std::string log = read_file(dir.path / "logs" / "Mirelo.log");
    if (c.moved) {
      EXPECT_EQ(read_file(aside), *c.bytes);
      // The warning has to name both the settings path and the place its content went, so a user
      // can find the old file.
      EXPECT_NE(log.find("[mirelo_lib::config][WARN] [config] " + path.string()), std::string::npos) << log;
      EXPECT_NE(log.find(aside.string()), std::string::npos) << log;
    } else {
      EXPECT_EQ(read_file(aside), "an older copy");
      EXPECT_EQ(log.find("[config]"), std::string::npos) << log;
    }

    // Only the first save moves: the file it wrote is the program's own.
    ASSERT_TRUE(store->set("alwaysShowOverlay", true));
    if (c.moved) {
      // Moving again here would replace the user's original with the file the program had just
      // written.
      EXPECT_EQ(read_file(aside), *c.bytes);
    }
  }
}

TEST(ConfigStoreSave, AnUnreadableFileThatCannotBeMovedAsideIsNotOverwritten) {
  TempDir dir;
  // A name of 250 bytes: the temporary file's name still fits, the ".corrupt" name does not.
  fs::path path = dir.path / (std::string(245, 'c') + ".json");
  const std::string original = R"({"vocabulary": [}  )";
  write_file(path, original);
  auto store = ConfigStore::load(path);
  // Without a copy set aside, saving would destroy the only version of the user's data, so the
  // save fails and the change stays in memory.
  auto failed = store->set("a", 1);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), std::strerror(ENAMETOOLONG));
  EXPECT_EQ(read_file(path), original);
  EXPECT_EQ(store->get("a"), json(1));
}

TEST(ConfigStoreSave, WritesThePrettyLayoutInByteOrderWithoutTrailingNewline) {
  TempDir dir;
  // The subdirectory does not exist yet, so the first save also has to create it.
  fs::path path = dir.path / "com.mirelo.app" / "config.json";
  auto store = ConfigStore::load(path);
  // Keys are set out of order, here and inside the nested objects, so the sorted output cannot
  // come from insertion order.
  ASSERT_TRUE(store->set("vocabulary", json::array({{{"write", "Kubernetes"}, {"heard", {"cube", "kube"}}}})));
  ASSERT_TRUE(store->set("pillPosition", {{"y", -4}, {"x", 1200}}));
  ASSERT_TRUE(store->set("alwaysShowOverlay", false));
  ASSERT_TRUE(store->set("Zeta", json::object()));
  ASSERT_TRUE(store->set("empty", json::array()));
  ASSERT_TRUE(store->set("\xC3\xA9t\xC3\xA9", "caf\xC3\xA9"));
  ASSERT_TRUE(store->set("escapes", "quote\" backslash\\ tab\t nl\n bell\x07 slash/"));
  ASSERT_TRUE(store->set("last_update_check", 1735689600));

  // Capital letters sort before lower case, multi-byte UTF-8 after ASCII.
  const std::string expected =
      "{\n"
      "  \"Zeta\": {},\n"
      "  \"alwaysShowOverlay\": false,\n"
      "  \"empty\": [],\n"
      "  \"escapes\": \"quote\\\" backslash\\\\ tab\\t nl\\n bell\\u0007 slash/\",\n"
      "  \"last_update_check\": 1735689600,\n"
      "  \"pillPosition\": {\n"
      "    \"x\": 1200,\n"
      "    \"y\": -4\n"
      "  },\n"
      "  \"vocabulary\": [\n"
      "    {\n"
      "      \"heard\": [\n"
      "        \"cube\",\n"
      "        \"kube\"\n"
      "      ],\n"
      "      \"write\": \"Kubernetes\"\n"
      "    }\n"
      "  ],\n"
      "  \"\xC3\xA9t\xC3\xA9\": \"caf\xC3\xA9\"\n"
      "}";
  EXPECT_EQ(read_file(path), expected);
  EXPECT_FALSE(fs::exists(dir.path / "com.mirelo.app" / "config.json.tmp"));

  // What was written reads back as the same map.
  auto reloaded = ConfigStore::load(path);
  EXPECT_EQ(reloaded->get("pillPosition"), (json{{"x", 1200}, {"y", -4}}));
  EXPECT_EQ(reloaded->get("escapes"), store->get("escapes"));
}

// Null is a removal request only for the key being set. The null inside the unknown key's nested
// array is data and must come back unchanged.
TEST(ConfigStoreSave, NullRemovesTheKeyAndUnknownKeysSurvive) {
  TempDir dir;
  fs::path path = dir.path / "config.json";
  write_file(path, R"({"enhancerModel": "a/b", "fromANewerVersion": {"nested": [1, 2.5, null]}})");
  auto store = ConfigStore::load(path);

  ASSERT_TRUE(store->set("enhancerModel", nullptr));
  EXPECT_EQ(store->get("enhancerModel"), std::nullopt);
  ASSERT_TRUE(store->set("neverThere", nullptr));  // still saves
  ASSERT_TRUE(store->set("dictationKey", "F5"));
  // Setting the same value again must still report success.
  ASSERT_TRUE(store->set("dictationKey", "F5"));

  auto on_disk = json::parse(read_file(path));
  EXPECT_FALSE(on_disk.contains("enhancerModel"));
  EXPECT_FALSE(on_disk.contains("neverThere"));
  EXPECT_EQ(on_disk["fromANewerVersion"], json::parse(R"({"nested": [1, 2.5, null]})"));
  EXPECT_EQ(on_disk["dictationKey"], "F5");
}

// The new content goes to a temporary file first, so a failure at that stage leaves the old file
// complete.
TEST(ConfigStoreSave, FailedSaveKeepsTheValueInMemoryAndNeverTouchesTheFile) {
  TempDir dir;
  fs::path path = dir.path / "config.json";
  write_file(path, R"({"a": 1})");
  auto store = ConfigStore::load(path);

  // A directory where the temporary file should go makes creating it fail.
  fs::create_directory(dir.path / "config.json.tmp");
  auto failed = store->set("b", 2);
  ASSERT_FALSE(failed);
  // Opening a directory for writing fails with EISDIR, and the caller gets the plain system text
  // for it.
  EXPECT_EQ(failed.error(), std::strerror(EISDIR));
  EXPECT_EQ(store->get("b"), json(2));
  EXPECT_EQ(read_file(path), R"({"a": 1})");

  // The next successful save carries the earlier change as well.
  fs::remove(dir.path / "config.json.tmp");
  ASSERT_TRUE(store->set("c", 3));
  // b was set during the failed save, yet it is written with c because a save writes the whole map
  // and not just the latest change.
  EXPECT_EQ(json::parse(read_file(path)), (json{{"a", 1}, {"b", 2}, {"c", 3}}));
}

// A regular file sits where a parent directory is needed. Loading treats that path as having no
// settings, and the obstacle surfaces as ENOTDIR once a save tries to create the directories.
TEST(ConfigStoreSave, UncreatableDirectoryReportsTheSystemText) {
  TempDir dir;
  write_file(dir.path / "not-a-dir", "x");
  auto store = ConfigStore::load(dir.path / "not-a-dir" / "app" / "config.json");
  auto failed = store->set("dictationKey", "F5");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), std::strerror(ENOTDIR));
  EXPECT_EQ(store->get("dictationKey"), json("F5"));
}

// Eight threads set 20 distinct keys each, so a lost update or an older snapshot overwriting a
// newer one would leave fewer than 160 keys in the final file.
TEST(ConfigStoreSave, ConcurrentSetsAllReachTheFile) {
  TempDir dir;
  fs::path path = dir.path / "config.json";
  auto store = ConfigStore::load(path);
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&store, t] {
      for (int i = 0; i < 20; ++i) ASSERT_TRUE(store->set("k" + std::to_string(t) + "_" + std::to_string(i), i));
    });
  }
  // Destroying the jthreads joins them, so the file is read after the last save has finished.
  threads.clear();
  auto on_disk = json::parse(read_file(path));
  EXPECT_EQ(on_disk.size(), 160u);
  EXPECT_EQ(on_disk["k7_19"], 19);
}

}  // namespace
}  // namespace mirelo
