// mirelo-speech: the process that holds one offline recognizer for the program and decodes with
// it (the protocol is in src/speech_wire.h). The program starts it with exec; it ends when the
// program closes the control channel or dies, and whatever the library does to it (exit() on
// some malformed models, a crash, a hang) stays inside it.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "sherpa.h"
#include "speech_wire.h"

namespace {

namespace wire = mirelo::speech_wire;

constexpr std::uint32_t MAX_PATH_TEXT = 1 << 16;
// Far beyond the longest recording (390 s at 16 kHz); a count above it is not ours.
constexpr std::uint64_t MAX_SAMPLES = 1u << 28;

const SherpaOnnxOfflineRecognizer* g_recognizer = nullptr;

struct Stream {
  const SherpaOnnxOfflineStream* stream;
  ~Stream() {
    if (stream) SherpaOnnxDestroyOfflineStream(stream);
  }
};

// One decode on its own socket; the answer goes back on the same socket.
void serve_decode(int fd) {
  std::int32_t rate = 0;
  std::uint64_t count = 0;
  std::vector<float> samples;
  if (wire::read_value(fd, rate) && wire::read_value(fd, count) && count <= MAX_SAMPLES) {
    samples.resize(count);
    if (wire::read_all(fd, samples.data(), count * sizeof(float))) {
      try {
        Stream stream{SherpaOnnxCreateOfflineStream(g_recognizer)};
        SherpaOnnxAcceptWaveformOffline(stream.stream, rate, samples.data(), static_cast<std::int32_t>(samples.size()));
        SherpaOnnxDecodeOfflineStream(g_recognizer, stream.stream);
        const char* json = SherpaOnnxGetOfflineStreamResultAsJson(stream.stream);
        if (!json) {
          wire::write_value(fd, wire::DecodeReply::NoResult);
        } else {
          const std::string text(json);
          SherpaOnnxDestroyOfflineStreamResultJson(json);
          wire::write_value(fd, wire::DecodeReply::Result) && wire::write_text<std::uint64_t>(fd, text);
        }
      } catch (const std::exception& e) {
        wire::write_value(fd, wire::DecodeReply::Failed) && wire::write_text<std::uint64_t>(fd, e.what());
      } catch (...) {
        wire::write_value(fd, wire::DecodeReply::Failed) && wire::write_text<std::uint64_t>(fd, "unknown error");
      }
    }
  }
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  // Die with the program, even while the library is busy or stuck; a program that died before
  // this line is no longer the parent.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (argc < 2 || ::getppid() != static_cast<pid_t>(std::atoll(argv[1]))) return 2;
  ::signal(SIGPIPE, SIG_IGN);
  const int control = wire::CONTROL_FD;

  std::int32_t sample_rate = 0, feature_dim = 0, threads = 0;
  std::string encoder, decoder, joiner, tokens;
  if (!wire::read_value(control, sample_rate) || !wire::read_value(control, feature_dim) ||
      !wire::read_value(control, threads))
    return 0;
  for (std::string* text : {&encoder, &decoder, &joiner, &tokens})
    if (!wire::read_text<std::uint32_t>(control, *text, MAX_PATH_TEXT)) return 0;

  const char* version = SherpaOnnxGetVersionStr();
  if (!version || std::string_view(version) != mirelo::sherpa::PINNED_VERSION) {
    wire::write_value(control, wire::LoadReply::LibraryMismatch) &&
        wire::write_text<std::uint32_t>(control, version ? version : "(none)");
    return 1;
  }
  mirelo::sherpa::SherpaConfigBuffer buffer;
  auto& config = buffer.config();
  config.feat_config.sample_rate = sample_rate;
  config.feat_config.feature_dim = feature_dim;
  config.model_config.transducer.encoder = encoder.c_str();
  config.model_config.transducer.decoder = decoder.c_str();
  config.model_config.transducer.joiner = joiner.c_str();
  config.model_config.tokens = tokens.c_str();
  config.model_config.num_threads = threads;
  config.model_config.debug = 0;
  config.model_config.provider = "cpu";
  try {
    g_recognizer = SherpaOnnxCreateOfflineRecognizer(&config);
  } catch (...) {
    g_recognizer = nullptr;
  }
  if (!g_recognizer) {
    wire::write_value(control, wire::LoadReply::Refused);
    return 1;
  }
  if (!wire::write_value(control, wire::LoadReply::Created)) return 0;

  // Decodes run side by side, each on its own thread and stream.
  for (int fd; (fd = wire::receive_descriptor(control)) >= 0;) std::thread(serve_decode, fd).detach();
  // The program closed the channel: nothing is decoding any more. Leave without tearing the
  // recognizer down; the system reclaims it at once.
  ::_exit(0);
}
