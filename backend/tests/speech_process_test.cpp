// The speech process as a server of the wire protocol, spoken to directly: what the program's own
// side never sends must still be answered, and must not end the process.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "speech_fixture.h"
#include "speech_process.h"
#include "speech_wire.h"
#include "transcribe.h"

extern char** environ;

namespace mirelo {
namespace {

namespace wire = speech_wire;

// mirelo-speech with a recognizer of the tiny model, on a control channel of the test's own.
class RawSpeechProcess {
 public:
  RawSpeechProcess() {
    int pair[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    control_ = pair[0];
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pair[1], wire::CONTROL_FD);
    const std::string program = engine::default_speech_program().string(), parent = std::to_string(::getpid());
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(parent.c_str()), const_cast<char*>("1"), nullptr};
    EXPECT_EQ(::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ), 0) << program;
    posix_spawn_file_actions_destroy(&actions);
    ::close(pair[1]);
  }
  ~RawSpeechProcess() {
    ::close(control_);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

  bool load_tiny_model() {
    const auto dir = testing_support::tiny_model_dir();
    bool sent = wire::write_value(control_, std::int32_t{16000}) && wire::write_value(control_, std::int32_t{80}) &&
                wire::write_value(control_, std::int32_t{1});
    for (const char* name : {"encoder.int8.onnx", "decoder.int8.onnx", "joiner.int8.onnx", "tokens.txt"})
      sent = sent && wire::write_text<std::uint32_t>(control_, (dir / name).string());
    wire::LoadReply reply{};
    while (sent && wire::read_value(control_, reply) && (reply == wire::LoadReply::Warmed || reply == wire::LoadReply::Received)) {
    }
    return sent && reply == wire::LoadReply::Created;
  }

  struct Answer {
    wire::DecodeReply reply{};
    std::string text;
  };
  /// One decode announcing `count` samples in `file`; no reply reads as reply 0.
  Answer decode(std::uint64_t count, int file) {
    int pair[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    Answer answer;
    const bool handed = wire::send_descriptor(control_, pair[1]);
    // Only the process holds its end now, so its end reads as the socket closing.
    ::close(pair[1]);
    const timeval limit{60, 0};
    ::setsockopt(pair[0], SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (handed && wire::write_value(pair[0], std::int32_t{16000}) && wire::write_value(pair[0], count) &&
        wire::send_descriptor(pair[0], file) && wire::read_value(pair[0], answer.reply))
      wire::read_text<std::uint64_t>(pair[0], answer.text, 1 << 20);
    ::close(pair[0]);
    return answer;
  }

  bool running() const { return ::kill(pid_, 0) == 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  int control_ = -1;
  pid_t pid_ = -1;
};

TEST(SpeechProcessWire, FilesItCannotReadAreRefusedAndTheProcessKeepsServing) {
  RawSpeechProcess process;
  ASSERT_TRUE(process.load_tiny_model());
  const auto speech = testing_support::tone(1.0);
  const auto bytes = std::as_bytes(std::span(speech));

  // A sealed file of a tenth of the samples announced: mapped whole, its end would be a SIGBUS.
  const int short_file = ::memfd_create("short", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  ASSERT_EQ(::write(short_file, bytes.data(), bytes.size() / 10), static_cast<ssize_t>(bytes.size() / 10));
  ASSERT_EQ(::fcntl(short_file, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW), 0);
  // The right size, but the sender could still cut it short while it is read.
  const int unsealed = ::memfd_create("unsealed", MFD_CLOEXEC);
  ASSERT_EQ(::write(unsealed, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));

  struct Case {
    const char* name;
    int file;
    std::string why;
  };
  const std::vector<Case> cases = {
      {"shorter than announced", short_file, "cannot read the samples: the file holds 6400 bytes, too few for 16000 samples"},
      {"may shrink", unsealed, "cannot read the samples: the file may shrink"},
  };
  for (const auto& c : cases) {
    const auto answer = process.decode(speech.size(), c.file);
    EXPECT_EQ(answer.reply, wire::DecodeReply::Failed) << c.name;
    EXPECT_EQ(answer.text, c.why) << c.name;
    ::close(c.file);
  }
  ASSERT_TRUE(process.running());

  const auto samples = testing_support::sample_list(speech);
  const auto answer = process.decode(samples.size(), samples.descriptor());
  ASSERT_EQ(answer.reply, wire::DecodeReply::Result) << answer.text;
  EXPECT_EQ(read_recognizer_result(answer.text), "hello world");
}

// How a load ends, by what happens to its process: a refusal of the files (the library's answer,
// or its exit()) is the model's fault; a process killed from outside, or one that does not
// answer, is lost. One asked to confirm the request in time is given up when it has not, unless
// it is busy. Unless it made the recognizer, the process is ended and reaped by the time the
// call returns.
TEST(SpeechProcessLoad, ARefusalIsToldApartFromALostProcessAndTheProcessIsEnded) {
  testing_support::TempDir dir("speech-load");
  const auto model = dir.path() / "model";
  const auto hung = dir.path() / "hung-speech";
  testing_support::write_file(hung, "#!/bin/sh\nexec sleep 600\n");
  std::filesystem::permissions(hung, std::filesystem::perms::owner_all);
  const auto real = engine::default_speech_program();
  // Busy for two seconds before it listens, as a process warming its library up on a loaded
  // machine is; then the real program, which finds the request waiting.
  const auto busy = dir.path() / "busy-speech";
  testing_support::write_file(busy, "#!/bin/bash\nwhile ((SECONDS < 2)); do :; done\nexec '" + real.string() + "' \"$@\"\n");
  std::filesystem::permissions(busy, std::filesystem::perms::owner_all);
  using Created = engine::SpeechProcess::Created;
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    std::filesystem::path program;
    std::function<void()> spoil;
    std::function<void(engine::SpeechProcess&)> before_load;
    std::optional<milliseconds> answer_limit;
    milliseconds limit;
    Created created;
    std::string detail;
  };
  const auto nothing = [] {};
  const auto untouched = [](engine::SpeechProcess&) {};
  // Warmed up and waiting for a load, as a spare process is, and then sent `signal`.
  const auto warmed_then = [](int signal) {
    return [signal](engine::SpeechProcess& process) {
      ASSERT_TRUE(process.wait_warmed(std::chrono::seconds(60)));
      ASSERT_EQ(::kill(process.pid(), signal), 0);
    };
  };
  const std::vector<Case> cases = {
      {"the library refuses a directory", real,
       [&] {
         std::filesystem::remove(model / "encoder.int8.onnx");
         std::filesystem::create_directory(model / "encoder.int8.onnx");
       },
       untouched, std::nullopt, milliseconds(60'000), Created::Refused, ""},
      {"the library exits on tokens without <blk>", real,
       [&] { testing_support::write_file(model / "tokens.txt", "\u2581hello 0\n\u2581world 1\nx 2\n"); }, untouched,
       std::nullopt, milliseconds(60'000), Created::Refused, "the speech process exited with status 255"},
      {"killed", real, nothing, warmed_then(SIGKILL), std::nullopt, milliseconds(60'000), Created::Lost,
       "the speech process was ended by signal 9 (Killed)"},
      {"hung", hung, nothing, untouched, std::nullopt, milliseconds(500), Created::Lost,
       "the speech process gave the load no answer within 0.5 s and was ended"},
      {"stopped, asked to answer", real, nothing, warmed_then(SIGSTOP), milliseconds(500), milliseconds(60'000),
       Created::Unanswered, ""},
      // Alive, but it does nothing: stuck.
      {"asleep, asked to answer", hung, nothing, untouched, milliseconds(500), milliseconds(60'000), Created::Unanswered, ""},
      // Busy: it answers once it gets to it.
      {"busy, asked to answer", busy, nothing, untouched, milliseconds(500), milliseconds(60'000), Created::Yes, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(model);
    testing_support::install_tiny_model(model);
    c.spoil();
    auto process = engine::SpeechProcess::start(c.program, 1);
    ASSERT_TRUE(process) << process.error();
    const pid_t pid = (*process)->pid();
    c.before_load(**process);
    const engine::RecognizerSetup setup{(model / "encoder.int8.onnx").string(), (model / "decoder.int8.onnx").string(),
                                        (model / "joiner.int8.onnx").string(), (model / "tokens.txt").string(), 16000, 80, 1};
    std::string detail;
    EXPECT_EQ((*process)->create_recognizer(setup, c.answer_limit, c.limit, detail), c.created) << detail;
    if (!c.detail.empty()) {
      EXPECT_EQ(detail, c.detail);
    }
    if (c.created != Created::Refused && c.created != Created::Yes) {
      EXPECT_TRUE(::kill(pid, 0) != 0 && errno == ESRCH) << "not ended and reaped";
    }
  }
}

}  // namespace
}  // namespace mirelo
