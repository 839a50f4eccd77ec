/*
 * Runs the model download against a test server that serves six small files, then compares the
 * result, the files on disk, the progress events, the requests, the log and the recorded waits.
 * The fixture swaps in digests of the small files and a sleep that returns at once, so retries can
 * be checked without waiting. Server modes provoke dropped connections, ignored ranges, errors and
 * slow transfers, and several tests download twice to show what a run leaves for the next. The
 * tests at the end cover percentages, event throttling and digest checks without a server.
 */
#include <openssl/sha.h>

#include <gtest/gtest.h>

#include "model.h"
#include "model_server.h"
#include "speech_fixture.h"

namespace mirelo {
namespace {

using testing_support::ModelServer;
using testing_support::read_file;
using testing_support::SpeechApp;
using testing_support::TempDir;
using testing_support::write_file;
using testing_support::sha256_hex;
using Mode = ModelServer::Mode;


// Each test gets its own directory, application, controller and server. Tests that run several
// downloads must clear the requests, events and waits themselves, since these accumulate.
class DownloadTest : public ::testing::Test {
 protected:
  DownloadTest() {
    // The application shares this controller with the test, so commands such as
    // cancel_model_download act on the same flags the assertions read.
    speech.app.manage(controller);
    const auto fixture = testing_support::tiny_model_dir();
    encoder = read_file(fixture / "encoder.int8.onnx");
    // The division rounds down and the third part takes the remainder: 100 bytes would be split
    // into 33, 33 and 34.
    const std::size_t third = encoder.size() / 3;
    // The order must follow MODEL_FILES, because the loop below pairs names and digests by index.
    // Tests also rely on it: 0 is the tokens file, 1 the decoder, 2 the joiner, and earlier rows
    // are finished when a later one fails.
    contents = {
        {"tokens.txt", read_file(fixture / "tokens.txt")},
        {"decoder.int8.onnx", read_file(fixture / "decoder.int8.onnx")},
        {"joiner.int8.onnx", read_file(fixture / "joiner.int8.onnx")},
        {"encoder.int8.onnx.part1", encoder.substr(0, third)},
        {"encoder.int8.onnx.part2", encoder.substr(third, third)},
        {"encoder.int8.onnx.part3", encoder.substr(2 * third)},
    };
    for (std::size_t i = 0; i < contents.size(); ++i) {
      digests[i] = sha256_hex(contents[i].second);
      server.put(contents[i].first, contents[i].second);
      // Names come from the real list, while the digest is that of the small file, so that the
      // checksum step accepts what the server sends.
      settings.files[i] = {MODEL_FILES[i].remote_name, MODEL_FILES[i].local_name, digests[i]};
    }
    settings.base_url = server.base_url();
    // Waits are recorded in milliseconds instead of being slept, which lets tests compare the
    // exact back-off sequence.
    settings.sleep = [this](std::chrono::milliseconds wait) { waits.push_back(wait.count()); };
  }

  nlohmann::json download() { return testing_support::run_task(speech.app, download_model(speech.app, settings)).to_json(); }
  static nlohmann::ordered_json ok() { return SimpleResult::ok().to_json(); }
  static nlohmann::json failure(std::string text) { return SimpleResult::failure(std::move(text)).to_json(); }
  // Also checks each event's name on the way, so every caller gets that check as well.
  std::vector<std::string> event_types() const {
    std::vector<std::string> out;
    for (const auto& e : speech.shell.events()) {
      EXPECT_EQ(e.name, "download-progress");
      out.push_back(e.payload.at("type"));
    }
    return out;
  }
  // Gives one entry per request for the file, in order; an empty string stands for a request
  // without a range.
  std::vector<std::string> requested(const std::string& name) const {
    std::vector<std::string> ranges;
    for (const auto& r : server.requests())
      if (r.path == name) ranges.push_back(r.range);
    return ranges;
  }
  // The encoder must equal the text it was split from, and nothing but the four final files may
  // remain, so a leftover part, ".tmp" or ".assembling" file fails here.
  void expect_installed() {
    EXPECT_EQ(read_file(model / "encoder.int8.onnx"), encoder);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(read_file(model / contents[i].first), contents[i].second) << contents[i].first;
    for (const auto& entry : std::filesystem::directory_iterator(model)) {
      const auto name = entry.path().filename().string();
      EXPECT_TRUE(name == "encoder.int8.onnx" || name == "decoder.int8.onnx" || name == "joiner.int8.onnx" || name == "tokens.txt")
          << "left behind: " << name;
    }
  }

  TempDir dir{"download"};
  testing_support::LogCapture log{dir.path()};
  std::filesystem::path model = dir.path() / "model";
  SpeechApp speech{model};
  std::shared_ptr<DownloadController> controller = std::make_shared<DownloadController>();
  ModelServer server;
  std::string encoder;
  std::vector<std::pair<std::string, std::string>> contents;
  std::array<std::string, 6> digests;
  DownloadSettings settings;
  std::vector<std::int64_t> waits;
};

TEST_F(DownloadTest, FreshDownloadAssemblesALoadableModelWithEventsInOrder) {
  EXPECT_EQ(download(), ok());
  expect_installed();
  auto types = event_types();
  // Eight leaves at least six progress events before the closing two, and it guards the end() - 2
  // below.
  ASSERT_GE(types.size(), 8u);
  EXPECT_EQ(std::vector<std::string>(types.end() - 2, types.end()), (std::vector<std::string>{"installing", "complete"}));
  std::uint64_t last = 0;
  const auto events = speech.shell.events();
  // Writing i + 2 < size skips the two closing events without subtracting from an unsigned size.
  for (std::size_t i = 0; i + 2 < types.size(); ++i) {
    const auto& payload = events[i].payload;
    EXPECT_EQ(types[i], "progress");
    EXPECT_EQ(payload.at("total_bytes"), MODEL_TOTAL_BYTES);
    EXPECT_EQ(payload.at("percentage"), 0);  // a few kilobytes of 670 MB
    // The count runs across all files and must not fall back when the next file begins.
    EXPECT_GE(payload.at("downloaded_bytes").get<std::uint64_t>(), last);
    last = payload.at("downloaded_bytes");
  }
  EXPECT_EQ(speech.shell.events().back().payload, (nlohmann::ordered_json{{"type", "complete"}, {"percentage", 100}}));
  for (const auto& r : server.requests()) EXPECT_EQ(r.range, "") << r.path;
  EXPECT_EQ(server.requests().size(), 6u);
  EXPECT_TRUE(waits.empty());
  EXPECT_FALSE(controller->in_progress);

  // The assembled model is one the recognizer accepts.
  EXPECT_EQ(testing_support::run_task(speech.app, cmd::load_model(speech.app, cmd::Args({}, nullptr))), Answer(nlohmann::json(nullptr)));

  // Installed: only "complete", no network.
  speech.shell.clear_events();
  // Cleared so that the checks below see the second run alone.
  server.clear_requests();
  EXPECT_EQ(download(), ok());
  EXPECT_EQ(event_types(), std::vector<std::string>{"complete"});
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(DownloadTest, InstalledMeansFourRegularFilesWhateverTheirContent) {
  std::filesystem::create_directories(model);
  for (const char* name : {"encoder.int8.onnx", "decoder.int8.onnx", "joiner.int8.onnx", "tokens.txt"}) write_file(model / name, "junk");
  EXPECT_EQ(download(), ok());
  EXPECT_EQ(event_types(), std::vector<std::string>{"complete"});
  EXPECT_TRUE(server.requests().empty());
  // Comparing the dumped text fixes the order of the keys as well as their values.
  EXPECT_EQ(model_status_json(model, *controller).dump(), R"({"downloaded":true,"available":true,"downloading":false})");
}

TEST_F(DownloadTest, DroppedConnectionResumesWithRange) {
  server.set_mode("decoder.int8.onnx", Mode::DropOnce);
  EXPECT_EQ(download(), ok());
  // The server drops the connection halfway, so the retry asks for the rest from that byte on. A
  // file of 1001 bytes would be resumed with "bytes=500-". The single wait of 1000 ms shows that
  // one retry was enough.
  const auto half = contents[1].second.size() / 2;
  EXPECT_EQ(requested("decoder.int8.onnx"), (std::vector<std::string>{"", fmt::format("bytes={}-", half)}));
  EXPECT_EQ(waits, std::vector<std::int64_t>{1000});
  expect_installed();
}

TEST_F(DownloadTest, FullAnswerToAResumedRequestRestartsTheFile) {
  std::filesystem::create_directories(model);
  // Five bytes on disk lead to "bytes=5-". The server answers with the whole file, so the partial
  // one has to be overwritten; appending would leave "stale" in front and fail the checksum.
  write_file(model / "decoder.int8.onnx.tmp", "stale");
  server.set_mode("decoder.int8.onnx", Mode::IgnoreRange);
  EXPECT_EQ(download(), ok());
  EXPECT_EQ(requested("decoder.int8.onnx"), std::vector<std::string>{"bytes=5-"});
  expect_installed();
}

TEST_F(DownloadTest, FailingAttemptsBackOffAndGiveUpWithTheLastError) {
  struct Case {
    const char* name;
    Mode mode;
    std::string error;
  };
  // In the second case the server claims to continue a file that was never begun. Opening the
  // missing partial file fails, and that system error is what gets reported.
  const std::vector<Case> cases = {
      {"not found", Mode::NotFound, "HTTP 404 Not Found"},
      {"206 without a partial file", Mode::Always206, "No such file or directory"},
  };
  for (const auto& c : cases) {
    // Without this the files finished in the previous case would still be there, and the case
    // would not start from an empty folder.
    std::filesystem::remove_all(model);
    server.clear_requests();
    waits.clear();
    speech.shell.clear_events();
    server.set_mode("joiner.int8.onnx", c.mode);
    EXPECT_EQ(download(), failure(c.error)) << c.name;
    // One first attempt and three retries make four requests, with waits of 1000, 2000 and 4000 ms
    // between them and none after the last.
    EXPECT_EQ(requested("joiner.int8.onnx").size(), 4u) << c.name;
    std::vector<std::string> expected_log;
    for (int n = 0; n < 4; ++n)
      expected_log.push_back(fmt::format("WARN [engine] download attempt {} for {}/joiner.int8.onnx failed: {}", n,
                                         server.base_url(), c.error));
    expected_log.push_back("ERROR [engine] model download failed: " + c.error);
    const auto logged = log.lines("[engine]");
    ASSERT_GE(logged.size(), expected_log.size()) << c.name;
    // The log keeps lines from earlier cases, so only the last five count: four warnings, numbered
    // from 0, and the final error.
    EXPECT_EQ(std::vector<std::string>(logged.end() - 5, logged.end()), expected_log) << c.name;
    EXPECT_EQ(waits, (std::vector<std::int64_t>{1000, 2000, 4000})) << c.name;
    EXPECT_FALSE(std::filesystem::exists(model / "joiner.int8.onnx.tmp")) << c.name;
    EXPECT_TRUE(std::filesystem::exists(model / "decoder.int8.onnx")) << c.name;  // finished rows stay
    for (const auto& type : event_types()) EXPECT_EQ(type, "progress") << c.name;
    server.set_mode("joiner.int8.onnx", Mode::Normal);
  }
}

TEST_F(DownloadTest, BackOffWaitsOnTheRealClock) {
  // Without a replacement the download sleeps for real: 1 + 2 + 4 seconds give the lower bound of
  // 7, so this test is slow by design.
  settings.sleep = nullptr;
  server.set_mode("tokens.txt", Mode::NotFound);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(download(), failure("HTTP 404 Not Found"));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(7));
}

TEST_F(DownloadTest, CancelStopsAtTheNextPieceWithoutRetrying) {
  server.set_mode("decoder.int8.onnx", Mode::Slow);
  std::atomic<int> pieces{0};
  server.on_slow_piece = [&] {
    // Comparing with exactly 3 sends the cancel once, in the middle of the transfer, although
    // pieces may go on arriving.
    if (++pieces == 3) {
      EXPECT_EQ(cmd::cancel_model_download(speech.app, cmd::Args({}, nullptr)), Answer(ok()));
    }
  };
  EXPECT_EQ(download(), failure("download cancelled"));
  EXPECT_EQ(log.lines("[engine]"), std::vector<std::string>{"ERROR [engine] model download failed: download cancelled"});
  // A cancel does not count as a failed attempt: there is no second request, no wait and no
  // warning in the log. The partial file is removed, the finished tokens file stays, and the
  // joiner is never begun.
  EXPECT_EQ(requested("decoder.int8.onnx").size(), 1u);
  EXPECT_TRUE(waits.empty());
  EXPECT_FALSE(std::filesystem::exists(model / "decoder.int8.onnx.tmp"));
  EXPECT_TRUE(std::filesystem::exists(model / "tokens.txt"));
  EXPECT_FALSE(std::filesystem::exists(model / "joiner.int8.onnx"));
  for (const auto& type : event_types()) EXPECT_EQ(type, "progress");

  // The flag stays set until the next download clears it at its start.
  EXPECT_TRUE(controller->cancel_requested);
  server.set_mode("decoder.int8.onnx", Mode::Normal);
  EXPECT_EQ(download(), ok());
  expect_installed();
}

TEST_F(DownloadTest, CancelWhileIdleDoesNotStopTheNextDownload) {
  // Cancelling succeeds with nothing running and leaves the flag set. If a download did not reset
  // it at its start, the next one would stop at once.
  EXPECT_EQ(cmd::cancel_model_download(speech.app, cmd::Args({}, nullptr)), Answer(ok()));
  EXPECT_TRUE(controller->cancel_requested);
  EXPECT_EQ(download(), ok());
  EXPECT_FALSE(controller->cancel_requested);
  expect_installed();
}

TEST_F(DownloadTest, ChecksumMismatchStaysOnDiskAndIsReplacedNextRun) {
  // The server now sends other bytes while the expected digest is still that of the real joiner.
  server.put("joiner.int8.onnx", "tampered");
  const auto expected = fmt::format("checksum joiner.int8.onnx: expected {}, got {}", digests[2], sha256_hex("tampered"));
  EXPECT_EQ(download(), failure(expected));
  // The bad file is found under its final name, not as a ".tmp". The next run can therefore not
  // trust a file for being there; it compares digests, skips the two valid rows and fetches the
  // joiner again.
  EXPECT_EQ(read_file(model / "joiner.int8.onnx"), "tampered");

  server.put("joiner.int8.onnx", contents[2].second);
  server.clear_requests();
  speech.shell.clear_events();
  EXPECT_EQ(download(), ok());
  EXPECT_TRUE(requested("tokens.txt").empty());
  EXPECT_TRUE(requested("decoder.int8.onnx").empty());
  EXPECT_EQ(requested("joiner.int8.onnx").size(), 1u);
  // One unthrottled event for each row found valid, carrying the running total.
  const auto events = speech.shell.events();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0].payload.at("downloaded_bytes"), contents[0].second.size());
  // The total is cumulative: files of 10 and 20 bytes would report 10 and then 30.
  EXPECT_EQ(events[1].payload.at("downloaded_bytes"), contents[0].second.size() + contents[1].second.size());
  expect_installed();
}

TEST_F(DownloadTest, AssemblyFailureKeepsThePartsForTheNextRun) {
  std::filesystem::create_directories(model / "encoder.int8.onnx");  // the rename cannot replace a directory
  auto result = download();
  EXPECT_EQ(result.at("success"), false);
  // Only the prefix is compared, because the system's own error text follows it.
  EXPECT_TRUE(result.at("error").get<std::string>().starts_with("rename encoder: ")) << result;
  // The joined file exists beside its parts because the parts are deleted only after the rename
  // has worked.
  for (const char* part : {"encoder.int8.onnx.part1", "encoder.int8.onnx.part2", "encoder.int8.onnx.part3", "encoder.int8.onnx.assembling"})
    EXPECT_TRUE(std::filesystem::exists(model / part)) << part;
  EXPECT_EQ(event_types().back(), "installing");

  // remove deletes the directory because it is empty. The next run then finds every part valid on
  // disk and installs without a single request.
  std::filesystem::remove(model / "encoder.int8.onnx");
  server.clear_requests();
  EXPECT_EQ(download(), ok());
  EXPECT_TRUE(server.requests().empty());
  expect_installed();
}

TEST_F(DownloadTest, BusyControllerRefusesAtOnce) {
  controller->in_progress = true;
  // Set beforehand to show that a refused call leaves both flags alone. Clearing this one would
  // undo a cancel meant for the download already running.
  controller->cancel_requested = true;
  EXPECT_EQ(download(), failure("download already in progress"));
  EXPECT_TRUE(log.lines("[engine]").empty());
  EXPECT_TRUE(controller->in_progress);
  EXPECT_TRUE(controller->cancel_requested);
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(speech.shell.events().empty());
  EXPECT_EQ(model_status_json(model, *controller).dump(), R"({"downloaded":false,"available":true,"downloading":true})");
}

TEST(DownloadProgress, PercentageTruncatesAndCaps) {
  // The values sit on both sides of the steps. 6704787 * 100 is 670478700, just under the total of
  // 670478772, so it gives 0; one byte more gives 670478800 and 1. A single missing byte still
  // reads 99, and counts beyond the total stay at 100.
  const std::vector<std::pair<std::uint64_t, int>> cases = {
      {0, 0}, {6704787, 0}, {6704788, 1}, {335239386, 50}, {670478771, 99}, {670478772, 100}, {UINT64_MAX, 100},
  };
  for (auto [bytes, percent] : cases) EXPECT_EQ(progress_percentage(bytes), percent) << bytes;
  EXPECT_EQ((DownloadProgress{DownloadProgress::Type::Progress, 335239386}.to_json().dump()),
            R"({"type":"progress","downloaded_bytes":335239386,"total_bytes":670478772,"percentage":50})");
  // The installing and complete events carry no byte counts, just a percentage of 100.
  EXPECT_EQ(DownloadProgress{DownloadProgress::Type::Installing}.to_json().dump(), R"({"type":"installing","percentage":100})");
  EXPECT_EQ(DownloadProgress{DownloadProgress::Type::Complete}.to_json().dump(), R"({"type":"complete","percentage":100})");
}

TEST(DownloadProgress, ThrottleAllowsOneEventPerHundredMilliseconds) {
  using namespace std::chrono_literals;
  ProgressThrottle throttle;
  // Times are made up and passed in, so the test does not sleep.
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  // The gap is measured from the last event allowed, not from the last one asked about. After 0 ms
  // the next is due at 100 ms, although 50 ms was refused in between; 199 ms is then 99 ms later
  // and refused, and 250 ms is allowed.
  const std::vector<std::pair<std::chrono::microseconds, bool>> pieces = {
      {0us, true}, {50ms, false}, {99999us, false}, {100ms, true}, {150ms, false}, {199ms, false}, {250ms, true},
  };
  for (auto [at, due] : pieces) EXPECT_EQ(throttle.due(t0 + at), due) << at.count();
}

TEST(DownloadFiles, DigestCheckReadsInPiecesAndComparesExactly) {
  TempDir dir("sha");
  const auto path = dir.path() / "data";
  // 200000 bytes are three full pieces of 65536 and a rest of 3392, so a short last piece is
  // hashed too.
  std::string data(200000, 'x');  // several 64 KiB pieces
  write_file(path, data);
  EXPECT_TRUE(verify_file_sha256(path, sha256_hex(data)).has_value());
  auto wrong = verify_file_sha256(path, std::string(64, '0'));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error(), fmt::format("expected {}, got {}", std::string(64, '0'), sha256_hex(data)));
  // A file that cannot be opened reports the system's error, not a digest mismatch.
  EXPECT_EQ(verify_file_sha256(dir.path() / "missing", sha256_hex(data)).error(), "No such file or directory");
  // Upper-case digests never match: the comparison is byte for byte.
  std::string upper = sha256_hex(data);
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  EXPECT_FALSE(verify_file_sha256(path, upper).has_value());
}

}  // namespace
}  // namespace mirelo
