// Feeds arbitrary bytes to the record readers: the Track text form, the Solution text form,
// and the structured-data readers of Challenge, SolutionData and Solution. A reader may refuse
// its input but must never crash, leak or read out of bounds.
#include <cstdint>
#include <string_view>

#include "vemt_challenges/knapsack/json_form.hpp"
#include "vemt_challenges/knapsack/mod.hpp"
#include "vemt_challenges/knapsack/solution_text.hpp"
#include "vemt_json/reader.hpp"

namespace knapsack = vemt_challenges::knapsack;

// The solution-text limit of a challenge of about 130,000 items: large enough for every shape
// of record, small enough that a declared or expanded bomb stays within the fuzzer's memory.
constexpr std::uint64_t kMaxSolutionItems = std::uint64_t{1} << 20;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  (void)knapsack::Track::parse(text);
  vemt::Result<knapsack::Solution> decoded =
      knapsack::decode_solution_text(text, kMaxSolutionItems);
  if (decoded.ok()) {
    vemt::Result<knapsack::Solution> again = knapsack::decode_solution_text(
        knapsack::encode_solution_text(decoded.value()), kMaxSolutionItems);
    if (!again.ok() || !(again.value() == decoded.value())) __builtin_trap();
  }

  vemt_json::ParseResult parsed = vemt_json::parse_object(text);
  if (!parsed.ok()) return 0;
  const vemt_json::Value whole(std::move(parsed).value());
  (void)knapsack::challenge_from_json(whole);
  (void)knapsack::solution_data_from_json(whole);
  for (const vemt_json::Member& member : *whole.as_object()) {
    (void)knapsack::track_from_json(member.value);
    (void)knapsack::solution_from_json(member.value, kMaxSolutionItems);
    (void)knapsack::challenge_from_json(member.value);
  }
  return 0;
}
