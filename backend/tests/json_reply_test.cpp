#include "json_reply.h"

#include <gtest/gtest.h>

namespace mirelo::json_reply {
namespace {

constexpr std::string_view PAIR[] = {"a", "b"};

struct Pair {
  std::optional<std::string> a, b;
};

// A two-member record of texts, read through the shared mechanism.
std::expected<Pair, std::string> read_pair(std::string_view text, Form form = Form::ObjectOrArray) {
  return read_document<Pair>(text, [&](const Place& root) -> std::expected<Pair, std::string> {
    auto members = read_record(root, "Pair", PAIR, form);
    if (!members) return std::unexpected(members.error());
    auto a = read_string((*members)[0]);
    if (!a) return std::unexpected(a.error());
    auto b = read_string((*members)[1]);
    if (!b) return std::unexpected(b.error());
    return Pair{*a, *b};
  });
}

TEST(JsonReply, RecordForms) {
  struct Case {
    std::string_view text;
    std::optional<std::string> a, b;
  };
  const Case cases[] = {
      {R"({"a":"x","b":"y"})", "x", "y"},
      {R"({"b":"y"})", std::nullopt, "y"},
      {R"({"a":null,"b":null})", std::nullopt, std::nullopt},
      {R"({})", std::nullopt, std::nullopt},
      {R"(["x",null])", "x", std::nullopt},
      {" \n\t{\"a\":\"x\"}\r\n ", "x", std::nullopt},
      // Unlisted members are skipped whatever they hold, repeated members inside them included.
      {R"({"id":1,"id":2,"x":{"q":1,"q":2},"a":"x"})", "x", std::nullopt},
      // Repetition only counts within the same object.
      {R"({"a":"x","z":{"a":1}})", "x", std::nullopt},
  };
  for (const auto& c : cases) {
    auto read = read_pair(c.text);
    ASSERT_TRUE(read) << c.text << ": " << read.error();
    EXPECT_EQ(read->a, c.a) << c.text;
    EXPECT_EQ(read->b, c.b) << c.text;
  }
}

TEST(JsonReply, InvalidReplies) {
  struct Case {
    std::string_view text;
    std::string_view error;  // a part of the text that names the fault
  };
  const Case cases[] = {
      {R"({"a":"x","a":"y"})", "duplicate field `a`"},
      {R"({"a":null,"a":"y"})", "duplicate field `a`"},
      {R"({"b":"x","a":"x","b":"y"})", "duplicate field `b`"},
      {R"(["x"])", "invalid length 1, expected struct Pair with 2 elements"},
      {R"([])", "invalid length 0"},
      {R"(["x","y","z"])", "invalid length 3"},
      {R"({"a":7})", "invalid type: integer `7`, expected a string"},
      {R"("text")", "expected struct Pair"},
      {R"(null)", "expected struct Pair"},
      {R"({"a":"x"} x)", "parse error"},
      {R"({"a":"x"}{})", "parse error"},
      {R"({"a":"x")", "parse error"},
      {"", "parse error"},
      {"{\"a\":\"\xff\"}", "parse error"},
  };
  for (const auto& c : cases) {
    auto read = read_pair(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_NE(read.error().find(c.error), std::string::npos) << c.text << " -> " << read.error();
  }
}

TEST(JsonReply, ObjectOnlyRecordsRefuseArrays) {
  EXPECT_FALSE(read_pair(R"(["x","y"])", Form::Object));
  EXPECT_TRUE(read_pair(R"({"a":"x"})", Form::Object));
}

TEST(JsonReply, RepeatedMembersOfNestedRecordsAreFoundByPlace) {
  constexpr std::string_view OUTER[] = {"list"};
  constexpr std::string_view INNER[] = {"v"};
  auto read = [&](std::string_view text) -> std::expected<std::vector<std::string>, std::string> {
    auto doc = parse(text);
    if (!doc) return std::unexpected(doc.error());
    auto outer = read_record(doc->root(), "Outer", OUTER);
    if (!outer) return std::unexpected(outer.error());
    auto list = read_array((*outer)[0]);
    if (!list) return std::unexpected(list.error());
    std::vector<std::string> out;
    for (const auto& element : list->value_or(std::vector<Place>{})) {
      auto inner = read_record(element, "Inner", INNER);
      if (!inner) return std::unexpected(inner.error());
      auto v = read_string((*inner)[0]);
      if (!v) return std::unexpected(v.error());
      out.push_back(v->value_or("-"));
    }
    return out;
  };
  EXPECT_EQ(read(R"({"list":[{"v":"a"},["b"],{"v":null},{"w":1,"w":2}]})"),
            (std::vector<std::string>{"a", "b", "-", "-"}));
  EXPECT_EQ(read(R"({"list":[{"v":"a"},{"v":"b","v":"c"}]})").error(), "duplicate field `v`");
  // A key spelled with the pointer's own escape characters is still told apart.
  EXPECT_TRUE(read(R"({"list":[{"v/x":1,"v/x":2,"v~":3,"v~":4,"v":"ok"}]})"));
}

// A member given again replaces the earlier value, and what was repeated inside that value goes
// with it; the members inside one value can be asked for apart from the rest of the document.
TEST(JsonReply, RepeatedMembersFollowTheValueThatWasKept) {
  using pointer = nlohmann::json::json_pointer;
  auto doc = parse(R"({"a":{"x":1,"x":2,"y":[{"z":0}]},"a":{"x":3,"y":[{"z":1,"z":2}]},"ab":{"x":1,"x":2}})");
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_EQ(doc->json()["a"]["x"], 3);
  EXPECT_TRUE(doc->repeated(pointer("/a")));
  EXPECT_FALSE(doc->repeated(pointer("/a/x")));
  EXPECT_TRUE(doc->repeated(pointer("/a/y/0/z")));
  EXPECT_TRUE(doc->repeated(pointer("/ab/x")));

  const auto inside_a = doc->repeated_members().below(pointer("/a"));
  EXPECT_TRUE(inside_a.contains(pointer("/y/0/z")));
  EXPECT_FALSE(inside_a.contains(pointer("/x")));  // went with the earlier value; "ab"'s own is not inside "a"
  EXPECT_FALSE(inside_a.contains(pointer("")));
  EXPECT_TRUE(doc->repeated_members().below(pointer("/ab")).contains(pointer("/x")));

  auto forgotten = doc->repeated_members();
  forgotten.forget_below(pointer("/a"));
  EXPECT_FALSE(forgotten.contains(pointer("/a/y/0/z")));
  EXPECT_TRUE(forgotten.contains(pointer("/a")));
  EXPECT_TRUE(forgotten.contains(pointer("/ab/x")));
}

}  // namespace
}  // namespace mirelo::json_reply
