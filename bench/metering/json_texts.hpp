// The JSON texts the metering benchmarks read: the public benchmark files under
// $VEMT_SHARED_DIR/data/json-bench where they are present, and a generated text of about 1 MiB.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace vemt_bench {

// About 1 MiB of JSON of the kinds a reader meets: nested objects, strings, integers, floats,
// booleans and arrays.
inline std::string generated_json_text() {
  std::string text = "{\"records\": [";
  for (int i = 0; text.size() < (1u << 20); ++i) {
    if (i > 0) text += ",";
    text += "{\"id\": " + std::to_string(i) + ", \"name\": \"record number " +
            std::to_string(i * 7919) + "\", \"score\": " + std::to_string(i * 0.37) +
            ", \"active\": " + (i % 3 ? "true" : "false") + ", \"tags\": [\"a\", \"bb\", " +
            std::to_string(i % 97) + "], \"nested\": {\"x\": -" + std::to_string(i) +
            ", \"y\": 1.5e" + std::to_string(i % 20) + "}}";
  }
  return text + "]}";
}

// (name, text) pairs: twitter, canada and citm_catalog where found, then generated_1MiB. Says
// on standard error when none of the files was found.
inline std::vector<std::pair<std::string, std::string>> json_texts() {
  std::vector<std::pair<std::string, std::string>> texts;
  if (const char* shared = std::getenv("VEMT_SHARED_DIR")) {
    for (const char* name : {"twitter", "canada", "citm_catalog"}) {
      const auto path =
          std::filesystem::path(shared) / "data/json-bench" / (std::string(name) + ".json");
      std::ifstream in(path, std::ios::binary);
      if (in) texts.emplace_back(name, std::string(std::istreambuf_iterator<char>(in), {}));
    }
  }
  if (texts.empty()) std::fprintf(stderr, "no json-bench files (VEMT_SHARED_DIR): skipped\n");
  texts.emplace_back("generated_1MiB", generated_json_text());
  return texts;
}

}  // namespace vemt_bench
