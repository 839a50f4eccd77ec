// Enhancement overhead beyond the server's own time: building the request, sending it and reading
// the reply, against a local server that answers at once, for a 2,000-byte transcript with a
// vocabulary of 20 entries. The bar: at most 2 ms (median) per enhancement.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>

#include "config.h"
#include "enhancer.h"
#include "eula.h"
#include "keychain.h"
#include "platform/fake/fake_credentials.h"
#include "stub_server.h"

namespace {

namespace fs = std::filesystem;

void BM_EnhanceTranscript2000Bytes(benchmark::State& state) {
  mirelo::testing_support::StubServer server;
  std::string transcript;
  while (transcript.size() < 2000) transcript += "so um basically we should ship version four dot two on friday ";
  transcript.resize(2000);
  server.reply(200, nlohmann::json{{"id", "gen-1"},
                                   {"choices", {{{"finish_reason", "stop"}, {"message", {{"role", "assistant"}, {"content", transcript}}}}}},
                                   {"usage", {{"total_tokens", 900}}}}
                        .dump());

  mirelo::fake::FakeCredentialStore credentials;
  credentials.put(mirelo::KEYCHAIN_SERVICE, mirelo::EULA_ITEM,
                  R"({"hash":")" + mirelo::current_eula_hash() + R"(","accepted_at_unix":0,"app_version":"2.4.0"})");
  credentials.put(mirelo::KEYCHAIN_SERVICE, mirelo::OPENROUTER_KEY_ITEM, "sk-or-bench");
  mirelo::ConfigStore config(fs::temp_directory_path() / "mirelo-enhancer-bench-unused.json");
  std::vector<mirelo::VocabularyEntry> vocabulary;
  for (int i = 0; i < 20; ++i) vocabulary.push_back({{"cube cuttle " + std::to_string(i)}, "kubectl" + std::to_string(i)});
  const std::string url = server.url("/api/v1/chat/completions");

  for (auto _ : state) {
    auto enhanced = mirelo::enhance_transcript(credentials, config, transcript, vocabulary, url);
    if (!enhanced) state.SkipWithError(enhanced.error().c_str());
    benchmark::DoNotOptimize(enhanced);
  }
}
BENCHMARK(BM_EnhanceTranscript2000Bytes)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(9)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
