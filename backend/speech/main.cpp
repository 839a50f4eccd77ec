// mirelo-speech: the process that holds one offline recognizer for the program and decodes with
// it (the protocol is in src/speech_wire.h). The program starts it with exec; it ends when the
// program closes the control channel or dies, and whatever the library does to it (exit() on
// some malformed models, a crash, a hang) stays inside it.
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>

#include "sample_list.h"
#include "sherpa.h"
#include "speech_wire.h"
#include "warm_model.h"

namespace {

namespace wire = mirelo::speech_wire;

constexpr std::uint32_t MAX_PATH_TEXT = 1 << 16;
// Far beyond the longest recording (390 s at 16 kHz); a count above it is not ours.
constexpr std::uint64_t MAX_SAMPLES = 1u << 28;

const SherpaOnnxOfflineRecognizer* g_recognizer = nullptr;

const SherpaOnnxOfflineRecognizer* create_recognizer(std::int32_t sample_rate, std::int32_t feature_dim, std::int32_t threads,
                                                     const std::string& encoder, const std::string& decoder,
                                                     const std::string& joiner, const std::string& tokens) {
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
    return SherpaOnnxCreateOfflineRecognizer(&config);
  } catch (...) {
    return nullptr;
  }
}

// One file of the built-in model, held in memory under a path the library can open.
struct MemoryFile {
  int fd = -1;
  std::string path;
  MemoryFile() = default;
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;
  ~MemoryFile() {
    if (fd >= 0) ::close(fd);
  }
  bool fill(const mirelo::speech::WarmModelFile& file) {
    fd = ::memfd_create(std::string(file.name).c_str(), MFD_CLOEXEC);
    if (fd < 0) return false;
    path = "/proc/self/fd/" + std::to_string(fd);
    const auto* p = file.bytes.data();
    for (std::size_t left = file.bytes.size(); left > 0;) {
      const ssize_t n = ::write(fd, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    return true;
  }
};

// The first recognizer of a process costs ONNX Runtime's one-time set-up (its operator schema
// and kernel registries, a few hundred milliseconds of allocation and page faults); any later
// one costs only its own model. A spare process pays it on the built-in tiny model while nobody
// waits for it, with the thread count of the real load (its first thread pool has costs of its
// own). The recognizer made is the caller's to destroy.
const SherpaOnnxOfflineRecognizer* warm_up(std::int32_t threads) {
  namespace warm = mirelo::speech;
  std::array<MemoryFile, warm::WARM_MODEL_FILES.size()> files;
  for (std::size_t i = 0; i < files.size(); ++i)
    if (!files[i].fill(warm::WARM_MODEL_FILES[i])) return nullptr;
  return create_recognizer(warm::WARM_SAMPLE_RATE, warm::WARM_FEATURE_DIM, threads, files[0].path, files[1].path,
                           files[2].path, files[3].path);
}

// Whether the load request is already there: a process started for a load that is waiting
// does not warm up first, which would only add the tiny model's own cost.
bool request_waiting(int control) {
  pollfd ready{control, POLLIN, 0};
  return ::poll(&ready, 1, 0) > 0;
}

struct Stream {
  const SherpaOnnxOfflineStream* stream;
  ~Stream() {
    if (stream) SherpaOnnxDestroyOfflineStream(stream);
  }
};

void answer_failed(int fd, std::string_view why) {
  wire::write_value(fd, wire::DecodeReply::Failed) && wire::write_text<std::uint64_t>(fd, why);
}

// One decode on its own socket; the answer goes back on the same socket.
void serve_decode(int fd) {
  std::int32_t rate = 0;
  std::uint64_t count = 0;
  int file = -1;
  if (!wire::read_value(fd, rate) || !wire::read_value(fd, count)) {
    // The program is gone or gave up on this decode.
  } else if (count > MAX_SAMPLES) {
    answer_failed(fd, "too many samples");
  } else if ((file = wire::receive_descriptor(fd)) >= 0) {
    auto samples = mirelo::engine::SampleList::map(file, count);
    if (!samples) {
      answer_failed(fd, samples.error());
    } else {
      try {
        Stream stream{SherpaOnnxCreateOfflineStream(g_recognizer)};
        // The stream keeps its own features of the samples: the mapping is not needed after this.
        SherpaOnnxAcceptWaveformOffline(stream.stream, rate, samples->samples().data(), static_cast<std::int32_t>(count));
        *samples = mirelo::engine::SampleList();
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
        answer_failed(fd, e.what());
      } catch (...) {
        answer_failed(fd, "unknown error");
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

  const char* version = SherpaOnnxGetVersionStr();
  const bool pinned = version && std::string_view(version) == mirelo::sherpa::PINNED_VERSION;
  // A load that comes during the warm-up waits in the channel until the warm-up recognizer is
  // made: it then finds the set-up done, as it would have done it itself. That recognizer is
  // destroyed at once when nobody waits, else once the load is answered (stopping its threads
  // takes a moment). What stays after it is the set-up and the allocator's free memory, which
  // the real load reuses; handing that memory back would only make the load fault it in again.
  const std::int32_t warm_threads = argc >= 3 ? std::max(1, std::atoi(argv[2])) : 1;
  const SherpaOnnxOfflineRecognizer* warm = pinned && !request_waiting(control) ? warm_up(warm_threads) : nullptr;
  if (warm) {
    if (!request_waiting(control)) {
      SherpaOnnxDestroyOfflineRecognizer(warm);
      warm = nullptr;
    }
    if (!wire::write_value(control, wire::LoadReply::Warmed)) return 0;
  }

  std::int32_t sample_rate = 0, feature_dim = 0, threads = 0;
  std::string encoder, decoder, joiner, tokens;
  if (!wire::read_value(control, sample_rate) || !wire::read_value(control, feature_dim) ||
      !wire::read_value(control, threads))
    return 0;
  for (std::string* text : {&encoder, &decoder, &joiner, &tokens})
    if (!wire::read_text<std::uint32_t>(control, *text, MAX_PATH_TEXT)) return 0;
  if (!wire::write_value(control, wire::LoadReply::Received)) return 0;

  if (!pinned) {
    wire::write_value(control, wire::LoadReply::LibraryMismatch) &&
        wire::write_text<std::uint32_t>(control, version ? version : "(none)");
    return 1;
  }
  g_recognizer = create_recognizer(sample_rate, feature_dim, threads, encoder, decoder, joiner, tokens);
  if (!g_recognizer) {
    wire::write_value(control, wire::LoadReply::Refused);
    return 1;
  }
  if (!wire::write_value(control, wire::LoadReply::Created)) return 0;
  // Beside the decodes, which need not wait for it either.
  if (warm) std::thread(SherpaOnnxDestroyOfflineRecognizer, warm).detach();

  // Decodes run side by side, each on its own thread and stream.
  for (int fd; (fd = wire::receive_descriptor(control)) >= 0;) std::thread(serve_decode, fd).detach();
  // The program closed the channel: nothing is decoding any more. Leave without tearing the
  // recognizer down; the system reclaims it at once.
  ::_exit(0);
}
