#include "vemt_challenges/knapsack/mod.hpp"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <system_error>

#include "vemt/fault.hpp"
#include "vemt_challenges/knapsack/rng.hpp"

namespace vemt_challenges::knapsack {

namespace {

using Row = std::vector<std::int32_t>;
using Table = std::vector<Row>;

void append_decimal(std::string& out, std::uint64_t value) {
  char digits[20];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

// The text with every "{}" replaced, in order, by the next number in plain decimal.
std::string fill_placeholders(std::string_view text, std::initializer_list<std::uint64_t> numbers) {
  std::string out;
  auto number = numbers.begin();
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (text.compare(at, 2, "{}") == 0 && number != numbers.end()) {
      append_decimal(out, *number++);
      ++at;
    } else {
      out += text[at];
    }
  }
  return out;
}

vemt::Error formatted_error(std::string_view text, std::initializer_list<std::uint64_t> numbers) {
  return vemt::Error::formatted(fill_placeholders(text, numbers));
}

// --- Track text form -----------------------------------------------------------------------

std::string quoted(std::string_view text) {
  return "\"" + std::string(text) + "\"";
}

// Reads `digits` (unsigned decimal, nothing else) into an empty `slot` for the track key `key`.
template <class T>
vemt::Status parse_track_number(std::string_view track, std::string_view key,
                                std::string_view digits, std::optional<T>& slot) {
  const std::string where = " in track " + quoted(track);
  if (slot) return vemt::Error::formatted("repeated key " + quoted(key) + where);
  T number{};
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (error == std::errc::result_out_of_range) {
    std::string text = "value of " + std::string(key) + where + " is out of range (at most ";
    append_decimal(text, std::numeric_limits<T>::max());
    return vemt::Error::formatted(text + "): " + std::string(digits));
  }
  if (error != std::errc{} || end != digits.data() + digits.size()) {
    return vemt::Error::formatted("value of " + std::string(key) + where +
                                  " is not an unsigned decimal number: " + quoted(digits));
  }
  slot = number;
  return std::nullopt;
}

// --- Generation ----------------------------------------------------------------------------

// Faults when a list of `n` entries would exceed what a `List` can hold. Each list is checked
// just before it is allocated, in the order they are generated, so a list that can be
// represented reaches the allocator even when a later, wider one (the list of rows) cannot.
template <class List>
void check_representable(std::uint64_t n) {
  if (n > List().max_size()) vemt::raise_fault("capacity overflow");
}

// Every value of an instance is decoded from one stream of generator steps. A value is either
// a range draw (weights; item and pair values at density 100) or a trial followed, when it
// succeeds, by a range draw from 1..100 (item and pair values otherwise). Branching on the steps
// mispredicts on a large share of them unless trials rarely succeed, so the decoders below are
// branch-free state machines over the raw steps. They are exact because:
//  - the generator's state advances by one step whatever the step decides, so the steps can be
//    taken in a loop whose control flow does not depend on their values;
//  - what a step means depends only on the mode it is read in: a trial (success when below the
//    threshold) or an attempt of a range draw (accepted when the low half of the product is
//    within the zone), tested exactly as draw_bool and draw_inclusive_u32 test them;
//  - both meanings are computed for every step and the mode selects one: a failed trial
//    completes the value 0 and a successful one switches to draw mode; an accepted attempt
//    completes its value and switches back to trial mode, a rejected one stays in draw mode;
//  - every step writes its would-be value into the next free slot, and the slot advances only
//    when the value is complete, so each slot ends up with the value that completed it;
//  - a list ends on a completed value, which leaves trial mode, so the next list (the next row,
//    or the pairs after the item values) starts with a trial, exactly as the draws do.

// The parameters of a range draw with values low..low + range - 1.
struct RangeDraw {
  std::uint32_t low;
  std::uint32_t range;
  std::uint32_t zone;
};

constexpr RangeDraw range_draw(std::uint32_t low, std::uint32_t high) {
  const std::uint32_t range = high - low + 1;
  return {low, range, SeededRng::acceptance_zone(range)};
}

constexpr RangeDraw kWeightDraw = range_draw(1, 50);
constexpr RangeDraw kValueDraw = range_draw(1, 100);

// One step read as an attempt of a range draw: whether it is accepted, and its value if so.
struct Attempt {
  bool accepted;
  std::uint32_t value;
};

inline Attempt attempt(const RangeDraw& draw, std::uint64_t step) {
  const std::uint64_t m = (step >> 32) * draw.range;
  return {static_cast<std::uint32_t>(m) <= draw.zone,
          draw.low + static_cast<std::uint32_t>(m >> 32)};
}

// Values that are range draws: a step completes a value when its attempt is accepted.
class RangeDecoder {
 public:
  explicit RangeDecoder(const RangeDraw& draw) : draw_(draw) {}

  // Writes the step's would-be value to `slot`; returns whether it completed the value.
  template <class T>
  bool step(std::uint64_t step, T* slot) {
    const Attempt a = attempt(draw_, step);
    *slot = static_cast<T>(a.value);
    return a.accepted;
  }

 private:
  RangeDraw draw_;
};

// Values that are 0 unless a trial (a step below the threshold) succeeds, and then range draws.
class TrialDecoder {
 public:
  TrialDecoder(std::uint64_t threshold, const RangeDraw& draw)
      : threshold_(threshold), draw_(draw) {}

  template <class T>
  bool step(std::uint64_t step, T* slot) {
    const Attempt a = attempt(draw_, step);
    const bool complete = trial_mode_ ? step >= threshold_ : a.accepted;
    *slot = static_cast<T>(trial_mode_ ? 0 : a.value);
    trial_mode_ = complete;
    return complete;
  }

 private:
  std::uint64_t threshold_;
  RangeDraw draw_;
  bool trial_mode_ = true;
};

// Fills out[0..count) with the values `decoder` completes, one generator step at a time.
template <class Decoder, class T>
void decode(SeededRng& rng, Decoder decoder, T* out, std::size_t count) {
  std::size_t pos = 0;
  while (pos < count) {
    // A step completes at most one value, so count - pos steps cannot run past the end: the
    // inner loop needs no check of pos and unrolls.
#pragma clang loop unroll_count(4)
    for (std::size_t steps = count - pos; steps > 0; --steps) {
      pos += decoder.step(rng.draw_u64(), out + pos);
    }
  }
}

// Values that are 0 unless a trial succeeds, drawn one by one with a branch on each trial. When
// few trials succeed, the branch is rarely mispredicted, and this beats reading every step both
// ways.
template <class T>
void draw_sparse_values(SeededRng& rng, std::uint64_t threshold, T* out, std::size_t count) {
  for (std::size_t j = 0; j < count; ++j) {
    const bool nonzero = rng.draw_u64() < threshold;
    out[j] = static_cast<T>(nonzero ? rng.draw_inclusive_u32(1, 100) : 0);
  }
}

// The decoding of item and pair values for the probability p of a non-zero value. At p = 1 there
// is no trial step; any other p is checked here, before the first trial would take a step.
class ValueDecoding {
 public:
  explicit ValueDecoding(double p)
      : certain_(p == 1.0),
        sparse_(p < kDenseFrom),
        threshold_(certain_ ? 0 : SeededRng::bernoulli_threshold(p)) {}

  template <class T>
  void fill(SeededRng& rng, T* out, std::size_t count) const {
    if (certain_) {
      decode(rng, RangeDecoder(kValueDraw), out, count);
    } else if (sparse_) {
      draw_sparse_values(rng, threshold_, out, count);
    } else {
      decode(rng, TrialDecoder(threshold_, kValueDraw), out, count);
    }
  }

 private:
  // The probability from which the branch-free decoder is the faster one (measured: about even
  // at 0.25, branching a third faster at 0.1, the decoder a fifth faster at 0.5).
  static constexpr double kDenseFrom = 0.25;

  bool certain_;
  bool sparse_;
  std::uint64_t threshold_;
};

// Rows are built a block at a time: a block's rows are zeroed and drawn just before they are
// mirrored, while they are still in cache, and each earlier row is read once per block, as one
// run of the block's columns. At 4000 items nearly every such read lands on a page that the TLB
// has dropped, so the runs are long (64 columns, 256 bytes) to keep those reads few: measured,
// the mirror then takes about a third of its time with runs of 16. A block of 4000-item rows
// (1 MB) still fits the shared cache.
constexpr std::size_t kBlockRows = 64;
static_assert(kBlockRows % 4 == 0, "the earlier rows of a block come in groups of four");

// Four adjacent entries of a row, moved as one value.
using Quad = std::int32_t __attribute__((vector_size(16)));

Quad load_quad(const std::int32_t* entries) {
  Quad quad;
  std::memcpy(&quad, entries, sizeof quad);
  return quad;
}

void store_quad(std::int32_t* entries, Quad quad) {
  std::memcpy(entries, &quad, sizeof quad);
}

// How many groups of four earlier rows ahead the mirror asks for their runs. The runs come from
// memory; measured, asking one to four groups ahead hides about as much of the wait.
constexpr std::size_t kPrefetchGroups = 2;

constexpr std::size_t kCacheLineBytes = 64;

// Asks for the cache lines of the run of columns [first, first + count) of `row`.
void prefetch_run(const Row& row, std::size_t first, std::size_t count) {
  const char* run = reinterpret_cast<const char*>(row.data() + first);
  for (std::size_t offset = 0; offset < count * sizeof(std::int32_t); offset += kCacheLineBytes)
    __builtin_prefetch(run + offset);
}

// Copies the runs of four earlier rows j..j + 3 into the block's rows at columns j..j + 3: the
// runs are the rows of a 4 x count tile, and each 4 x 4 square of it is transposed in registers.
void mirror_quad_rows(const std::int32_t* const runs[4], std::int32_t* const* rows,
                      std::size_t count, std::size_t j) {
  std::size_t b = 0;
  for (; b + 4 <= count; b += 4) {
    const Quad r0 = load_quad(runs[0] + b);
    const Quad r1 = load_quad(runs[1] + b);
    const Quad r2 = load_quad(runs[2] + b);
    const Quad r3 = load_quad(runs[3] + b);
    const Quad low01 = __builtin_shufflevector(r0, r1, 0, 4, 1, 5);
    const Quad low23 = __builtin_shufflevector(r2, r3, 0, 4, 1, 5);
    const Quad high01 = __builtin_shufflevector(r0, r1, 2, 6, 3, 7);
    const Quad high23 = __builtin_shufflevector(r2, r3, 2, 6, 3, 7);
    store_quad(rows[b] + j, __builtin_shufflevector(low01, low23, 0, 1, 4, 5));
    store_quad(rows[b + 1] + j, __builtin_shufflevector(low01, low23, 2, 3, 6, 7));
    store_quad(rows[b + 2] + j, __builtin_shufflevector(high01, high23, 0, 1, 4, 5));
    store_quad(rows[b + 3] + j, __builtin_shufflevector(high01, high23, 2, 3, 6, 7));
  }
  for (; b < count; ++b) {
    for (std::size_t k = 0; k < 4; ++k) rows[b][j + k] = runs[k][b];
  }
}

// Copies the entries above the diagonal into rows [first, last) below it: from the earlier
// rows (a multiple of four) the runs of their columns first..last - 1, four rows at a time, then
// within the block.
void mirror_block(Table& table, std::size_t first, std::size_t last) {
  const std::size_t count = last - first;
  std::int32_t* rows[kBlockRows];
  for (std::size_t b = 0; b < count; ++b) rows[b] = table[first + b].data();
  for (std::size_t j = 0; j < first; j += 4) {
    const std::size_t ahead = j + 4 * kPrefetchGroups;
    for (std::size_t k = ahead; k < std::min(ahead + 4, first); ++k)
      prefetch_run(table[k], first, count);
    const std::int32_t* const runs[4] = {table[j].data() + first, table[j + 1].data() + first,
                                         table[j + 2].data() + first, table[j + 3].data() + first};
    mirror_quad_rows(runs, rows, count, j);
  }
  for (std::size_t b = 1; b < count; ++b) {
    for (std::size_t a = 0; a < b; ++a) rows[b][first + a] = rows[a][first + b];
  }
}

// Appends the n rows of pair values to the empty `table`: each row's pairs above the diagonal
// are drawn as the row is made, and its part below is mirrored once its block is drawn.
void build_table(SeededRng& rng, const ValueDecoding& values, std::size_t n, Table& table) {
  for (std::size_t first = 0; first < n; first += kBlockRows) {
    const std::size_t last = std::min(first + kBlockRows, n);
    for (std::size_t i = first; i < last; ++i) {
      Row& row = table.emplace_back(n, 0);
      values.fill(rng, row.data() + i + 1, n - i - 1);
    }
    mirror_block(table, first, last);
  }
}

std::uint32_t half_total_weight(const std::vector<std::uint32_t>& weights) {
  std::uint32_t total = 0;
  for (const std::uint32_t w : weights) total += w;
  return total >> 1;
}

// --- Evaluation ----------------------------------------------------------------------------

// The selected indices, ascending. Sorting stands in for the set of distinct indices: equal
// neighbours are duplicates, and a fixed order makes every later step independent of how the
// solution listed its items.
std::vector<std::uint64_t> sorted_items(const Solution& solution) {
  std::vector<std::uint64_t> items = solution.items;
  std::sort(items.begin(), items.end());
  return items;
}

bool has_duplicates(const std::vector<std::uint64_t>& sorted) {
  return std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end();
}

}  // namespace

vemt::Result<Track> Track::parse(std::string_view text) {
  std::optional<std::uint64_t> num_items;
  std::optional<std::uint32_t> density;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    const std::string_view pair =
        text.substr(start, comma == std::string_view::npos ? comma : comma - start);
    const std::size_t equals = pair.find('=');
    if (equals == std::string_view::npos) {
      return vemt::Error::formatted("malformed track " + quoted(text) + ": " + quoted(pair) +
                                    " is not of the form key=value");
    }
    const std::string_view key = pair.substr(0, equals);
    const std::string_view digits = pair.substr(equals + 1);
    vemt::Status status;
    if (key == "num_items") {
      status = parse_track_number(text, key, digits, num_items);
    } else if (key == "density") {
      status = parse_track_number(text, key, digits, density);
    } else {
      status = vemt::Error::formatted("unknown key " + quoted(key) + " in track " + quoted(text) +
                                      " (the keys are num_items and density)");
    }
    if (status) return std::move(*status);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (!num_items) return vemt::Error::formatted("track " + quoted(text) + " lacks num_items");
  if (!density) return vemt::Error::formatted("track " + quoted(text) + " lacks density");
  return Track{*num_items, *density};
}

std::string Track::to_string() const {
  return "num_items=" + std::to_string(num_items) + ",density=" + std::to_string(density);
}

// The draws follow one fixed order (all weights, then all item values, then the pairs above
// the diagonal row by row), so that weight i depends on the seed alone and every party that
// holds the seed and the track rebuilds the same instance bit for bit.
Challenge Challenge::generate_instance(const Seed& seed, const Track& track) {
  const std::uint64_t n = track.num_items;
  Challenge challenge;
  challenge.seed = seed;
  challenge.num_items = n;
  if (n == 0) return challenge;  // no draw at all, so no density is checked

  SeededRng rng = SeededRng::from_seed_bytes(seed);
  check_representable<decltype(challenge.weights)>(n);
  challenge.weights.resize(n);
  decode(rng, RangeDecoder(kWeightDraw), challenge.weights.data(), n);

  const ValueDecoding values(static_cast<double>(track.density) / 100.0);
  check_representable<decltype(challenge.values)>(n);
  challenge.values.resize(n);
  values.fill(rng, challenge.values.data(), n);

  check_representable<Table>(n);
  challenge.interaction_values.reserve(n);
  check_representable<Row>(n);  // every row has n entries
  build_table(rng, values, n, challenge.interaction_values);
  challenge.max_weight = half_total_weight(challenge.weights);
  return challenge;
}

// Sums wrap modulo 2^32: the weight as unsigned, the value as two's complement (accumulated
// unsigned, which has the same bits), clamped at 0 at the end.
vemt::Result<std::uint32_t> Challenge::evaluate_total_value(const Solution& solution) const {
  const std::vector<std::uint64_t> items = sorted_items(solution);
  if (has_duplicates(items)) return vemt::Error::fixed("Duplicate items selected.");

  std::uint32_t total_weight = 0;
  for (const std::uint64_t i : items) {
    if (i >= weights.size()) return formatted_error("Item ({}) is out of bounds", {i});
    total_weight += weights[i];
  }
  if (total_weight > max_weight) {
    return formatted_error("Total weight ({}) exceeded max weight ({})",
                           {total_weight, max_weight});
  }
  if (items.empty()) return 0u;

  // Every index passed the bounds check against `weights`; a challenge whose other lists are
  // shorter breaks its invariants and is refused rather than read out of bounds.
  const std::uint64_t last = items.back();
  if (last >= values.size()) {
    return formatted_error("Item ({}) has no value: values holds {} entries",
                           {last, values.size()});
  }
  std::uint32_t total_value = 0;
  for (const std::uint64_t i : items) total_value += values[i];

  const std::size_t k = items.size();
  for (std::size_t a = 0; a + 1 < k; ++a) {
    const std::uint64_t i = items[a];
    if (i >= interaction_values.size()) {
      return formatted_error("Item ({}) has no row of interaction values: there are {} rows",
                             {i, interaction_values.size()});
    }
    const Row& row = interaction_values[i];
    if (last >= row.size()) {
      return formatted_error(
          "Item ({}) has no interaction value with item ({}): its row holds {} entries",
          {i, last, row.size()});
    }
    const std::int32_t* entries = row.data();
    for (std::size_t b = a + 1; b < k; ++b)
      total_value += static_cast<std::uint32_t>(entries[items[b]]);
  }
  const auto signed_total = static_cast<std::int32_t>(total_value);
  return signed_total < 0 ? 0u : static_cast<std::uint32_t>(signed_total);
}

}  // namespace vemt_challenges::knapsack
