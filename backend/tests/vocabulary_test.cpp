/*
 * Checks how a list of spoken spellings and their written replacements is read, validated, stored
 * and applied to text. The early tests call the pure functions directly; the fixture then drives
 * the same steps through the commands, from a JSON argument through reader and validation into a
 * ConfigStore and back out. Other tests start from a store or a config.json that already holds a
 * value, since a stored list may break rules the command would have enforced. The two paths treat
 * bad data differently: a command argument is refused with an exact message, while an unreadable
 * stored list counts as empty.
 */
#include <filesystem>
#include <optional>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app.h"
#include "commands.h"
#include "config.h"
#include "platform/fake/fake_shell.h"
#include "speech_fixture.h"
#include "vocabulary.h"

namespace mirelo {
namespace {

using Entries = std::vector<VocabularyEntry>;

/// The `entries` reader on a value that came without its text (nothing counts as repeated).
std::expected<std::any, std::string> read_entries(const nlohmann::json& value) {
  const json_reply::Place place{nullptr, &value, nlohmann::json::json_pointer()};
  return read_vocabulary_arg(&place);
}

// A run of white space becomes one ASCII space and the ends are trimmed, so text made of nothing
// but white space becomes empty. Validation relies on that to recognise blank spellings and blank
// write texts.
TEST(NormalizeWhitespace, CollapsesEveryUnicodeWhiteSpaceRun) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"   \t\n", ""},
      {"  cube   cuttle ", "cube cuttle"},
      {"a\u00A0b\u2003c\u3000d\u0085e\u2028f\u202Fg\u205Fh\u1680i", "a b c d e f g h i"},
      {"\u200Bzero-width", "\u200Bzero-width"},  // U+200B is not White_Space
      {"caf\u00E9  au\r\nlait", "caf\u00E9 au lait"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_whitespace(c.in), c.out) << c.in;
}

// Normalising and dropping come before the limits. The second entry has 20 spellings, twice the
// allowed 10, yet gives no error because its blank write text removes it first. The first entry
// loses its empty spelling and survives on the other one.
TEST(ValidateVocabulary, NormalisesDropsAndKeepsOrder) {
  auto valid = validate_vocabulary({
      {{"  cube   cuttle ", ""}, " kubectl "},
      {std::vector<std::string>(20, "x"), "   "},  // blank write text: dropped before any limit
      {{" ", "\t"}, "Nobody"},                     // no spelling left: dropped
      {{"b", "a", "b"}, "dup"},                    // duplicates stay, order stays
  });
  ASSERT_TRUE(valid.has_value()) << valid.error();
  EXPECT_EQ(*valid, (Entries{{{"cube cuttle"}, "kubectl"}, {{"b", "a", "b"}, "dup"}}));
}

TEST(ValidateVocabulary, LimitsAndTheirMessages) {
  std::vector<std::string> eleven;
  for (int i = 0; i < 11; ++i) eleven.push_back("k" + std::to_string(i));
  // Messages about overlong text quote its first 20 characters followed by an ellipsis, so an
  // 81-character spelling appears as 20 letters and U+2026.
  const std::string a20(20, 'a');
  Entries two_hundred(200, VocabularyEntry{{"x"}, "y"});
  Entries two_hundred_one(201, VocabularyEntry{{"x"}, "y"});
  Entries with_blank = two_hundred;
  // This makes 201 raw entries. The one with the blank write text is dropped before the count,
  // which leaves 200 and keeps the list acceptable.
  with_blank.insert(with_blank.begin() + 7, VocabularyEntry{{"x"}, " "});

  struct Case {
    const char* name;
    Entries entries;
    std::string error;  // empty: accepted
  };
  // Lengths count characters, not bytes: 80 times U+00E9 is 160 bytes in UTF-8 and still passes.
  // They are also taken after normalising: 40 + 6 + 39 = 85 raw characters shrink to 40 + 1 + 39 =
  // 80. Within an entry the spellings are checked in order and before the write text, so of 81
  // b's, 90 c's and 99 d's it is the b's that get reported.
  const std::vector<Case> cases = {
      {"eleven spellings", {{eleven, "K8s"}}, "\"K8s\" has more than 10 spellings"},
      {"ten spellings", {{std::vector<std::string>(eleven.begin(), eleven.begin() + 10), "K8s"}}, ""},
      {"81-char spelling", {{{std::string(81, 'a')}, "x"}}, "\"" + a20 + "\u2026\" is longer than 80 characters"},
      {"80 chars each", {{{std::string(80, 'a')}, std::string(80, 'b')}}, ""},
      {"80 multibyte chars", {{{[] { std::string s; for (int i = 0; i < 80; ++i) s += "\u00E9"; return s; }()}, "x"}}, ""},
      {"first long spelling reported", {{{"ok", std::string(81, 'b'), std::string(90, 'c')}, std::string(99, 'd')}},
       "\"" + std::string(20, 'b') + "\u2026\" is longer than 80 characters"},
      {"long write text", {{{"ok"}, std::string(81, 'w')}}, "\"" + std::string(20, 'w') + "\u2026\" is longer than 80 characters"},
      {"too long after normalising only", {{{std::string(40, 'a') + "      " + std::string(39, 'a')}, "x"}}, ""},
      {"200 entries", two_hundred, ""},
      {"201 entries", two_hundred_one, "vocabulary is limited to 200 entries"},
      {"201 with one blank write", with_blank, ""},
      {"first error wins", {{eleven, "first"}, {{std::string(81, 'a')}, "second"}}, "\"first\" has more than 10 spellings"},
  };
  for (const auto& c : cases) {
    auto result = validate_vocabulary(c.entries);
    if (c.error.empty()) {
      // The streamed part is evaluated only when the expectation fails, so error() is not called
      // on a result that holds a value.
      EXPECT_TRUE(result.has_value()) << c.name << ": " << result.error();
    } else {
      // This has to be an ASSERT: the next line calls error(), which is undefined on an expected
      // that holds a value.
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error(), c.error) << c.name;
    }
  }
}

// Matching ignores case, and a match may not cut a word: where the spelling begins or ends with a
// letter or digit, the neighbouring character in the text must not be one. Replaced text is not
// searched again, so "a" turning into "a a" ends there.
TEST(ApplyVocabulary, ReplacementRules) {
  struct Case {
    const char* name;
    Entries entries;
    std::string in, out;
  };
  // In "ababa" the match at 0 is followed by "b" and the one at 2 is preceded by "b", so both fail
  // the word rule, while the hyphen in "aba-aba" lets both through. "++" has no alphanumeric edge
  // and may therefore match between "c" and "x". Case is folded one character at a time: U+0130
  // does not match the two-character spelling "i" plus U+0307, and a capital sigma at the end of a
  // word still matches the ordinary small sigma.
  const std::vector<Case> cases = {
      {"phrase", {{{"cube cuttle"}, "kubectl"}}, "Run cube cuttle now", "Run kubectl now"},
      {"any case", {{{"cube cuttle"}, "kubectl"}}, "Run Cube Cuttle now", "Run kubectl now"},
      {"inside a word", {{{"ai"}, "AI"}}, "said", "said"},
      {"before punctuation", {{{"ai"}, "AI"}}, "ai.", "AI."},
      {"digit boundary", {{{"k8"}, "K8"}}, "k8s k8 9k8", "k8s K8 9k8"},
      {"longest first", {{{"new"}, "New"}, {{"new york"}, "New York"}}, "new york and new", "New York and New"},
      {"equal length: earlier entry", {{{"abc"}, "first"}, {{"ABC"}, "second"}}, "abc", "first"},
      {"no rescanning", {{{"a"}, "a a"}}, "a", "a a"},
      {"non-alphanumeric edges impose nothing", {{{"++"}, "plus"}}, "c++x", "cplusx"},
      {"unreplaced text keeps its case", {{{"zz"}, "y"}}, "Hello ZZ World", "Hello y World"},
      {"dotted capital I maps to two characters", {{{"i\u0307"}, "X"}}, "\u0130", "\u0130"},
      {"dotted capital I matches itself", {{{"\u0130stanbul"}, "Istanbul"}}, "\u0130STANBUL", "Istanbul"},
      {"greek sigma has no context", {{{"\u03C3\u03BF\u03C3"}, "sos"}}, "\u03A3\u039F\u03A3", "sos"},
      {"non-latin word edges", {{{"\u043C\u0438\u0440"}, "mir"}}, "\u043C\u0438\u0440\u043E\u043C \u041C\u0418\u0420!", "\u043C\u0438\u0440\u043E\u043C mir!"},
      {"no pattern", {}, "  text stays  ", "  text stays  "},
      {"empty spelling gives no pattern", {{{""}, "X"}}, "abc", "abc"},
      {"non-overlapping left to right", {{{"aba"}, "X"}}, "ababa", "ababa"},
      {"adjacent matches across non-alnum", {{{"aba"}, "X"}}, "aba-aba", "X-X"},
  };
  for (const auto& c : cases) EXPECT_EQ(apply_vocabulary(c.in, c.entries), c.out) << c.name;
}

// Members are built in declaration order and destroyed in reverse. The app receives a pointer to
// the shell, so the shell must stay declared before it, and the directory comes first so that it
// exists before the store is given a path inside it.
class VocabularyCommands : public ::testing::Test {
 protected:
  VocabularyCommands() : app(platform::Platform{.shell = &shell}) {
    // A directory of its own: the tests of this suite run side by side, each saving its settings.
    config = std::make_shared<ConfigStore>(dir.path() / "config.json");
    app.manage(config);
  }
  // Runs the argument reader and then the command body, without going through dispatch_command. A
  // reader error therefore arrives as the bare text, without the "invalid args" prefix that the
  // dispatch test below expects.
  Answer set(const nlohmann::json& entries) {
    auto read = read_entries(entries);
    if (!read) return Rejection{read.error()};
    cmd::Args args({*read}, nullptr);
    return cmd::set_vocabulary(app, args);
  }
  // std::get throws if the command answers with anything but ordered JSON, so a rejection fails
  // the calling test instead of passing as a list.
  nlohmann::json get() { return std::get<nlohmann::ordered_json>(cmd::get_vocabulary(app, cmd::Args({}, nullptr))); }

  testing_support::TempDir dir{"vocab"};
  fake::FakeShell shell;
  App app;
  std::shared_ptr<ConfigStore> config;
};

// Both accepted entry forms go in, an object with its members in either order and a pair of
// spellings and write text, and both are stored as objects. A list that normalises to nothing
// removes the key rather than storing an empty array, while the get command still answers with an
// empty array.
TEST_F(VocabularyCommands, StoresNormalFormAndRemovesTheKeyForAnEmptyList) {
  auto answer = set(nlohmann::json::parse(R"([{"write":" kubectl ","heard":["  cube   cuttle ",""]}, [["ai"],"AI"]])"));
  ASSERT_EQ(answer, Answer(nlohmann::json(nullptr)));
  const auto expected = nlohmann::json::parse(R"([{"heard":["cube cuttle"],"write":"kubectl"},{"heard":["ai"],"write":"AI"}])");
  EXPECT_EQ(config->get("vocabulary"), expected);
  EXPECT_EQ(get(), expected);
  // Offset 2 is the first place a member name can stand, directly after the opening "[{".
  EXPECT_EQ(get().dump().find("\"heard\""), 2u);  // "heard" is written first

  ASSERT_EQ(set(nlohmann::json::parse(R"([{"heard":[" "],"write":"x"}])")), Answer(nlohmann::json(nullptr)));
  EXPECT_FALSE(config->get("vocabulary").has_value());
  EXPECT_EQ(get(), nlohmann::json::array());
}

// The eleven spellings are all the same "x", so this also shows that duplicates count towards the
// limit of 10. The list stored beforehand must come back unchanged, which means validation has to
// finish before anything is written.
TEST_F(VocabularyCommands, ValidationErrorRejectsAndKeepsTheStoredList) {
  ASSERT_EQ(set(nlohmann::json::parse(R"([{"heard":["a"],"write":"b"}])")), Answer(nlohmann::json(nullptr)));
  auto answer = set(nlohmann::json::parse(R"([{"heard":["x","x","x","x","x","x","x","x","x","x","x"],"write":"K8s"}])"));
  EXPECT_EQ(answer, Answer(Rejection{"\"K8s\" has more than 10 spellings"}));
  EXPECT_EQ(get(), nlohmann::json::parse(R"([{"heard":["a"],"write":"b"}])"));
}

// The page's call as the shell reads it: the body's text, with the members it gave twice.
TEST_F(VocabularyCommands, SetVocabularyRefusesAnEntryThatGivesAMemberTwice) {
  const std::string refused = "invalid args `entries` for command `set_vocabulary`: ";
  const Entries before = {{{"p"}, "q"}};
  const Answer stored = nlohmann::json(nullptr);
  struct Case {
    const char* name;
    std::string body;
    Answer answer;
    Entries after;
  };
  // A repeat matters when it concerns "heard" or "write" directly inside an entry of the list that
  // is used. Unknown members are skipped together with whatever they contain. When "entries"
  // itself is given twice the last list counts, and repeats noted in the earlier one must not be
  // charged to it.
  const std::vector<Case> cases = {
      {"heard twice", R"({"entries":[{"heard":["a"],"heard":["b"],"write":"c"}]})",
       Rejection{refused + "duplicate field `heard`"}, before},
      {"write twice", R"({"entries":[{"write":"c","heard":["a"],"write":"c"}]})",
       Rejection{refused + "duplicate field `write`"}, before},
      {"the second entry", R"({"entries":[[["a"],"c"],{"heard":["x"],"write":"y","heard":["x"]}]})",
       Rejection{refused + "duplicate field `heard`"}, before},
      {"an unknown member twice is skipped", R"({"entries":[{"heard":["a"],"n":1,"n":2,"write":"c"}]})", stored,
       {{{"a"}, "c"}}},
      {"inside an unknown member", R"({"entries":[{"heard":["a"],"write":"c","n":{"write":1,"write":2}}]})", stored,
       {{{"a"}, "c"}}},
      {"the key twice: the last list, without the earlier one's repeats",
       R"({"entries":[{"heard":["a"],"heard":["b"],"write":"c"}],"entries":[{"heard":["a"],"write":"c"}]})", stored,
       {{{"a"}, "c"}}},
      {"the key twice: the last list repeats",
       R"({"entries":[{"heard":["a"],"write":"c"}],"entries":[{"heard":["a"],"write":"c","write":"d"}]})",
       Rejection{refused + "duplicate field `write`"}, before},
      {"an unused argument's repeats", R"({"other":[{"heard":1,"heard":2}],"entries":[{"heard":["a"],"write":"c"}]})",
       stored, {{{"a"}, "c"}}},
  };
  for (const auto& c : cases) {
    // Puts the same known list back before each case, so that a refused call can be told from one
    // that stored something, and no case depends on the one before.
    ASSERT_TRUE(config->set(VOCABULARY_KEY, vocabulary_json(before)));
    auto body = json_reply::parse(c.body);
    ASSERT_TRUE(body) << c.name << ": " << body.error();
    std::optional<Answer> answer;
    // The parsed JSON cannot show that a member was given twice, so the repeats travel beside it
    // in the call. The answer is checked right after this returns, so the command has to reply
    // before dispatch_command comes back.
    ASSERT_TRUE(dispatch_command(app, Call{"set_vocabulary", body->json(), [&](Answer a) { answer = std::move(a); },
                                           body->repeated_members()}));
    EXPECT_EQ(answer, std::optional<Answer>(c.answer)) << c.name;
    EXPECT_EQ(read_vocabulary(*config), c.after) << c.name;
  }
}

// One bad entry discards the whole list: in the third value a good entry stands beside the number
// 5 and is lost with it. The values are handed to the store's constructor, so the path needs no
// file behind it.
TEST(ReadVocabulary, AnyStoredDefectReadsAsEmpty) {
  const std::vector<std::string> stored = {
      R"({"heard":["a"],"write":"b"})",
      R"("text")",
      R"([{"heard":["a"],"write":"b"}, 5])",
      R"([{"heard":["a"]}])",
      R"([{"heard":["a", 1],"write":"b"}])",
      R"([[["a"],"b","extra"]])",
  };
  for (const auto& text : stored) {
    ConfigStore config("/nonexistent/config.json", {{"vocabulary", nlohmann::json::parse(text)}});
    EXPECT_TRUE(read_vocabulary(config).empty()) << text;
  }
  // One entry over the limit of 200 makes the stored list read as empty; it is not cut down to the
  // first 200.
  Entries over(201, VocabularyEntry{{"x"}, "y"});
  ConfigStore too_many("/nonexistent/config.json", {{"vocabulary", vocabulary_json(over)}});
  EXPECT_TRUE(read_vocabulary(too_many).empty());

  // Blanks, unknown members and entries without spellings are not defects. The reader normalises
  // the first entry, ignores its "note" and drops the second, just as validation does for a new
  // list.
  ConfigStore hand_edited("/nonexistent/config.json",
                          {{"vocabulary", nlohmann::json::parse(R"([{"heard":[" a  b "],"write":" c ","note":1}, {"heard":[],"write":"z"}])")}});
  EXPECT_EQ(read_vocabulary(hand_edited), (Entries{{{"a b"}, "c"}}));
}

// config.json as the user may have edited it: the settings keep the last of a repeated key, but a
// member given twice inside a stored entry makes the entry, and so the whole list, unreadable.
TEST(ReadVocabulary, AMemberGivenTwiceInTheSettingsFileMakesTheListEmpty) {
  struct Case {
    const char* name;
    std::string file;
    Entries read;
  };
  // Even a repeat with the same value spoils the list, so the decision rests on the repetition and
  // not on a conflict between values. Repeats under another key, inside an unknown member or in an
  // overridden earlier list have no effect.
  const std::vector<Case> cases = {
      {"heard twice", R"({"vocabulary": [{"heard": ["a"], "heard": ["b"], "write": "c"}]})", {}},
      {"write twice", R"({"vocabulary": [{"heard": ["a"], "write": "c", "write": "d"}]})", {}},
      {"same value twice", R"({"vocabulary": [{"heard": ["a"], "write": "c", "write": "c"}]})", {}},
      {"the second entry", R"({"vocabulary": [{"heard": ["a"], "write": "c"}, {"heard": ["x"], "heard": ["x"], "write": "y"}]})", {}},
      {"an unknown member twice is skipped", R"({"vocabulary": [{"heard": ["a"], "note": 1, "note": 2, "write": "c"}]})",
       {{{"a"}, "c"}}},
      {"inside an unknown member", R"({"vocabulary": [{"heard": ["a"], "write": "c", "x": {"heard": 1, "heard": 2}}]})",
       {{{"a"}, "c"}}},
      {"the key twice: the last list", R"({"vocabulary": [{"heard": ["x"], "write": "y"}], "vocabulary": [[["a"], "c"]]})",
       {{{"a"}, "c"}}},
      {"the key twice: the earlier list's repeats went with it",
       R"({"vocabulary": [{"heard": ["a"], "heard": ["b"], "write": "c"}], "vocabulary": [{"heard": ["a"], "write": "c"}]})",
       {{{"a"}, "c"}}},
      {"the key twice: the last list repeats",
       R"({"vocabulary": [{"heard": ["a"], "write": "c"}], "vocabulary": [{"heard": ["a"], "write": "c", "write": "d"}]})", {}},
      {"another key's repeats", R"({"other": [{"heard": 1, "heard": 2}], "vocabulary": [{"heard": ["a"], "write": "c"}]})",
       {{{"a"}, "c"}}},
  };
  for (const auto& c : cases) {
    testing_support::TempDir dir{"vocab-file"};
    {
      // The inner scope closes the stream, which flushes the text to disk before the store loads
      // it.
      std::ofstream out(dir.path() / "config.json", std::ios::binary);
      out << c.file;
    }
    auto config = ConfigStore::load(dir.path() / "config.json");
    // The key must be present even where the list is expected to be empty. This shows that the
    // load kept the value and that read_vocabulary turned it down, rather than the file failing to
    // load.
    ASSERT_TRUE(config->get("vocabulary").has_value()) << c.name;
    EXPECT_EQ(read_vocabulary(*config), c.read) << c.name;
  }
}

// What was noted about repeats at load time must not outlive the value it belongs to. After set
// replaces the list, the old note would otherwise keep making a good list read as empty.
TEST(ReadVocabulary, AListStoredSinceTheLoadIsReadAsStored) {
  testing_support::TempDir dir{"vocab-file"};
  {
    std::ofstream out(dir.path() / "config.json", std::ios::binary);
    out << R"({"vocabulary": [{"heard": ["a"], "heard": ["a"], "write": "c"}]})";
  }
  auto config = ConfigStore::load(dir.path() / "config.json");
  ASSERT_TRUE(read_vocabulary(*config).empty());
  // The same list again, now without the repeat: it replaces what the file held.
  ASSERT_TRUE(config->set("vocabulary", nlohmann::json::parse(R"([{"heard": ["a"], "write": "c"}])")));
  EXPECT_EQ(read_vocabulary(*config), (Entries{{{"a"}, "c"}}));
  // A fresh load reads the list too, so set must also have rewritten the file, whose first
  // contents read as empty.
  EXPECT_EQ(read_vocabulary(*ConfigStore::load(dir.path() / "config.json")), (Entries{{{"a"}, "c"}}));
}

TEST(ReadVocabularyArg, RefusesWithTheReadersWords) {
  struct Case {
    const char* json;
    std::string error;
  };
  // The reader stops at the first problem it meets. With [5,"b","c"] the wrong type of the first
  // field is reported and not the surplus third element, whereas [["a"],"b","c"] has two good
  // fields and so gets as far as the length error.
  const std::vector<Case> cases = {
      {R"({"heard":["a"],"write":"b"})", "invalid type: map, expected a sequence"},
      {R"(null)", "invalid type: unit value, expected a sequence"},
      {R"(["a"])", "invalid type: string \"a\", expected struct VocabularyEntry"},
      {R"([7])", "invalid type: integer `7`, expected struct VocabularyEntry"},
      {R"([{"write":"b"}])", "missing field `heard`"},
      {R"([{"heard":["a"]}])", "missing field `write`"},
      {R"([{"heard":"a","write":"b"}])", "invalid type: string \"a\", expected a sequence"},
      {R"([{"heard":[true],"write":"b"}])", "invalid type: boolean `true`, expected a string"},
      {R"([{"heard":["a"],"write":1.5}])", "invalid type: floating point `1.5`, expected a string"},
      {R"([[["a"]]])", "invalid length 1, expected struct VocabularyEntry with 2 elements"},
      {R"([[["a"],"b","c"]])", "invalid length 3, expected fewer elements in array"},
      // Fields are read in order: a wrong first field is named before the list is too short.
      {R"([[]])", "invalid length 0, expected struct VocabularyEntry with 2 elements"},
      {R"([[5]])", "invalid type: integer `5`, expected a sequence"},
      {R"([["cube"]])", "invalid type: string \"cube\", expected a sequence"},
      {R"([[[5]]])", "invalid type: integer `5`, expected a string"},
      {R"([[["a"],7]])", "invalid type: integer `7`, expected a string"},
      {R"([[5,"b","c"]])", "invalid type: integer `5`, expected a sequence"},
  };
  for (const auto& c : cases) {
    const auto value = nlohmann::json::parse(c.json);
    auto read = read_entries(value);
    ASSERT_FALSE(read.has_value()) << c.json;
    EXPECT_EQ(read.error(), c.error) << c.json;
  }
  // Object and pair entries may be mixed in one list, and the unknown member "other" is ignored.
  // The any_cast also pins the type the reader puts into the std::any, as it throws for a
  // different one.
  const auto good = nlohmann::json::parse(R"([[["a"],"b"], {"heard":["c"],"write":"d","other":0}])");
  auto read = read_entries(good);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(std::any_cast<Entries>(*read), (Entries{{{"a"}, "b"}, {{"c"}, "d"}}));
}

}  // namespace
}  // namespace mirelo
