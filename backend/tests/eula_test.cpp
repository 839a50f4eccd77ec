/*
 * Ties the agreement text, its hash and the stored acceptance record to one another. The first
 * tests compare EULA_TEXT with the resource file and current_eula_hash with a digest computed by a
 * separate tool, and a table then feeds raw records to eula_accepted. The fixture tests run the
 * same check through the commands and eula_gate on a fake credential store. The stored
 * eula_acceptance item is the state they share: accept_eula writes it, and status and gate read it
 * again on each call.
 */
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app.h"
#include "commands.h"
#include "eula.h"
#include "platform/fake/fake_credentials.h"
#include "platform/fake/fake_shell.h"

namespace mirelo {
namespace {

using nlohmann::json;

// backend/tests/fixtures → backend/resources/eula.md
const std::filesystem::path kEulaFile =
    std::filesystem::path(MIRELO_FIXTURES).parent_path().parent_path() / "resources" / "eula.md";

// Gets the digest from the system's sha256sum tool, so the expected value does not come from the
// hashing code under test. A pipe that fails to open or prints nothing gives an empty string,
// which cannot equal a 64-digit hash.
std::string sha256sum_of(const std::filesystem::path& path) {
  std::string command = "sha256sum '" + path.string() + "'";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return {};
  char line[128] = {};
  std::string out = std::fgets(line, sizeof line, pipe) ? std::string(line) : std::string();
  ::pclose(pipe);
  // The tool prints the digest first and the file name after it; 64 hex digits are the 32 bytes of
  // SHA-256.
  return out.substr(0, 64);
}

TEST(EulaHash, HexIsLowerCaseHighNibbleFirst) {
  std::array<std::uint8_t, 32> digest{};
  SHA256(reinterpret_cast<const unsigned char*>("abc"), 3, digest.data());
  EXPECT_EQ(hex_lower(digest), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  std::array<std::uint8_t, 32> counting{};
  // Wraps on purpose at the end: index 30 gives 240 + 15 = 255 (ff), and index 31 gives 263, which
  // the cast cuts to 07. The first byte, 0f, shows that a leading zero is kept and that the high
  // nibble comes first.
  for (std::size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<std::uint8_t>(i * 8 + 0x0f);
  EXPECT_EQ(hex_lower(counting), "0f171f272f373f474f575f676f777f878f979fa7afb7bfc7cfd7dfe7eff7ff07");
}

TEST(EulaHash, EmbeddedTextIsExactlyTheResourceFile) {
  // Binary mode keeps the bytes as they are on disk; a translated line ending would change both
  // the comparison and the hash.
  std::ifstream in(kEulaFile, std::ios::binary);
  ASSERT_TRUE(in) << kEulaFile;
  std::stringstream bytes;
  bytes << in.rdbuf();
  EXPECT_EQ(EULA_TEXT, bytes.str());
  EXPECT_GT(EULA_TEXT.size(), 2000u);
  EXPECT_EQ(current_eula_hash(), sha256sum_of(kEulaFile));
}

// The gate shows the text as it is, line breaks kept, in a narrow window: a paragraph broken in
// the source comes out ragged. Only list items may follow each other line by line.
TEST(EulaText, EachParagraphIsOneLineAndLicenseIsSpelledAsInTheGateHeading) {
  std::istringstream lines{std::string(EULA_TEXT)};
  std::string previous, line;
  for (int number = 1; std::getline(lines, line); ++number) {
    // Two neighbouring lines with text are accepted only when both are list items. A paragraph
    // directly followed by a list therefore fails as well, and needs a blank line between.
    if (!previous.empty() && !line.empty())
      EXPECT_TRUE(previous.starts_with("- ") && line.starts_with("- ")) << "line " << number << " continues a paragraph";
    previous = line;
  }
  std::string lower(EULA_TEXT);
  // The cast to unsigned char matters for bytes above 127: std::tolower is undefined for negative
  // values other than EOF, and plain char may be signed.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(lower.find("licence"), std::string::npos);
  EXPECT_NE(EULA_TEXT.find("End-User License Agreement"), std::string_view::npos);
}

// A record is either an object with its three fields in any order, extra fields allowed, or an
// array of exactly hash, time and version in that order. Surrounding JSON white space is accepted
// in both forms, and the version may be any string, even an empty one.
TEST(EulaRecord, AcceptsOnlyReadableRecordsOfTheCurrentHash) {
  const std::string h = current_eula_hash();
  std::string upper = h;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string other(64, 'a');
  // Hash goes in between quotes, but time is pasted in raw, so a case can supply a negative
  // number, a fraction or a quoted string. The tail lands before the closing brace and must bring
  // its own leading comma.
  auto object = [](std::string_view hash, std::string_view time = "1700000000", std::string_view tail = "") {
    return std::string("{\"hash\":\"") + std::string(hash) + "\",\"accepted_at_unix\":" + std::string(time) +
           ",\"app_version\":\"2.4.0\"" + std::string(tail) + "}";
  };
  struct Case {
    std::string stored;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {object(h), true},
      {object(h, "0"), true},
      {object(h, "18446744073709551615"), true},
      {object(h) + "\n", true},
      {" \t\r\n" + object(h) + "  \n", true},
      {object(h, "1700000000", R"(,"comment":"ok","nested":{"a":[1,{"b":null}]},"x":[1.5,-2])"), true},
      {"{\"app_version\":\"1.0\",\"accepted_at_unix\":5,\"hash\":\"" + h + "\"}", true},
      {"[\"" + h + "\",1700000000,\"2.4.0\"]", true},
      {"[ \"" + h + "\" , 0 , \"\" ]\n", true},
      // a different text's hash, or the right digest in capitals
      {object(other), false},
      {object(upper), false},
      {object(h.substr(0, 63)), false},
      // missing or repeated fields, wrong types
      {"{\"hash\":\"" + h + "\",\"accepted_at_unix\":1}", false},
      {object(h, "1", ",\"hash\":\"" + h + "\""), false},
      {object(h, "1", ",\"app_version\":\"2.4.0\""), false},
      {object(h, "1", ",\"accepted_at_unix\":1"), false},
      {"{\"hash\":null,\"accepted_at_unix\":1,\"app_version\":\"2.4.0\"}", false},
      {"{\"hash\":[\"" + h + "\"],\"accepted_at_unix\":1,\"app_version\":\"2.4.0\"}", false},
      {"{\"hash\":\"" + h + "\",\"accepted_at_unix\":1,\"app_version\":240}", false},
      {object(h, "\"1700000000\""), false},
      // the number must be a plain non-negative integer within 64 bits
      {object(h, "-1"), false},
      {object(h, "-0"), false},
      {object(h, "1.5"), false},
      {object(h, "1e9"), false},
      {object(h, "1.0"), false},
      {object(h, "18446744073709551616"), false},
      {object(h, "true"), false},
      // arrays of another length or with a nested value
      {"[\"" + h + "\",1700000000]", false},
      {"[\"" + h + "\",1700000000,\"2.4.0\",\"extra\"]", false},
      {"[[\"" + h + "\"],1,\"2.4.0\"]", false},
      {"[1700000000,\"" + h + "\",\"2.4.0\"]", false},
      // anything after the value, or no single value at all
      {object(h) + "x", false},
      {object(h) + object(h), false},
      {"\xEF\xBB\xBF" + object(h), false},
      {"\"" + h + "\"", false},
      {"", false},
      {"null", false},
      {object(h).substr(0, 40), false},
  };
  // The stored text is printed on failure, since the cases have no names of their own.
  for (const auto& c : cases) {
    EXPECT_EQ(eula_accepted(c.stored), c.accepted) << c.stored;
  }
}

// The app receives plain pointers to the fakes, so they are declared before it: members are
// destroyed in reverse order, and the fakes outlive the app. Accessibility is supplied here
// because accept_eula prompts through it.
struct EulaCommands : ::testing::Test {
  fake::FakeShell shell;
  fake::FakeCredentialStore credentials;
  fake::FakeAccessibility accessibility;
  App app{platform::Platform{.shell = &shell, .credentials = &credentials, .accessibility = &accessibility}};
  cmd::Args none{{}, nullptr};
};

TEST_F(EulaCommands, StatusAndGateFollowTheStoredRecordOnEveryCall) {
  auto status = std::get<nlohmann::ordered_json>(cmd::get_eula_status(app, none));
  // Comparing the dumps of ordered JSON checks the key order as well as the values.
  EXPECT_EQ(status.dump(), nlohmann::ordered_json({{"accepted", false}, {"currentHash", current_eula_hash()}, {"text", EULA_TEXT}}).dump());
  EXPECT_EQ(status["currentHash"].get<std::string>().size(), 64u);
  EXPECT_EQ(eula_gate(credentials), std::unexpected(std::string("EULA not accepted")));

  // Written behind the program's back: takes effect at the next check, nothing is cached.
  credentials.put("Mirelo", "eula_acceptance", "[\"" + current_eula_hash() + "\",1,\"2.0.0\"]");
  // The three-element array is a full record. The next one put in its place lacks the version, so
  // acceptance is withdrawn although the hash still matches.
  EXPECT_TRUE(eula_status(credentials).accepted);
  EXPECT_TRUE(eula_gate(credentials));
  credentials.put("Mirelo", "eula_acceptance", "[\"" + current_eula_hash() + "\",1]");
  EXPECT_FALSE(eula_status(credentials).accepted);
  EXPECT_FALSE(eula_gate(credentials));

  // A keychain that cannot be read counts as not accepted.
  credentials.put("Mirelo", "eula_acceptance", "[\"" + current_eula_hash() + "\",1,\"2.0.0\"]");
  // The record stored just before is acceptable, so the refusals below can come only from the
  // failing read.
  credentials.fail_with = platform::CredentialError{platform::CredentialErrorKind::NoStorageAccess, "locked"};
  EXPECT_FALSE(eula_status(credentials).accepted);
  EXPECT_EQ(eula_gate(credentials).error(), "EULA not accepted");
}

TEST_F(EulaCommands, AcceptStoresACompactRecordAndPrompts) {
  // Taken before the command runs, so the stored second must lie between this moment and the one
  // read after it.
  auto before = std::chrono::system_clock::now();
  auto answer = cmd::accept_eula(app, none);
  ASSERT_EQ(answer, Answer(json(nullptr)));

  auto stored = credentials.item("Mirelo", "eula_acceptance");
  ASSERT_TRUE(stored);
  const std::string prefix = "{\"hash\":\"" + current_eula_hash() + "\",\"accepted_at_unix\":";
  ASSERT_TRUE(stored->starts_with(prefix)) << *stored;
  ASSERT_TRUE(stored->ends_with(",\"app_version\":\"2.4.0\"}")) << *stored;
  // What remains between the prefix and the fixed tail is the number; the tail checked above, from
  // the comma to the closing brace, is 23 characters long.
  std::string seconds = stored->substr(prefix.size(), stored->size() - prefix.size() - 23);
  // Cuts to whole seconds like the record does. Without that, a record written at 10.7 s would
  // hold 10 and seem older than a start at 10.2 s.
  auto epoch = [](auto t) { return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count(); };
  EXPECT_GE(std::stoll(seconds), epoch(before));
  EXPECT_LE(std::stoll(seconds), epoch(std::chrono::system_clock::now()));
  // The record must be compact JSON; one space after a colon or comma would fail here.
  EXPECT_EQ(stored->find(' '), std::string::npos);

  EXPECT_EQ(accessibility.prompts, 1);
  auto status = eula_status(credentials);
  EXPECT_TRUE(status.accepted);
  EXPECT_TRUE(eula_gate(credentials));

  // Accepting again replaces the one record.
  ASSERT_EQ(cmd::accept_eula(app, none), Answer(json(nullptr)));
  // The prompt is tied to each successful acceptance, not just the first.
  EXPECT_EQ(accessibility.prompts, 2);
  EXPECT_TRUE(eula_status(credentials).accepted);
}

// The write comes first in accept_eula: when it fails, the command rejects before it has made a
// window call or prompted for accessibility.
TEST_F(EulaCommands, RefusedWriteRejectsWithTheKeychainTextAndTouchesNothing) {
  credentials.fail_with = platform::CredentialError{platform::CredentialErrorKind::NoStorageAccess, "collection is locked"};
  auto answer = cmd::accept_eula(app, none);
  EXPECT_EQ(answer, Answer(Rejection{"Couldn't access platform storage: collection is locked"}));
  EXPECT_TRUE(shell.main->calls().empty());
  EXPECT_EQ(accessibility.prompts, 0);
}

TEST_F(EulaCommands, AcceptWithoutAccessibilityServiceStillStores) {
  // The accessibility pointer is left out and stays null; acceptance must be stored and answered
  // with null all the same.
  App bare{platform::Platform{.shell = &shell, .credentials = &credentials}};
  EXPECT_EQ(cmd::accept_eula(bare, none), Answer(json(nullptr)));
  EXPECT_TRUE(eula_status(credentials).accepted);
}

}  // namespace
}  // namespace mirelo
