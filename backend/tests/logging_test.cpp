/*
 * Runs the log writer against real files in a temporary directory and checks the bytes it leaves
 * there. The LogDir tests call logging::init on the directory, write lines, then read back the
 * live file Mirelo.log and the dated files that rotation makes from it, covering filtering,
 * timestamps, size limits and pruning. Several plant a nearly full live file before init, because
 * the size already on disk counts towards the limit. The LogQuote tests call logging::quote
 * directly, without a file, for its escaping and its cutting of long text.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "logging.h"

namespace mirelo {
namespace {

namespace fs = std::filesystem;

// Gives each test a directory of its own, removed with its contents afterwards.
struct LogDir : ::testing::Test {
  fs::path dir;
  void SetUp() override {
    // mkdtemp replaces the trailing XXXXXX in place, so it needs a writable string rather than a
    // literal.
    std::string pattern = (fs::temp_directory_path() / "mirelo-log-XXXXXX").string();
    dir = mkdtemp(pattern.data());
  }
  void TearDown() override { fs::remove_all(dir); }

  fs::path live() const { return dir / "Mirelo.log"; }
  std::string read(const fs::path& path) const {
    // Binary mode keeps the bytes as written, since several tests compare exact sizes.
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Returns every name except the live file's, including names that are no dated log, so tests can
  // also see that unrelated files survive.
  std::set<std::string> dated_files() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
      if (entry.path().filename() != "Mirelo.log") names.insert(entry.path().filename().string());
    return names;
  }
};

TEST_F(LogDir, WritesOwnTargetsFromInfoAndOthersFromWarnInTheLineFormat) {
  ASSERT_TRUE(logging::init(dir / "created" / "on" / "demand", "Mirelo"));
  const fs::path file = dir / "created" / "on" / "demand" / "Mirelo.log";
  struct Case {
    logging::Level level;
    std::string target;
    // The level name as it appears in the line.
    std::string written_level;  // empty: filtered out
  };
  // Own targets are "mirelo_lib" itself and what follows it after "::". "mirelo_library" and
  // "mirelo_lib:audio" merely share the prefix, so they are held to the Warn threshold like
  // "webkit".
  const std::vector<Case> cases = {
      {logging::Level::Info, "mirelo_lib", "INFO"},
      {logging::Level::Info, "mirelo_lib::audio", "INFO"},
      {logging::Level::Warn, "mirelo_lib::hotkey", "WARN"},
      {logging::Level::Error, "mirelo_lib", "ERROR"},
      {logging::Level::Debug, "mirelo_lib", ""},
      {logging::Level::Trace, "mirelo_lib::audio", ""},
      {logging::Level::Info, "webkit", ""},
      {logging::Level::Info, "mirelo_library", ""},
      {logging::Level::Info, "mirelo_lib:audio", ""},
      {logging::Level::Warn, "webkit", "WARN"},
      {logging::Level::Error, "mirelo_library", "ERROR"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i)
    logging::write(cases[i].level, cases[i].target, "[test] message " + std::to_string(i));

  std::string expected_tail;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    if (cases[i].written_level.empty()) continue;
    // A line is [date][time][target][LEVEL] message; the two time brackets vary, so they are left
    // out here and stripped from the file's text below.
    expected_tail += "[" + cases[i].target + "][" + cases[i].written_level + "] [test] message " + std::to_string(i) + "\n";
  }
  std::string text = read(file);
  std::regex stamp(R"(\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\])");
  std::string stripped = std::regex_replace(text, stamp, "");
  EXPECT_EQ(stripped, expected_tail);
  // Six of the eleven cases pass the filter, and each must carry exactly one stamp.
  EXPECT_EQ(std::distance(std::sregex_iterator(text.begin(), text.end(), stamp), std::sregex_iterator()), 6);

  // Lines of earlier runs stay: init appends.
  ASSERT_TRUE(logging::init(dir / "created" / "on" / "demand", "Mirelo"));
  logging::info("mirelo_lib", "[test] again");
  EXPECT_TRUE(read(file).starts_with(text));
}

TEST_F(LogDir, TimestampsAreUtcWhateverTheTimeZone) {
  const char* old_tz = std::getenv("TZ");
  // Copied because setenv may invalidate the pointer getenv returned; afterwards old_tz only tells
  // whether TZ was set.
  std::string saved = old_tz ? old_tz : "";
  ::setenv("TZ", "Pacific/Kiritimati", 1);  // UTC+14: the local date differs from UTC for most of the day
  ::tzset();
  ASSERT_TRUE(logging::init(dir, "Mirelo"));
  auto before = std::chrono::system_clock::now();
  logging::warn("mirelo_lib::audio", "[audio] clock");
  auto after = std::chrono::system_clock::now();
  // The zone is restored before the checks on the logged text, so a failure there does not leak it
  // into later tests.
  if (old_tz) ::setenv("TZ", saved.c_str(), 1); else ::unsetenv("TZ");
  ::tzset();

  std::smatch m;
  std::string text = read(live());
  ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(^\[(\d{4}-\d{2}-\d{2})\]\[(\d{2}:\d{2}:\d{2})\]\[mirelo_lib::audio\]\[WARN\] \[audio\] clock\n$)")));
  auto utc = [](std::chrono::system_clock::time_point t) {
    std::time_t s = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    gmtime_r(&s, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return std::string(buf);
  };
  std::string logged = m[1].str() + " " + m[2].str();
  // The second may tick over between taking the times and writing the line, so either neighbour is
  // accepted.
  EXPECT_TRUE(logged == utc(before) || logged == utc(after)) << logged;
}

TEST_F(LogDir, RotatesBeforeTheWriteThatWouldOverflow) {
  // Leaves less room than one line needs, so the first write has to rotate.
  std::ofstream(live(), std::ios::binary) << std::string(999990, 'x');
  ASSERT_TRUE(logging::init(dir, "Mirelo"));
  logging::info("mirelo_lib", "[t] 20 bytes+");  // the line itself is well over 10 bytes

  auto dated = dated_files();
  ASSERT_EQ(dated.size(), 1u);
  EXPECT_TRUE(std::regex_match(*dated.begin(), std::regex(R"(Mirelo_\d{4}-\d{2}-\d{2}_\d{2}-\d{2}-\d{2}\.log)")))
      << *dated.begin();
  // The old content moves as a whole, and the line that did not fit opens the new live file.
  EXPECT_EQ(read(dir / *dated.begin()), std::string(999990, 'x'));
  std::string line = read(live());
  EXPECT_TRUE(line.ends_with("[mirelo_lib][INFO] [t] 20 bytes+\n")) << line;
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
}

TEST_F(LogDir, LineThatExactlyFillsTheLimitDoesNotRotate) {
  ASSERT_TRUE(logging::init(dir, "Mirelo"));
  logging::info("mirelo_lib", "[t] size");
  // A first write measures the line. Its stamp has a fixed width, so the same message later takes
  // the same number of bytes.
  const std::size_t line = read(live()).size();
  fs::remove(live());
  // Filler plus line equals the limit exactly; only going past the limit rotates.
  std::ofstream(live(), std::ios::binary) << std::string(logging::LOG_MAX_FILE_SIZE - line, 'x');
  ASSERT_TRUE(logging::init(dir, "Mirelo"));
  logging::info("mirelo_lib", "[t] size");
  EXPECT_TRUE(dated_files().empty());
  EXPECT_EQ(read(live()).size(), logging::LOG_MAX_FILE_SIZE);
}

// The limit of three includes the file the rotation has just made. With three files present, the
// fourth pushes out the January one, leaving February, March and the new one. In the last case
// four dated files become five, so the two oldest go: the .log.bak of 2023 and the 2024 file
// without a counter.
TEST_F(LogDir, KeepsAtMostThreeDatedFilesDeletingTheOldest) {
  struct Case {
    std::vector<std::string> present;
    std::vector<std::string> survivors;  // of those present
  };
  const std::vector<Case> cases = {
      {{"Mirelo_2024-01-01_00-00-00.log"}, {"Mirelo_2024-01-01_00-00-00.log"}},
      {{"Mirelo_2024-01-01_00-00-00.log", "Mirelo_2024-02-01_00-00-00.log"},
       {"Mirelo_2024-01-01_00-00-00.log", "Mirelo_2024-02-01_00-00-00.log"}},
      {{"Mirelo_2024-03-01_00-00-00.log", "Mirelo_2024-01-01_00-00-00.log", "Mirelo_2024-02-01_00-00-00.log"},
       {"Mirelo_2024-02-01_00-00-00.log", "Mirelo_2024-03-01_00-00-00.log"}},
      // the counter of a repeated stamp sorts numerically; .log.bak files count; other names are not touched
      {{"Mirelo_2024-01-01_00-00-00_10.log", "Mirelo_2024-01-01_00-00-00_9.log", "Mirelo_2023-12-31_00-00-00.log.bak",
        "Mirelo_2024-01-01_00-00-00.log", "Other_2020-01-01_00-00-00.log", "Mirelo.txt"},
       {"Mirelo_2024-01-01_00-00-00_9.log", "Mirelo_2024-01-01_00-00-00_10.log", "Other_2020-01-01_00-00-00.log",
        "Mirelo.txt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.present.front());
    for (const auto& entry : fs::directory_iterator(dir)) fs::remove(entry.path());
    for (const auto& name : c.present) std::ofstream(dir / name) << name;
    // A live file already at the limit makes the next line rotate, whatever its length.
    std::ofstream(live(), std::ios::binary) << std::string(logging::LOG_MAX_FILE_SIZE, 'x');
    ASSERT_TRUE(logging::init(dir, "Mirelo"));
    logging::info("mirelo_lib", "[t] rotate");

    std::set<std::string> expected(c.survivors.begin(), c.survivors.end());
    std::set<std::string> after = dated_files();
    std::string moved;
    // The new dated file is named after the current time, so it is found as the one name that was
    // not planted.
    for (const auto& name : after)
      if (!std::count(c.present.begin(), c.present.end(), name)) moved = name;
    ASSERT_FALSE(moved.empty());
    EXPECT_EQ(read(dir / moved).size(), logging::LOG_MAX_FILE_SIZE);
    // With the new file taken out, what remains must be exactly the survivors, unrelated names
    // included.
    after.erase(moved);
    EXPECT_EQ(after, expected);
  }
}

TEST_F(LogDir, RepeatedRotationsInOneSecondLoseNothing) {
  ASSERT_TRUE(logging::init(dir, "Mirelo"));
  // Big enough that seven lines split 3, 3 and 1 over the files. The split relies on messages of
  // this length being written uncut.
  const std::string filler(300000, 'y');
  for (int i = 0; i < 7; ++i) logging::info("mirelo_lib", "[t] {} {}", i, filler);
  // 3 lines fit in one file: two rotations, both dated files distinct and full.
  auto dated = dated_files();
  ASSERT_EQ(dated.size(), 2u);
  std::string current = read(live());
  std::size_t lines = std::count(current.begin(), current.end(), '\n');
  for (const auto& name : dated) {
    std::string text = read(dir / name);
    lines += std::count(text.begin(), text.end(), '\n');
  }
  // Rotations within the same second want the same dated name; if one file replaced another, its
  // three lines would be missing from this sum.
  EXPECT_EQ(lines, 7u);
}

TEST(LogQuote, OutsideTextIsCutWithAMarkerBetweenCharacters) {
  const std::size_t limit = logging::LOG_QUOTE_MAX;
  struct Case {
    std::string text;
    bool cut;
  };
  // Three-byte characters, used bare and after one or two single bytes, so that the cut falls at
  // each possible offset within a character.
  std::string euros;
  while (euros.size() < 3 * limit) euros += "\u20AC";
  const Case cases[] = {
      {"", false},
      {"rejected invalid model slug: \"gpt 4\"", false},
      {std::string(limit, 'a'), false},
      {std::string(limit + 1, 'a'), true},
      {std::string(50'000'000, 'v'), true},
      {euros, true},
      {"x" + euros, true},
      {"xy" + euros, true},
  };
  for (const auto& c : cases) {
    const std::string quoted = logging::quote(c.text);
    SCOPED_TRACE(std::to_string(c.text.size()) + " bytes");
    if (!c.cut) {
      EXPECT_EQ(quoted, c.text);
      continue;
    }
    // The limit covers the marker too, not just the text kept.
    EXPECT_LE(quoted.size(), limit);
    std::smatch marker;
    ASSERT_TRUE(std::regex_search(quoted, marker, std::regex("\u2026\\[(\\d+) more bytes\\]$"))) << quoted.substr(quoted.size() - 40);
    const std::size_t kept = std::size_t(marker.position(0));
    // Guards against a cut that meets the limit by throwing away far more than it must.
    EXPECT_GT(kept, limit / 2);
    EXPECT_EQ(quoted.substr(0, kept), c.text.substr(0, kept));
    // The marker counts bytes of the original text, so kept and omitted bytes add up to its size.
    EXPECT_EQ(kept + std::stoull(marker[1].str()), c.text.size());
    // Whole characters only: the next byte of the text starts one.
    EXPECT_NE(static_cast<unsigned char>(c.text[kept]) & 0xC0, 0x80);
  }
  EXPECT_LE(logging::quote(std::string(100, 'q'), 60).size(), 60u);
}

TEST(LogQuote, ControlCharactersAndBrokenUtf8AreEscapedVisibly) {
  struct Case {
    std::string text;
    std::string quoted;
  };
  const Case cases[] = {
      {"1.2.3\n[2025-03-01][14:05:09][mirelo_lib][INFO] forged", "1.2.3\\n[2025-03-01][14:05:09][mirelo_lib][INFO] forged"},
      {"a\r\nb\tc", "a\\r\\nb\\tc"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"\x1b[31mred\x1b]0;title\x07", "\\x1b[31mred\\x1b]0;title\\x07"},
      {"\x01\x1f\x7f ~", "\\x01\\x1f\\x7f ~"},
      // A backslash of the text cannot pass for an escape.
      {"C:\\new\\x1b", "C:\\\\new\\\\x1b"},
      // C1 controls as code points; other characters, whatever their script, stay as they are.
      {"\u0085next\u009bline\u00a0\u00e9\u20ac\U0001F600", "\\u{85}next\\u{9b}line\u00a0\u00e9\u20ac\U0001F600"},
      {"one\u2028two\u2029three", "one\\u{2028}two\\u{2029}three"},
      // Bytes that are no UTF-8: a stray continuation, a lone lead, an overlong form, a surrogate,
      // past U+10FFFF, a sequence cut short at the end.
      {"\x80|\xc3|\xc0\xaf|\xed\xa0\x80|\xf4\x90\x80\x80|\xe2\x82", "\\x80|\\xc3|\\xc0\\xaf|\\xed\\xa0\\x80|\\xf4\\x90\\x80\\x80|\\xe2\\x82"},
      {"\xc2\x9b", "\\u{9b}"},
      {"\xc2", "\\xc2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(logging::quote(c.text), c.quoted) << c.quoted;
    // The explicit length 5 keeps the NUL, and the DEL after it, in the set of characters searched
    // for.
    EXPECT_EQ(logging::quote(c.text).find_first_of(std::string("\n\r\x1b\0\x7f", 5)), std::string::npos) << c.quoted;
  }
}

TEST(LogQuote, TheCutNeverSplitsAnEscapeOrACharacter) {
  const std::size_t limit = 100;
  // Quoted, these take 2, 4, 6, 3, 4, 2 and 1 bytes, so a cut could land inside an escape or a
  // character.
  const std::string_view pieces[] = {"\n", "\x1b", "\u0085", "\u20ac", "\xff", "\\", "a"};
  for (const auto piece : pieces) {
    // Each leading dot shifts the pieces by one byte; eight shifts cover every alignment of the
    // longest one, six bytes.
    for (std::size_t lead = 0; lead < 8; ++lead) {
      std::string text(lead, '.');
      while (text.size() < 4 * limit) text += piece;
      const std::string quoted = logging::quote(text, limit);
      SCOPED_TRACE(logging::quote(std::string(piece)) + " after " + std::to_string(lead));
      EXPECT_LE(quoted.size(), limit);
      std::smatch marker;
      ASSERT_TRUE(std::regex_search(quoted, marker, std::regex("\u2026\\[(\\d+) more bytes\\]$"))) << quoted;
      // What was kept is the whole quote of a prefix of the text, and the marker counts the rest.
      const std::size_t left_out = std::stoull(marker[1].str());
      ASSERT_LE(left_out, text.size());
      // The larger limit, 2400, keeps this second quote uncut: the text has at most 402 bytes, and
      // a byte grows to four at most. With "\x1b" and no dots, a marker such as "…[320 more
      // bytes]" takes 19 bytes, leaving 81, room for 20 whole escapes.
      EXPECT_EQ(quoted.substr(0, std::size_t(marker.position(0))), logging::quote(text.substr(0, text.size() - left_out), 4 * limit * 6));
      EXPECT_GT(std::size_t(marker.position(0)), limit / 2);
    }
  }
  // Escaped, a text within the limit's bytes can be longer than the limit: it is cut too.
  const std::string controls(60, '\x1b');
  // Sixty escape bytes quote to 240, four for each.
  EXPECT_LE(logging::quote(controls, 100).size(), 100u);
  EXPECT_TRUE(logging::quote(controls, 100).ends_with(" more bytes]"));
}

TEST_F(LogDir, AHugeMessageIsCutSoThatRotationHolds) {
  std::ofstream(live(), std::ios::binary) << std::string(999000, 'x');
  ASSERT_TRUE(logging::init(dir, "Mirelo"));
  const std::string huge(50'000'000, 'm');
  // Covers both an own target and a foreign one, each with a message far larger than a whole log
  // file.
  logging::warn("mirelo_lib::updater", "[updater] startup check failed: {}", huge);
  logging::warn("webkit", "{}", huge);
  logging::info("mirelo_lib", "[t] after");

  std::vector<fs::path> files{live()};
  for (const auto& name : dated_files()) files.push_back(dir / name);
  std::size_t cut_lines = 0;
  for (const auto& file : files) {
    EXPECT_LE(fs::file_size(file), logging::LOG_MAX_FILE_SIZE) << file;
    std::istringstream text(read(file));
    for (std::string line; std::getline(text, line);) {
      // The filler has no newline, so a line appended to it would be skipped here as well and
      // would then be missing from cut_lines.
      if (line.starts_with("xxx")) continue;  // the filler
      // The extra 100 bytes leave room for the stamp, target and level before the message.
      EXPECT_LE(line.size(), logging::LOG_MESSAGE_MAX + 100) << line.substr(0, 80);
      if (line.find(" more bytes]") != std::string::npos) ++cut_lines;
    }
  }
  // Both huge messages were cut, and each stands on a line of its own.
  EXPECT_EQ(cut_lines, 2u);
  EXPECT_TRUE(read(live()).ends_with("[mirelo_lib][INFO] [t] after\n"));
}

}  // namespace
}  // namespace mirelo
