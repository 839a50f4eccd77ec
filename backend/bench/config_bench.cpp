// ConfigStore::set rewrites the whole file; with the largest vocabulary stored (200 entries) one
// call must stay well under 2 ms (median).
#include <benchmark/benchmark.h>

#include <filesystem>

#include "config.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Each entry has three heard forms and one written form: entry 7 hears "kubernetes number 7",
// "cube 7" and "k eight s", and writes "Kubernetes-7".
json vocabulary(int entries) {
  json list = json::array();
  for (int i = 0; i < entries; ++i) {
    list.push_back({{"heard", {"kubernetes number " + std::to_string(i), "cube " + std::to_string(i), "k eight s"}},
                    {"write", "Kubernetes-" + std::to_string(i)}});
  }
  return list;
}

void BM_ConfigSetWithFullVocabulary(benchmark::State& state) {
  // mkdtemp replaces the X's in place, so the pattern must be a writable string.
  std::string pattern = (fs::temp_directory_path() / "mirelo-config-bench-XXXXXX").string();
  fs::path dir = mkdtemp(pattern.data());
  auto store = mirelo::ConfigStore::load(dir / "com.mirelo.app" / "config.json");
  if (!store->set("vocabulary", vocabulary(200))) state.SkipWithError("could not save");
  (void)store->set("dictationKey", "`");
  (void)store->set("pillPosition", {{"x", 1700}, {"y", 900}});

  bool flag = false;
  for (auto _ : state) {
    // Flipping the flag makes each call store a value different from the one before, so no
    // iteration sets what is already there.
    flag = !flag;
    auto saved = store->set("alwaysShowOverlay", flag);
    if (!saved) state.SkipWithError(saved.error().c_str());
  }
  // Read before the directory is removed; it shows how large a file the timing stands for.
  state.counters["file_bytes"] = static_cast<double>(fs::file_size(store->path()));
  fs::remove_all(dir);
}
BENCHMARK(BM_ConfigSetWithFullVocabulary)->Unit(benchmark::kMicrosecond)->Repetitions(9)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
