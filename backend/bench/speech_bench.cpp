// Performance bars of speech recognition:
//  - verify_file_sha256 on a 600 MB file within 10% of sha256sum on the same file (same run);
//  - a model-file download from a loopback server at 300 MB/s or more;
//  - apply_vocabulary with 2000 patterns over 10 000 characters in 10 ms or less;
//  - transcribe_pcm's own work beyond the recognizer's calls in 5 ms or less for 10 s of audio;
//  - load_model of a good model within 1.15x of SherpaOnnxCreateOfflineRecognizer called directly
//    on the same files (same run).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>

#include "http.h"
#include "model.h"
#include "model_server.h"
#include "sherpa.h"
#include "speech_fixture.h"
#include "transcribe.h"
#include "vocabulary.h"

namespace mirelo {
namespace {

using Clock = std::chrono::steady_clock;
double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::string pseudo_random_bytes(std::size_t size) {
  std::string data(size, '\0');
  std::mt19937_64 rng(42);
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    const auto v = rng();
    std::memcpy(data.data() + i, &v, 8);
  }
  return data;
}

void BM_VerifySha256VersusSha256sum(benchmark::State& state) {
  testing_support::TempDir dir("bench-sha");
  const auto path = dir.path() / "model.bin";
  {
    const std::string block = pseudo_random_bytes(8 << 20);
    std::ofstream out(path, std::ios::binary);
    for (int i = 0; i < 75; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));  // 600 MiB
  }
  const std::string command = "sha256sum '" + path.string() + "'";
  std::string reference;
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    FILE* pipe = popen(command.c_str(), "r");
    char line[128] = {};
    if (!pipe || !std::fgets(line, sizeof line, pipe)) state.SkipWithError("sha256sum failed");
    if (pipe) pclose(pipe);
    theirs += seconds_since(start);
    reference.assign(line, 64);

    start = Clock::now();
    auto verified = verify_file_sha256(path, reference);
    const double t = seconds_since(start);
    ours += t;
    state.SetIterationTime(t);
    if (!verified) state.SkipWithError(verified.error().c_str());
  }
  state.counters["ours_s"] = benchmark::Counter(ours, benchmark::Counter::kAvgIterations);
  state.counters["sha256sum_s"] = benchmark::Counter(theirs, benchmark::Counter::kAvgIterations);
  state.counters["ratio"] = ours / theirs;
}
BENCHMARK(BM_VerifySha256VersusSha256sum)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_DownloadFromLoopback(benchmark::State& state) {
  testing_support::TempDir dir("bench-download");
  testing_support::ModelServer server;
  const std::size_t size = 512u << 20;
  server.put("encoder.int8.onnx.part1", pseudo_random_bytes(size));
  testing_support::SpeechApp speech(dir.path() / "model");
  std::filesystem::create_directories(dir.path() / "model");
  DownloadController controller;
  const auto dest = dir.path() / "model" / "encoder.int8.onnx.part1";
  auto client = http_client_builder().build();
  if (!client) {
    state.SkipWithError(client.error().c_str());
    return;
  }
  for (auto _ : state) {
    std::filesystem::remove(dest);
    const auto start = Clock::now();
    auto fetched = download_file(speech.app, *client, server.base_url() + "/encoder.int8.onnx.part1", dest, controller, 0);
    state.SetIterationTime(seconds_since(start));
    if (!fetched || *fetched != size) state.SkipWithError("download failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_DownloadFromLoopback)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// Argument 0: Latin letters; 1: Cyrillic letters, which take the full Unicode case mapping.
void BM_ApplyVocabulary2000Patterns(benchmark::State& state) {
  std::mt19937 rng(7);
  const bool cyrillic = state.range(0) == 1;
  auto word = [&](int min_len, int max_len) {
    std::string w;
    const int len = std::uniform_int_distribution<int>(min_len, max_len)(rng);
    for (int i = 0; i < len; ++i) {
      const int letter = std::uniform_int_distribution<int>(0, 25)(rng);
      if (cyrillic) {
        const char32_t c = U'\u0430' + static_cast<char32_t>(letter);  // а, б, в, ...
        w += static_cast<char>(0xC0 | (c >> 6));
        w += static_cast<char>(0x80 | (c & 0x3F));
      } else {
        w.push_back(static_cast<char>('a' + letter));
      }
    }
    return w;
  };
  std::vector<VocabularyEntry> entries;
  for (int e = 0; e < 200; ++e) {
    VocabularyEntry entry{{}, word(3, 12)};
    for (int s = 0; s < 10; ++s) entry.heard.push_back(word(2, 6) + (s % 2 ? " " + word(2, 6) : ""));
    entries.push_back(std::move(entry));
  }
  std::string text;
  std::size_t chars = 0;
  while (chars < 10000) {
    const auto w = word(1, 8);
    text += w + " ";
    chars += (cyrillic ? w.size() / 2 : w.size()) + 1;
  }
  for (auto _ : state) benchmark::DoNotOptimize(apply_vocabulary(text, entries));
}
BENCHMARK(BM_ApplyVocabulary2000Patterns)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The command's own work (checks, the copy into samples, the hand-off to the blocking pool,
// the vocabulary, the final form) is the full call's time less the decode's. The decode is
// timed on the blocking pool as the command runs it, the two are run in alternating order so
// that neither always finds warm caches, and the fastest run of each is compared, which keeps
// the machine's noise out of a difference of a few milliseconds.
void BM_TranscribeOverhead10s(benchmark::State& state) {
  testing_support::TempDir dir("bench-transcribe");
  testing_support::SpeechApp speech(dir.path() / "model");
  speech.accept_eula();
  testing_support::install_tiny_model(dir.path() / "model");
  if (!testing_support::run_task(speech.app, engine::load_model(speech.app))) {
    state.SkipWithError("model load failed");
    return;
  }
  std::vector<VocabularyEntry> vocabulary(200, VocabularyEntry{{"hello world", "good day"}, "Hi"});
  (void)speech.config->set("vocabulary", vocabulary_json(vocabulary));
  const auto samples = testing_support::tone(10.0);
  const CallBody body(testing_support::pcm_bytes(samples));
  double full = 1e9, decode = 1e9;
  bool full_first = true;
  for (auto _ : state) {
    auto run_full = [&] {
      const auto start = Clock::now();
      auto result = testing_support::run_task(speech.app, transcribe_pcm_command(speech.app, testing_support::bytes_args(body)));
      full = std::min(full, seconds_since(start));
      if (!result || !result->success) state.SkipWithError(result ? "no transcript" : result.error().c_str());
    };
    auto run_decode = [&] {
      // Made before the clock starts: the copy into the sample list is the command's own work.
      auto list = testing_support::sample_list(samples);
      const auto start = Clock::now();
      benchmark::DoNotOptimize(speech.app
                                   .spawn_blocking([&] {
                                     return decode_utterance(speech.engine->current_recognizer(), std::move(list));
                                   })
                                   .get());
      decode = std::min(decode, seconds_since(start));
    };
    if (full_first) {
      run_full();
      run_decode();
    } else {
      run_decode();
      run_full();
    }
    full_first = !full_first;
  }
  state.counters["full_ms"] = full * 1000;
  state.counters["decode_ms"] = decode * 1000;
  state.counters["overhead_ms"] = (full - decode) * 1000;
}
BENCHMARK(BM_TranscribeOverhead10s)->Iterations(40)->Unit(benchmark::kMillisecond);

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// The recognizer made in this process with the configuration load_model gives it.
const SherpaOnnxOfflineRecognizer* create_directly(const std::filesystem::path& dir) {
  const std::string encoder = dir / "encoder.int8.onnx", decoder = dir / "decoder.int8.onnx",
                    joiner = dir / "joiner.int8.onnx", tokens = dir / "tokens.txt";
  sherpa::SherpaConfigBuffer buffer;
  auto& config = buffer.config();
  config.feat_config.sample_rate = engine::RECOGNIZER_SAMPLE_RATE;
  config.feat_config.feature_dim = engine::RECOGNIZER_FEATURE_DIM;
  config.model_config.transducer.encoder = encoder.c_str();
  config.model_config.transducer.decoder = decoder.c_str();
  config.model_config.transducer.joiner = joiner.c_str();
  config.model_config.tokens = tokens.c_str();
  config.model_config.num_threads = engine::recognizer_threads(sysconf(_SC_NPROCESSORS_ONLN));
  config.model_config.provider = "cpu";
  return SherpaOnnxCreateOfflineRecognizer(&config);
}

// load_model on the tiny model against the library's own create on the same files in this
// process, where the library is set up already; alternating which goes first; medians of both.
// Argument 0: reloads in a running program, each finding the spare speech process warmed up
// (the page asks for the model well after setup started the spare). 1: a load that finds no
// spare, so that its process is started for it and does not warm up (every load did so before
// the warm-up). 2: a load that comes while the spare is warming up.
// MIRELO_BENCH_MODEL_DIR names another model's directory (the real one, or a larger test model)
// to measure in place of the tiny one.
void BM_LoadModelVersusDirectCreate(benchmark::State& state) {
  testing_support::TempDir dir("bench-load");
  auto model = dir.path() / "model";
  if (const char* other = std::getenv("MIRELO_BENCH_MODEL_DIR"))
    model = other;
  else
    testing_support::install_tiny_model(model);
  auto speech = std::make_unique<testing_support::SpeechApp>(model);
  std::vector<double> ours, direct;
  bool ours_first = true;
  for (auto _ : state) {
    state.PauseTiming();
    switch (state.range(0)) {
      case 0:
        speech->engine->prepare_speech_process();
        if (!speech->engine->wait_spare_warmed(std::chrono::seconds(30))) state.SkipWithError("the spare did not warm up");
        break;
      case 1:
        speech = std::make_unique<testing_support::SpeechApp>(model);
        break;
      case 2:
        speech = std::make_unique<testing_support::SpeechApp>(model);
        speech->engine->prepare_speech_process();
        // About when its libraries are loaded and the warm-up has begun.
        std::this_thread::sleep_for(std::chrono::milliseconds(120));
        break;
    }
    state.ResumeTiming();
    auto run_ours = [&] {
      const auto start = Clock::now();
      auto loaded = testing_support::run_task(speech->app, engine::load_model(speech->app));
      ours.push_back(seconds_since(start));
      if (!loaded) state.SkipWithError(loaded.error().c_str());
    };
    auto run_direct = [&] {
      const auto start = Clock::now();
      const auto* raw = create_directly(model);
      direct.push_back(seconds_since(start));
      if (!raw) state.SkipWithError("the library refused the tiny model");
      else SherpaOnnxDestroyOfflineRecognizer(raw);
    };
    if (ours_first) {
      run_ours();
      run_direct();
    } else {
      run_direct();
      run_ours();
    }
    ours_first = !ours_first;
  }
  double load[3] = {};
  getloadavg(load, 3);
  state.counters["load_model_ms"] = median(ours) * 1000;
  state.counters["direct_ms"] = median(direct) * 1000;
  state.counters["ratio"] = median(ours) / median(direct);
  state.counters["loadavg"] = load[0];
}
BENCHMARK(BM_LoadModelVersusDirectCreate)->Arg(0)->Arg(1)->Arg(2)->Iterations(30)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace mirelo

BENCHMARK_MAIN();
