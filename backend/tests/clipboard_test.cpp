/*
 * Tests how dictated text reaches another application through the clipboard: the old content is
 * saved, the text written, a paste keystroke sent after a short wait, and the old content put back
 * after a longer one. The fixture connects an App to fakes for the clipboard, the selection, the
 * keystrokes and the credential store. The two pasteboards and the key fake write into one shared
 * journal, so the order of steps can be compared as a list of strings. Tests run the paste
 * coroutine directly with waits that return at once, or send the command through the dispatcher.
 * LAST_TRANSCRIPT outlives a fixture, which therefore clears it at both ends.
 */
#include "clipboard.h"

#include <filesystem>
#include <fstream>
#include <future>

#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app.h"
#include "commands.h"
#include "eula.h"
#include "keychain.h"
#include "logging.h"
#include "platform/fake/fake_credentials.h"
#include "platform/fake/fake_pasteboard.h"
#include "platform/fake/fake_shell.h"
#include "tray.h"

namespace mirelo {

// GoogleTest finds PrintTo by argument-dependent lookup, so the overload has to live in the
// namespace of the type it prints; inside the anonymous namespace below it would not be found.
void PrintTo(const Rejection& rejection, std::ostream* out) { *out << "Rejection(" << rejection.text << ")"; }

namespace fake {
// Absent formats are left out, while the file list is printed even when empty: cleared contents
// appear as "{files: []}".
void PrintTo(const FakePasteboard::Contents& c, std::ostream* out) {
  *out << "{files: [" << fmt::format("{}", fmt::join(c.files, ", ")) << "]";
  if (c.files_action == platform::FileAction::Cut) *out << " (cut)";
  // Only the size is printed, so two images that differ just in their pixels look the same in a
  // failure message.
  if (c.image) *out << ", image " << c.image->width << "x" << c.image->height;
  if (c.html) *out << ", html: " << *c.html;
  if (c.text) *out << ", text: " << *c.text;
  *out << "}";
}
}  // namespace fake

namespace {

using Contents = fake::FakePasteboard::Contents;
using Entries = std::vector<std::string>;
using nlohmann::json;

// Returns a copy made while the lock is held, so the caller can compare it after a paste on the
// app's worker has changed the global.
std::optional<std::string> last_transcript() {
  std::lock_guard lock(LAST_TRANSCRIPT.mutex);
  return LAST_TRANSCRIPT.text;
}

void set_last_transcript(std::optional<std::string> text) {
  std::lock_guard lock(LAST_TRANSCRIPT.mutex);
  LAST_TRANSCRIPT.text = std::move(text);
}

// Holds one App and the fakes it points to. A test arranges the fakes, runs a paste and then
// compares the journal, the remaining contents and the transcript.
class PasteTest : public ::testing::Test {
 protected:
  PasteTest() {
    // One journal for three fakes is what makes their relative order visible. The prefix marks
    // entries of the selection, which would otherwise read the same as those of the clipboard.
    keys.journal = pasteboard.journal;
    selection.journal = pasteboard.journal;
    selection.journal_prefix = "selection: ";
    set_last_transcript(std::nullopt);
    // Without a matching acceptance record a paste is refused before it touches the clipboard, so
    // tests start with one in place.
    accept_eula_record();
    std::filesystem::create_directories(files_dir);
    (void)logging::init(files_dir / "logs", "Mirelo");
  }
  // The body runs before the members are destroyed, so the App still exists while its log
  // directory is removed.
  ~PasteTest() override {
    set_last_transcript(std::nullopt);
    std::filesystem::remove_all(files_dir);
  }

  // The hash is computed from the current text rather than written out, so the record stays valid
  // when the EULA changes. Calling this again replaces a record that a test has spoiled.
  void accept_eula_record() {
    credentials.put(KEYCHAIN_SERVICE, EULA_ITEM,
                    json{{"hash", current_eula_hash()}, {"accepted_at_unix", 1700000000}, {"app_version", "2.4.0"}}
                        .dump());
  }

  /// Runs a paste whose waits are written into the journal instead of slept through.
  std::expected<void, std::string> paste(std::string_view text) {
    // Entries left by an earlier paste or by the test's setup are dropped, so the journal
    // describes this run alone.
    pasteboard.journal->clear();
    return app
        .spawn(paste_text(app, std::string(text),
                          [this](std::chrono::milliseconds wait) -> boost::asio::awaitable<void> {
                            // The entry is added before the hook runs, so whatever during_wait
                            // does falls inside the wait: after "wait 300" and before the "read
                            // text" that decides about restoring.
                            pasteboard.journal->add(fmt::format("wait {}", wait.count()));
                            // An empty std::function throws when called, so tests that set no hook
                            // need this check.
                            if (during_wait) during_wait(wait);
                            co_return;
                          }))
        .get();
  }

  /// The command as the page calls it, through the dispatcher, waiting for its answer.
  Answer paste_command(std::string text) {
    // No wait function is handed over on this path, so the journal gets no "wait" entries and
    // during_wait is not run. The calling thread blocks until the dispatcher's callback fulfils
    // the promise.
    std::promise<Answer> answered;
    auto answer = answered.get_future();
    dispatch_command(app, Call{"paste_text", json{{"text", std::move(text)}},
                               [&answered](Answer a) { answered.set_value(std::move(a)); }});
    return answer.get();
  }

  /// Logged lines with the tag, from the target on ("[mirelo_lib::clipboard][ERROR] [paste] ...").
  std::vector<std::string> logged(std::string_view tag) const {
    // The file is read afresh on each call and grows during a test, so callers compare counts
    // before and after. If it cannot be opened, the result is empty.
    std::ifstream in(files_dir / "logs" / "Mirelo.log");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
      if (line.find(tag) == std::string::npos) continue;
      // Cutting at the target drops whatever the logger puts in front of it, which lets tests
      // compare whole lines. Lines with the tag but no such target are skipped.
      if (auto target = line.find("[mirelo_lib"); target != std::string::npos) out.push_back(line.substr(target));
    }
    return out;
  }

  // Restoring leaves out paths that no longer exist, so tests about files need real ones on disk.
  // The content is just the name.
  std::string make_file(const std::string& name) {
    auto path = files_dir / name;
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // its path is returned.
    std::ofstream(path) << name;
    return path.string();
  }

  // The process id keeps test processes running side by side out of each other's directories.
  std::filesystem::path files_dir =
      std::filesystem::temp_directory_path() / ("mirelo-paste-test-" + std::to_string(::getpid()));
  fake::FakeShell shell;
  fake::FakeCredentialStore credentials;
  fake::FakeAccessibility accessibility;
  fake::FakePasteboard pasteboard;
  fake::FakePasteboard selection;
  fake::FakeKeySynth keys;
  // Called inside both waits of paste() with their length; hooks test for 300 to act between the
  // keystroke and the restore.
  std::function<void(std::chrono::milliseconds)> during_wait;
  // Declared last because it keeps pointers to the fakes above: members are built in order and
  // destroyed in reverse, so the fakes outlive the App.
  App app{platform::Platform{.shell = &shell,
                             .credentials = &credentials,
                             .pasteboard = &pasteboard,
                             .selection = &selection,
                             .keys = &keys,
                             .accessibility = &accessibility},
          1, 1};
};

TEST_F(PasteTest, SavesCopiesWaitsPastesWaitsAndRestoresInThatOrder) {
  pasteboard.set_contents({.text = "abc"});
  std::optional<std::string> seen_by_application;
  // Captures the clipboard at the moment of the keystroke, since by the time paste() returns the
  // old content is back.
  keys.on_paste = [&] { seen_by_application = pasteboard.contents().text; };

  ASSERT_TRUE(paste("hello world "));
  // The first four reads are the snapshot. The fifth, after the long wait, checks that the
  // clipboard still holds the pasted text, and only then is "abc" written back.
  EXPECT_EQ(pasteboard.journal->entries(),
            (Entries{"read files", "read image", "read html", "read text", "clear", "write text hello world ",
                     "wait 40", "keystroke", "wait 300", "read text", "clear", "write text abc"}));
  EXPECT_EQ(seen_by_application, "hello world ");
  EXPECT_EQ(pasteboard.contents(), Contents{.text = "abc"});
  EXPECT_EQ(last_transcript(), "hello world ");
}

TEST_F(PasteTest, ATerminalGetsItsOwnPasteAndAnXtermStyleOneTheSelectionToo) {
  pasteboard.set_contents({.text = "abc"});
  selection.set_contents({.text = "selected"});
  std::optional<std::string> selection_at_keystroke;
  keys.on_paste = [&] { selection_at_keystroke = selection.contents().text; };

  keys.focused = platform::PasteCommand::TerminalSelection;
  ASSERT_TRUE(paste("hello world "));
  // Both snapshots are taken before the first write, and both writes come before the keystroke.
  // Afterwards the clipboard and the selection are checked and restored one after the other, each
  // with its own "read text".
  EXPECT_EQ(pasteboard.journal->entries(),
            (Entries{"read files", "read image", "read html", "read text", "selection: read files",
                     "selection: read image", "selection: read html", "selection: read text", "clear",
                     "write text hello world ", "selection: clear", "selection: write text hello world ", "wait 40",
                     "keystroke terminal selection", "wait 300", "read text", "clear", "write text abc",
                     "selection: read text", "selection: clear", "selection: write text selected"}));
  EXPECT_EQ(selection_at_keystroke, "hello world ");
  EXPECT_EQ(pasteboard.contents(), Contents{.text = "abc"});
  EXPECT_EQ(selection.contents(), Contents{.text = "selected"});

  // A terminal that pastes the clipboard with a chord of its own leaves the selection alone.
  keys.focused = platform::PasteCommand::Terminal;
  ASSERT_TRUE(paste("hello world "));
  EXPECT_EQ(pasteboard.journal->entries(),
            (Entries{"read files", "read image", "read html", "read text", "clear", "write text hello world ",
                     "wait 40", "keystroke terminal", "wait 300", "read text", "clear", "write text abc"}));
}

TEST_F(PasteTest, ASelectionChangedDuringThePasteIsKeptAndAnEmptyOneKeepsTheTranscript) {
  keys.focused = platform::PasteCommand::TerminalSelection;
  pasteboard.set_contents({.text = "abc"});
  selection.set_contents({.text = "selected"});
  // Changing the selection in the long wait makes its check fail, so it is kept, while the
  // untouched clipboard is still restored: the two are decided independently.
  during_wait = [&](std::chrono::milliseconds wait) {
    if (wait.count() == 300) selection.set_contents({.text = "selected meanwhile"});
  };
  ASSERT_TRUE(paste("dictated"));
  EXPECT_EQ(selection.contents(), Contents{.text = "selected meanwhile"});
  EXPECT_EQ(pasteboard.contents(), Contents{.text = "abc"});

  during_wait = nullptr;
  // An empty snapshot has nothing to put back, so the pasted text stays in the selection.
  selection.set_contents({});
  ASSERT_TRUE(paste("dictated"));
  EXPECT_EQ(selection.contents(), Contents{.text = "dictated"});
}

TEST_F(PasteTest, WithoutASelectionAnXtermStyleTerminalGetsTheStandardPaste) {
  keys.focused = platform::PasteCommand::TerminalSelection;
  // Leaving out the selection makes the paste fall back to the plain "keystroke", although the
  // focused application asks for the terminal variant.
  App without_selection{platform::Platform{.shell = &shell,
                                           .credentials = &credentials,
                                           .pasteboard = &pasteboard,
                                           .keys = &keys,
                                           .accessibility = &accessibility},
                        1, 1};
  pasteboard.set_contents({.text = "abc"});
  // The helper paste() is tied to the fixture's own App, so the journal is cleared by hand here.
  // The wait passed below adds no entries, hence none in the expected list.
  pasteboard.journal->clear();
  ASSERT_TRUE(without_selection.spawn(paste_text(without_selection, "dictated", [](auto) -> boost::asio::awaitable<void> {
                                 co_return;
                               })).get());
  EXPECT_EQ(pasteboard.journal->entries(),
            (Entries{"read files", "read image", "read html", "read text", "clear", "write text dictated",
                     "keystroke", "read text", "clear", "write text abc"}));
}

TEST_F(PasteTest, AFailedWriteOfTheSelectionFailsThePasteBeforeTheKeystroke) {
  keys.focused = platform::PasteCommand::TerminalSelection;
  selection.refuse_writes = true;
  // A refused selection carries the same "copy: " prefix as a refused clipboard, and the paste
  // stops there instead of sending keys that would insert the old selection.
  EXPECT_EQ(paste("dictated"), std::unexpected("copy: " + std::string(platform::CLIPBOARD_WRITE_REFUSED)));
  const auto entries = pasteboard.journal->entries();
  EXPECT_EQ(std::ranges::count(entries, std::string("keystroke terminal selection")), 0);
}

TEST_F(PasteTest, EachKindOfPreviousContentComesBackAsItWas) {
  // Two pixels in one row at four bytes each make the eight bytes; the second pixel is half
  // transparent, so a lost alpha channel would show.
  const platform::RgbaImage image{2, 1, {255, 0, 0, 255, 0, 0, 255, 128}};
  const std::string first = make_file("one.txt");
  const std::string second = make_file("two words.txt");
  struct Case {
    std::string name;
    Contents before;
    Contents after;
  };
  // One kind is restored by priority: files, then image, then html together with its text, then
  // plain text. In the files case the accompanying "one.txt" text is therefore gone afterwards.
  // Html comes back wrapped in a full document, not as the bare fragment.
  const std::vector<Case> cases = {
      {"text", {.text = "abc"}, {.text = "abc"}},
      {"same text as the transcript", {.text = "dictated"}, {.text = "dictated"}},
      {"files win over everything else", {.files = {first, second}, .text = "one.txt"}, {.files = {first, second}}},
      {"cut files stay cut", {.files = {second, first}, .files_action = platform::FileAction::Cut},
       {.files = {second, first}, .files_action = platform::FileAction::Cut}},
      {"image wins over html", {.image = image, .html = "<b>x</b>"}, {.image = image}},
      {"html with its text", {.html = "<b>bold</b>", .text = "bold"},
       {.html = wrap_html_document("<b>bold</b>"), .text = "bold"}},
      {"html alone", {.html = "<i>i</i>"}, {.html = wrap_html_document("<i>i</i>")}},
      {"empty clipboard keeps the transcript", {}, {.text = "dictated"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pasteboard.set_contents(c.before);
    ASSERT_TRUE(paste("dictated"));
    EXPECT_EQ(pasteboard.contents(), c.after);
  }
  EXPECT_EQ(wrap_html_document("<p>x</p>"),
            "<html><head><meta http-equiv=\"content-type\" content=\"text/html; charset=utf-8\"></head>"
            "<body><p>x</p></body></html>");
}

TEST_F(PasteTest, FilesGoneSinceTheSnapshotAreLeftOut) {
  const std::string kept = make_file("kept.txt");
  const std::string deleted = make_file("deleted.txt");
  // Deleting in the long wait places the loss after the snapshot and before the restore, so the
  // existence of the files has to be checked when they are written back.
  during_wait = [&](std::chrono::milliseconds wait) {
    if (wait.count() == 300) std::filesystem::remove(deleted);
  };
  pasteboard.set_contents({.files = {deleted, kept}});
  ASSERT_TRUE(paste("x"));
  EXPECT_EQ(pasteboard.contents(), Contents{.files = {kept}});

  // All gone: the clipboard ends empty rather than holding the transcript.
  const std::string only = make_file("only.txt");
  during_wait = [&](std::chrono::milliseconds wait) {
    if (wait.count() == 300) std::filesystem::remove(only);
  };
  // The snapshot did hold something here, unlike that of an empty clipboard, so the transcript is
  // cleared even though no file is left to restore.
  pasteboard.set_contents({.files = {only}});
  ASSERT_TRUE(paste("x"));
  EXPECT_EQ(pasteboard.contents(), Contents{});
}

TEST_F(PasteTest, AClipboardChangedDuringTheWaitIsKept) {
  struct Case {
    std::string name;
    std::function<void()> change;
    Contents after;
  };
  // The check compares text, so other text, an image without text and a failed read all count as a
  // change. In the last case "dictated" stays, because nothing proves that the clipboard is still
  // the paste's own.
  const std::vector<Case> cases = {
      {"another text copied", [&] { (void)pasteboard.write_text("copied meanwhile"); }, {.text = "copied meanwhile"}},
      {"an image copied", [&] { (void)pasteboard.clear(); (void)pasteboard.write_image({1, 1, {1, 2, 3, 4}}); },
       {.image = platform::RgbaImage{1, 1, {1, 2, 3, 4}}}},
      {"text unreadable", [&] { pasteboard.unreadable = {"text"}; }, {.text = "dictated"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The last kind of change makes text unreadable, which would spoil the snapshot of a following
    // case if it were not undone.
    pasteboard.unreadable.clear();
    pasteboard.set_contents({.text = "before"});
    during_wait = [&](std::chrono::milliseconds wait) {
      if (wait.count() == 300) c.change();
    };
    ASSERT_TRUE(paste("dictated"));
    EXPECT_EQ(pasteboard.contents(), c.after);
  }
}

TEST_F(PasteTest, FailuresAnswerTheirTextsAndLeaveTheClipboardAsDescribed) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string error;
    Contents after;
    std::optional<std::string> last;  // LAST_TRANSCRIPT afterwards
  };
  // The expected values show the order of the steps. An EULA refusal comes first and leaves both
  // "before" and "earlier" alone. Later failures have already stored the transcript. A refused
  // write finds the clipboard already cleared, hence empty contents. A missing permission or a
  // failed keystroke comes after the write, so "dictated" stays on the clipboard and "before" is
  // not restored.
  const std::vector<Case> cases = {
      {"no acceptance", [&] { (void)credentials.remove(KEYCHAIN_SERVICE, EULA_ITEM); }, "EULA not accepted",
       {.text = "before"}, "earlier"},
      {"acceptance of another text",
       [&] { credentials.put(KEYCHAIN_SERVICE, EULA_ITEM, R"({"hash":"00","accepted_at_unix":1,"app_version":"1"})"); },
       "EULA not accepted", {.text = "before"}, "earlier"},
      {"keychain unreachable",
       [&] { credentials.fail_with = platform::CredentialError{platform::CredentialErrorKind::NoStorageAccess, "x"}; },
       "EULA not accepted", {.text = "before"}, "earlier"},
      {"no accessibility trust", [&] { accessibility.is_trusted = false; },
       "accessibility permission required to paste", {.text = "dictated"}, "dictated"},
      {"clipboard refuses the write", [&] { pasteboard.refuse_writes = true; },
       "copy: Unknown error while interacting with the clipboard: NSPasteboard#writeObjects: returned false", {},
       "dictated"},
      {"no clipboard", [&] { pasteboard.unavailable = true; },
       "copy: The selected clipboard is not supported with the current system configuration.", {.text = "before"},
       "dictated"},
      {"no event source", [&] { keys.fail_with = "CGEventSource::new failed"; },
       "paste keystroke: CGEventSource::new failed", {.text = "dictated"}, "dictated"},
      {"no key-down", [&] { keys.fail_with = "CGEvent keydown failed"; }, "paste keystroke: CGEvent keydown failed",
       {.text = "dictated"}, "dictated"},
      {"no key-up", [&] { keys.fail_with = "CGEvent keyup failed"; }, "paste keystroke: CGEvent keyup failed",
       {.text = "dictated"}, "dictated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fakes are shared by the cases, so every switch that a case can flip is set back before
    // the next one is arranged.
    accept_eula_record();
    credentials.fail_with.reset();
    accessibility.is_trusted = true;
    pasteboard.refuse_writes = false;
    pasteboard.unavailable = false;
    keys.fail_with.reset();
    pasteboard.set_contents({.text = "before"});
    set_last_transcript("earlier");
    c.arrange();

    // The log keeps the lines of earlier cases, so the test looks for exactly one more. It is read
    // right after the answer, which requires the error to be logged before the answer is sent.
    const auto logged_before = logged("[paste]").size();
    auto answer = paste_command("dictated");
    EXPECT_EQ(answer, Answer(Rejection{c.error}));
    EXPECT_EQ(logged("[paste]").size(), logged_before + 1);
    EXPECT_EQ(logged("[paste]").back(), "[mirelo_lib::clipboard][ERROR] [paste] " + c.error);
    EXPECT_EQ(pasteboard.contents(), c.after);
    EXPECT_EQ(last_transcript(), c.last);
  }
}

TEST_F(PasteTest, SuccessAnswersNullAndAnEmptyTextStillRunsEveryStep) {
  pasteboard.set_contents({.text = "abc"});
  EXPECT_EQ(paste_command(""), Answer(nlohmann::ordered_json(nullptr)));
  EXPECT_EQ(pasteboard.contents(), Contents{.text = "abc"});
  // An empty string differs from no transcript at all: the optional holds "", where the fixture
  // had put nullopt.
  EXPECT_EQ(last_transcript(), "");

  ASSERT_TRUE(paste(""));
  // The entry "write text " ends in a space because the text after it is empty. Reading back ""
  // still matches what was pasted, so "abc" is restored.
  EXPECT_EQ(pasteboard.journal->entries(),
            (Entries{"read files", "read image", "read html", "read text", "clear", "write text ", "wait 40",
                     "keystroke", "wait 300", "read text", "clear", "write text abc"}));
}

TEST_F(PasteTest, BothWaitsLeaveTheOnlyWorkerFreeForOtherTasks) {
  // The fixture's runtime has one worker. A task queued as each wait begins must be served
  // during that wait, not after the paste has answered.
  pasteboard.set_contents({.text = "abc"});
  pasteboard.journal->clear();
  // These two entries are the last ones before the short and the long wait. If a wait blocked the
  // worker, the first task's entry would appear after "keystroke" instead of before it. The tasks'
  // own entries match neither name, so they queue nothing further.
  pasteboard.journal->on_add = [this](const std::string& entry) {
    if (entry == "write text dictated" || entry == "keystroke")
      app.spawn([this, entry] { pasteboard.journal->add("task queued at " + entry); });
  };
  EXPECT_EQ(paste_command("dictated"), Answer(nlohmann::ordered_json(nullptr)));
  pasteboard.journal->on_add = nullptr;
  EXPECT_EQ(pasteboard.journal->entries(),
            (Entries{"read files", "read image", "read html", "read text", "clear", "write text dictated",
                     "task queued at write text dictated", "keystroke", "task queued at keystroke", "read text",
                     "clear", "write text abc"}));
}

TEST_F(PasteTest, TheTraysCopyLastTranscriptCopiesOnlyWhatThereIs) {
  const auto copy_last_transcript = [](App& app) { handle_tray_menu_event(app, "copy-last"); };
  pasteboard.set_contents({.html = "<b>x</b>", .text = "x"});
  // The fixture has cleared the transcript, so the menu item must leave the html and text
  // untouched.
  copy_last_transcript(app);
  EXPECT_EQ(pasteboard.contents(), (Contents{.html = "<b>x</b>", .text = "x"}));

  keys.fail_with = "CGEvent keydown failed";
  // The transcript is stored before the keystroke is tried, so the words of a failed paste can
  // still be fetched from the tray.
  ASSERT_FALSE(paste("lost words"));
  pasteboard.set_contents({.text = "something else"});
  copy_last_transcript(app);
  EXPECT_EQ(pasteboard.contents(), Contents{.text = "lost words"});

  // A failing clipboard is only logged.
  pasteboard.refuse_writes = true;
  copy_last_transcript(app);
  // The clipboard is cleared before the write is attempted, so a refused write leaves it empty
  // rather than with the earlier text.
  EXPECT_EQ(pasteboard.contents(), Contents{});
  // The tag does not match the target "[mirelo_lib::clipboard]", where a colon and not a bracket
  // precedes the word. The one expected line also shows that the first call, with no transcript,
  // logged nothing under this tag.
  EXPECT_EQ(logged("[clipboard]"),
            std::vector<std::string>{"[mirelo_lib::clipboard][WARN] [clipboard] copy last transcript failed: "
                                     "Unknown error while interacting with the clipboard: NSPasteboard#writeObjects: "
                                     "returned false"});
}

// A null pasteboard is a permitted argument: copying answers with an error text and the snapshot
// comes back empty, without either one dereferencing it.
TEST(CopyToClipboard, WithoutAClipboardAnswersTheLayersText) {
  EXPECT_EQ(copy_to_clipboard(nullptr, "x").error(),
            "The selected clipboard is not supported with the current system configuration.");
  EXPECT_FALSE(snapshot_clipboard(nullptr));
}

}  // namespace
}  // namespace mirelo
