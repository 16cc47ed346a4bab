// Reading JSON objects: the three standard files (MB/s) and the small texts a call gets
// (ns per call), for this reader and, when built with them, two other readers as yardsticks.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "vemt_json/reader.hpp"

#ifdef VEMT_BENCH_NLOHMANN
#include <nlohmann/json.hpp>
#endif
#ifdef VEMT_BENCH_RAPIDJSON
#include <rapidjson/document.h>
#endif

namespace {

namespace fs = std::filesystem;

// A dozen keys of the kinds a solver's hyperparameters hold.
constexpr const char* kDozenKeys =
    R"({"max_iterations": 1000, "population_size": 64, "mutation_rate": 0.05,)"
    R"( "crossover_rate": 0.9, "seed_offset": -3, "use_local_search": true,)"
    R"( "tabu_tenure": 12, "restarts": 4, "time_limit_ms": 2500, "temperature": 1.5e2,)"
    R"( "strategy": "greedy-then-anneal", "weights": [1, 2, 3]})";

// Times one full parse per iteration, including the destruction of the result. A refused text
// marks the run as failed, and the loop must then be left at once, as the library requires after
// SkipWithError.
void read_vemt(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    vemt_json::ParseResult result = vemt_json::parse_object(text);
    if (!result.ok()) {
      state.SkipWithError(result.error().to_string().c_str());
      break;
    }
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

#ifdef VEMT_BENCH_NLOHMANN
// The parser throws on malformed text, so there is no error branch here. The ordered variant keeps
// object keys in insertion order.
void read_nlohmann(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    nlohmann::ordered_json document = nlohmann::ordered_json::parse(text);
    benchmark::DoNotOptimize(document);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
#endif

#ifdef VEMT_BENCH_RAPIDJSON
void read_rapidjson(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    // Declared inside the loop, so every iteration pays for the document's allocations and their
    // release, and no parse reuses memory from the one before.
    rapidjson::Document document;
    document.Parse(text.c_str(), text.size());
    if (document.HasParseError()) {
      state.SkipWithError("rapidjson refused the text");
      break;
    }
    benchmark::DoNotOptimize(document);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
#endif

// Registration stores its own copy of the text for each reader, so the caller may pass a
// temporary, as register_files does. The name after the slash is the same for all readers, which
// lets a filter pick one text across them.
void register_readers(const std::string& name, const std::string& text) {
  benchmark::RegisterBenchmark(("BM_vemt_json/" + name).c_str(), read_vemt, text);
#ifdef VEMT_BENCH_NLOHMANN
  benchmark::RegisterBenchmark(("BM_nlohmann/" + name).c_str(), read_nlohmann, text);
#endif
#ifdef VEMT_BENCH_RAPIDJSON
  benchmark::RegisterBenchmark(("BM_rapidjson/" + name).c_str(), read_rapidjson, text);
#endif
}

// Binary mode keeps the bytes as stored, so the throughput counts the file's real size. A file
// that cannot be opened yields an empty string, not an error.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void register_files() {
  const char* shared = std::getenv("VEMT_SHARED_DIR");
  const fs::path dir = fs::path(shared != nullptr ? shared : "") / "data" / "json-bench";
  for (const char* name : {"twitter", "citm_catalog", "canada"}) {
    const fs::path path = dir / (std::string(name) + ".json");
    // With the variable unset, the first test settles it and the file system is not consulted.
    if (shared == nullptr || !fs::exists(path)) {
      // A missing file still gets an entry, which reports the absent path instead of silently
      // dropping out of the results. The path is captured by value because the benchmark runs long
      // after this loop has ended.
      benchmark::RegisterBenchmark(
          ("BM_vemt_json/" + std::string(name)).c_str(), [path](benchmark::State& state) {
            state.SkipWithError(("benchmark data absent: " + path.string()).c_str());
          });
      continue;
    }
    register_readers(name, read_file(path));
  }
}

}  // namespace

// Initialize removes the flags it knows from argv, so whatever remains is unrecognized and ends
// the program with 1 before anything runs.
int main(int argc, char** argv) {
  register_files();
  register_readers("empty_object", "{}");
  register_readers("dozen_keys", kDozenKeys);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
