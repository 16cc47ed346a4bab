/*
 * Turns option values and file contents into the typed values the commands work on, and reports
 * unusable input as an InputError. File input passes through read_file under a byte limit, then
 * through the JSON or text decoder, and a challenge also has its list sizes checked before it is
 * returned. Failures the knapsack library hands back as a Result are rethrown here with the path
 * or option that caused them. parse_generable_track and check_instances_fit share one memory
 * estimate, compared with what the machine has free at that moment. Nothing is kept between calls.
 */
#include "inputs.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>

#include "arguments.hpp"
#include "vemt_challenges/knapsack/json_form.hpp"
#include "vemt_challenges/knapsack/solution_text.hpp"
#include "vemt_json/reader.hpp"

namespace vemt_cli {
namespace {

namespace knapsack = vemt_challenges::knapsack;

// Quotes show where a path or value begins and ends in a message, even when it is empty or holds
// spaces.
std::string quoted(std::string_view text) {
  return "'" + std::string(text) + "'";
}

// Bytes an instance of `num_items` items occupies: two 32-bit lists, and one row of 32-bit
// values per item, each row with its own list header. Saturates instead of overflowing.
std::uint64_t instance_bytes(std::uint64_t num_items) {
  // One weight and one value, plus the vector object that heads the item's row. Where a vector
  // takes 24 bytes this is 32, so 1000 items need 1000 * (4000 + 32) = 4032000 bytes.
  constexpr std::uint64_t kPerItem = 2 * sizeof(std::uint32_t) + sizeof(std::vector<std::int32_t>);
  std::uint64_t row_bytes = 0;
  std::uint64_t total = 0;
  if (__builtin_mul_overflow(num_items, sizeof(std::int32_t), &row_bytes) ||
      __builtin_add_overflow(row_bytes, kPerItem, &row_bytes) ||
      __builtin_mul_overflow(num_items, row_bytes, &total)) {
    // Doubles as the overflow marker: callers compare against it to print "more than 2^64" instead
    // of a figure.
    return UINT64_MAX;
  }
  return total;
}

// The memory the kernel could give this process now without swapping (MemAvailable), or, where
// /proc/meminfo does not say, the free pages. A machine's total would let through an instance
// that only fits once everything else has been swapped out.
std::uint64_t available_memory_bytes() {
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  std::uint64_t kib = 0;
  std::string unit;
  // Reads "key number unit" triples. A line without a unit, such as HugePages_Total, shifts the
  // tokens and soon ends the loop, but MemAvailable stands near the top, ahead of those lines.
  while (meminfo >> key >> kib >> unit) {
    if (key == "MemAvailable:" && unit == "kB") return kib * 1024;
  }
  const long pages = sysconf(_SC_AVPHYS_PAGES);
  const long page_size = sysconf(_SC_PAGESIZE);
  // sysconf gives -1 for a value it cannot tell. The amount then counts as unlimited, so the
  // memory checks refuse nothing.
  if (pages <= 0 || page_size <= 0) return UINT64_MAX;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
}

// `path` serves only the message; the text has already been read, and may be a wrapper built
// around the file's contents.
vemt_json::Object parse_json_file(std::string_view path, std::string_view text) {
  vemt_json::ParseResult parsed = vemt_json::parse_object(text);
  if (!parsed.ok()) {
    throw InputError(quoted(path) + " is not a JSON object: " + parsed.error().to_string());
  }
  return std::move(parsed).value();
}

// `list` is the name shown to the user, so one check serves the flat lists, the table and its
// rows.
void check_list_size(std::string_view path, std::string_view list, std::size_t size,
                     std::uint64_t num_items) {
  if (size != num_items) {
    throw InputError(quoted(path) + " holds an inconsistent challenge: " + std::string(list) +
                     " has length " + std::to_string(size) + ", num_items is " +
                     std::to_string(num_items));
  }
}

// Refuses a challenge whose list sizes disagree with `num_items` (the interaction table is
// square). Evaluation checks its own reads and reports them as its result.
void check_challenge_shape(std::string_view path, const knapsack::Challenge& challenge) {
  check_list_size(path, "weights", challenge.weights.size(), challenge.num_items);
  check_list_size(path, "values", challenge.values.size(), challenge.num_items);
  check_list_size(path, "interaction_values", challenge.interaction_values.size(),
                  challenge.num_items);
  // The number of rows has been checked above, so this completes the square: num_items 3 needs
  // three rows of three values each.
  for (const std::vector<std::int32_t>& row : challenge.interaction_values) {
    check_list_size(path, "a row of interaction_values", row.size(), challenge.num_items);
  }
}

// The name goes into read_file's refusals, where it follows the article "a".
std::string_view kind_name(InputFile kind) {
  switch (kind) {
    case InputFile::kChallenge:
      return "challenge file";
    case InputFile::kSolution:
      return "solution file";
    case InputFile::kHyperparameters:
      return "hyperparameter file";
    case InputFile::kSeeds:
      return "seed file";
    case InputFile::kResults:
      return "results file";
  }
  // Reached only by a value outside the enumerators. With no default case, compilers can warn when
  // a new kind is left out of the switch.
  return "file";
}

// The result is a view into `text`, so the caller must keep the underlying string alive while
// using it.
std::string_view trim_whitespace(std::string_view text) {
  constexpr std::string_view kWhitespace = " \t\n\r";
  const std::size_t first = text.find_first_not_of(kWhitespace);
  // Text that is empty or all whitespace ends here; substr would throw if it were given npos as
  // its start.
  if (first == text.npos) return {};
  // For " ab\n" the first kept index is 1 and the last is 2, so the length is 2 - 1 + 1 = 2.
  return text.substr(first, text.find_last_not_of(kWhitespace) - first + 1);
}

// Takes no item limit, unlike the text forms: a list written out in JSON is bounded by the file's
// byte limit.
knapsack::Solution solution_from_object(std::string_view path, vemt_json::Object object) {
  vemt::Result<knapsack::SolutionData> data =
      knapsack::solution_data_from_json(vemt_json::Value(std::move(object)));
  if (!data) {
    throw InputError(quoted(path) + " is not a solution: " + std::string(data.error().message()));
  }
  return knapsack::Solution{std::move(data.value().items)};
}

// A JSON string at the top level: read as the one member of a wrapping object, since the
// reader takes objects only.
knapsack::Solution solution_from_json_string(std::string_view path, std::string_view text,
                                             std::uint64_t max_items) {
  // A file holding "abc" with its quotes becomes {"solution":"abc"}. The member is therefore
  // present once parsing succeeds, which is why the find below is dereferenced without a test.
  vemt_json::Object wrapper = parse_json_file(path, "{\"solution\":" + std::string(text) + "}");
  vemt::Result<knapsack::Solution> solution =
      knapsack::solution_from_json(*wrapper.find("solution"), max_items);
  if (!solution) {
    throw InputError(quoted(path) +
                     " is not a solution: " + std::string(solution.error().message()));
  }
  return std::move(solution).value();
}

}  // namespace

// The message names --seed because the text comes from that option; the decoder supplies the
// reason.
knapsack::Seed parse_seed(std::string_view hex) {
  vemt::Result<knapsack::Seed> seed = knapsack::seed_from_hex(hex);
  if (!seed) throw InputError("invalid --seed: " + std::string(seed.error().message()));
  return seed.value();
}

knapsack::Track parse_generable_track(std::string_view text) {
  vemt::Result<knapsack::Track> parsed = knapsack::Track::parse(text);
  if (!parsed) {
    throw InputError("invalid --track " + quoted(text) + ": " +
                     std::string(parsed.error().message()));
  }
  const knapsack::Track track = parsed.value();
  if (track.num_items > 0 && track.density > 100) {
    throw InputError("--track density " + std::to_string(track.density) + " is above 100 percent");
  }
  // Checked before anything is generated, since the table grows with the square of the item count:
  // with 32 bytes of overhead per item, 100000 items need 100000 * 400032 bytes, about 40 GB. The
  // free amount is a snapshot and reserves nothing.
  const std::uint64_t needed = instance_bytes(track.num_items);
  const std::uint64_t available = available_memory_bytes();
  if (needed > available) {
    const std::string needs = needed == UINT64_MAX ? "more than 2^64" : std::to_string(needed);
    throw InputError("--track num_items=" + std::to_string(track.num_items) + " needs " + needs +
                     " bytes for the instance, more than the " + std::to_string(available) +
                     " bytes of memory available now");
  }
  return track;
}

void check_instances_fit(std::span<const vemt_host::Instance> instances, std::size_t jobs) {
  std::vector<std::uint64_t> sizes;
  for (const vemt_host::Instance& instance : instances) {
    sizes.push_back(instance_bytes(instance.track.num_items));
  }
  // Capped at the number of instances, so the sort's middle iterator stays in range when there are
  // more jobs than calls.
  const std::size_t at_once = std::min(jobs, sizes.size());
  // Brings the largest sizes to the front in descending order and leaves the rest unordered. With
  // two jobs and sizes 5, 9 and 7, the front becomes 9, 7 and the sum below is 16, the worst pair
  // that can run together.
  std::partial_sort(sizes.begin(), sizes.begin() + static_cast<std::ptrdiff_t>(at_once),
                    sizes.end(), std::greater<>());
  std::uint64_t needed = 0;
  for (std::size_t i = 0; i < at_once; ++i) {
    // The builtin stores the wrapped sum on overflow, so it is replaced by the maximum. Any later
    // nonzero size overflows again and a zero changes nothing, so the total stays saturated.
    if (__builtin_add_overflow(needed, sizes[i], &needed)) needed = UINT64_MAX;
  }
  const std::uint64_t available = available_memory_bytes();
  if (needed <= available) return;
  const std::string needs = needed == UINT64_MAX ? "more than 2^64" : std::to_string(needed);
  throw InputError(std::to_string(at_once) + " calls at once (-j " + std::to_string(jobs) +
                   ") need " + needs + " bytes for their instances, more than the " +
                   std::to_string(available) + " bytes of memory available now; run fewer at once");
}

// The seed is parsed first, so when both texts are bad the message is about the seed.
knapsack::Challenge generate_challenge(std::string_view seed_hex, std::string_view track_text) {
  const knapsack::Seed seed = parse_seed(seed_hex);
  const knapsack::Track track = parse_generable_track(track_text);
  return knapsack::Challenge::generate_instance(seed, track);
}

std::int64_t parse_budget(std::string_view text) {
  std::int64_t budget = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), budget);
  // from_chars stops at the first character it cannot use, so "10k" yields 10 without an error and
  // only the end test refuses it. A minus sign is accepted for a signed type, hence the separate
  // range test.
  if (error != std::errc() || end != text.data() + text.size() || budget < 0) {
    throw InputError("--fuel needs a non-negative whole number below 2^63, got " + quoted(text));
  }
  return budget;
}

std::uint64_t parse_count(std::string_view option, std::string_view text) {
  std::uint64_t count = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), count);
  // No sign test is needed: for an unsigned type from_chars does not accept a minus sign, so "-1"
  // is already an error.
  if (error != std::errc() || end != text.data() + text.size()) {
    throw InputError(std::string(option) + " needs a non-negative whole number below 2^64, got " +
                     quoted(text));
  }
  return count;
}

// The help text of kMaxInputBytesOption spells out these same sizes, so a change here needs one
// there too.
std::uint64_t default_input_size_limit(InputFile kind) {
  // 64 bits wide because the results limit, 4096 * 2^20 = 2^32, does not fit in 32.
  constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
  switch (kind) {
    case InputFile::kChallenge:
      return 1024 * kMiB;
    case InputFile::kSolution:
      return 256 * kMiB;
    case InputFile::kHyperparameters:
      return 16 * kMiB;
    case InputFile::kSeeds:
      return 64 * kMiB;
    case InputFile::kResults:
      return 4096 * kMiB;
  }
  return 0;
}

std::uint64_t input_size_limit(InputFile kind, const Arguments& args) {
  // A given value replaces the default whatever the kind, so one option governs all the files a
  // command reads.
  if (const auto given = args.value(kMaxInputBytesOption.name)) {
    return parse_count("--max-input-bytes", *given);
  }
  return default_input_size_limit(kind);
}

std::string read_file(std::string_view path, InputFile kind, std::uint64_t max_bytes) {
  // fopen needs a terminated string, which a string_view does not promise.
  const std::string name(path);
  // The owner closes the file on every way out, including the throws below; it does not call
  // fclose for a null pointer.
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(name.c_str(), "rb"),
                                                             std::fclose);
  struct stat status {};
  // The status is taken from the open file, not from the path, so it describes the very file that
  // is read below. The null test must come first, as fileno needs an open stream.
  if (file == nullptr || fstat(fileno(file.get()), &status) != 0) {
    throw InputError("cannot read " + quoted(path) + ": " + std::strerror(errno));
  }
  // On Linux, opening a directory for reading succeeds and only the read fails, so it is caught
  // here by its type.
  if (S_ISDIR(status.st_mode)) {
    throw InputError("cannot read " + quoted(path) + ": " + std::strerror(EISDIR));
  }
  if (S_ISCHR(status.st_mode) || S_ISBLK(status.st_mode)) {
    throw InputError("cannot read " + quoted(path) + ": a device, not a file; a " +
                     std::string(kind_name(kind)) + " is read from a file or a pipe");
  }
  const auto too_large = [&](const std::string& size) {
    return InputError(quoted(path) + " holds " + size + ", more than the " +
                      std::to_string(max_bytes) + " a " + std::string(kind_name(kind)) +
                      " may hold (--max-input-bytes N allows more)");
  };
  const bool regular = S_ISREG(status.st_mode);
  if (regular && static_cast<std::uint64_t>(status.st_size) > max_bytes) {
    throw too_large(std::to_string(status.st_size) + " bytes");
  }
  std::string contents;
  // Reserves the reported size to avoid regrowth. The check above has already bounded it by
  // max_bytes.
  if (regular) contents.reserve(static_cast<std::size_t>(status.st_size));
  char chunk[1 << 16];
  std::size_t got = 0;
  while ((got = std::fread(chunk, 1, sizeof chunk, file.get())) > 0) {
    // Compares with the room left, which cannot wrap because contents never exceeds max_bytes;
    // adding the sizes could overflow under a huge limit. With a limit of 100000 and 65536 bytes
    // held, 34464 remain, so another full chunk is refused. This also catches a regular file that
    // grew after its size was taken.
    if (got > max_bytes - contents.size()) {
      throw too_large("more than " + std::to_string(max_bytes) + " bytes");
    }
    contents.append(chunk, got);
  }
  // fread returns 0 both at the end and on an error; without this test a failed read would pass
  // for a shorter file.
  if (std::ferror(file.get())) {
    throw InputError("cannot read " + quoted(path) + ": " + std::strerror(errno));
  }
  return contents;
}

knapsack::Challenge read_challenge_file(std::string_view path, std::uint64_t max_bytes) {
  vemt_json::Object object =
      parse_json_file(path, read_file(path, InputFile::kChallenge, max_bytes));
  vemt::Result<knapsack::Challenge> challenge =
      knapsack::challenge_from_json(vemt_json::Value(std::move(object)));
  if (!challenge) {
    throw InputError(quoted(path) +
                     " is not a challenge: " + std::string(challenge.error().message()));
  }
  // Runs after the conversion because it compares the converted lists with num_items.
  check_challenge_shape(path, challenge.value());
  return std::move(challenge).value();
}

knapsack::Solution read_solution_file(std::string_view path, std::uint64_t max_bytes,
                                      std::uint64_t max_items) {
  const std::string contents = read_file(path, InputFile::kSolution, max_bytes);
  // `contents` must stay a named local: `text` is a view into it and is used until the end of the
  // function.
  const std::string_view text = trim_whitespace(contents);
  // The first character picks the form. Neither a brace nor a quote belongs to the base64
  // alphabet, so the bare text form cannot be mistaken for JSON.
  if (text.starts_with('{')) return solution_from_object(path, parse_json_file(path, text));
  if (text.starts_with('"')) return solution_from_json_string(path, text, max_items);
  vemt::Result<knapsack::Solution> solution = knapsack::decode_solution_text(text, max_items);
  if (!solution) {
    throw InputError(quoted(path) +
                     " is not a solution: " + std::string(solution.error().message()));
  }
  return std::move(solution).value();
}

knapsack::Challenge challenge_of(const Arguments& args, std::string_view command) {
  // Either option alone selects generation, so a lone --seed goes on to ask for the required
  // --track instead of being told that --challenge is missing.
  const bool generated = args.has("seed") || args.has("track");
  if (generated && args.has("challenge")) {
    throw InputError("'vemt " + std::string(command) +
                     "' takes either --seed and --track, or --challenge, not both");
  }
  if (!generated && !args.has("challenge")) {
    throw InputError("'vemt " + std::string(command) +
                     "' needs either --seed and --track, or --challenge");
  }
  if (generated) return generate_challenge(args.required("seed"), args.required("track"));
  return read_challenge_file(args.required("challenge"),
                             input_size_limit(InputFile::kChallenge, args));
}

// No value means neither option was given, which differs from an empty text. File contents are
// returned as read, with any final line feed, and are not parsed here.
std::optional<std::string> hyperparameters_of(const Arguments& args, std::string_view command) {
  const auto text = args.value("hyperparameters");
  const auto file = args.value("hyperparameters-file");
  if (text && file) {
    throw InputError("'vemt " + std::string(command) +
                     "' takes --hyperparameters or --hyperparameters-file, not both");
  }
  if (text) return std::string(*text);
  if (file) {
    return read_file(*file, InputFile::kHyperparameters,
                     input_size_limit(InputFile::kHyperparameters, args));
  }
  return std::nullopt;
}

std::optional<std::chrono::nanoseconds> parse_timeout(std::string_view text) {
  double seconds = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // from_chars also reads "inf" and "nan". NaN would slip through both range tests, as every
  // ordered comparison with it is false, so it needs isfinite.
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(seconds) ||
      seconds < 0 || seconds > 365.0 * 24 * 3600) {
    throw InputError("--timeout needs a number of seconds from 0 (none) to a year, not '" +
                     std::string(text) + "'");
  }
  // 1.5 seconds become 1500000000 ns. The cap of 365 days is 31536000 seconds, about 3.2 * 10^16
  // ns, well inside signed 64 bits.
  const std::chrono::nanoseconds timeout(static_cast<std::int64_t>(std::llround(seconds * 1e9)));
  if (timeout.count() == 0) {
    // A tiny positive value such as 4e-10 rounds to 0 ns. Returning it as zero would turn a very
    // short limit into no limit at all, so it is refused.
    if (seconds != 0) throw InputError("--timeout " + std::string(text) + " is below a nanosecond");
    return std::nullopt;
  }
  return timeout;
}

// An empty result means that the user asked for no limit with 0; leaving the option out gives the
// default instead.
std::optional<std::chrono::nanoseconds> timeout_of(const Arguments& args) {
  if (const auto given = args.value("timeout")) return parse_timeout(*given);
  return kDefaultTimeout;
}

std::uint64_t parse_memory_limit(std::string_view text) {
  std::uint64_t bytes = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), bytes);
  // Unlike --timeout, where 0 means none, a zero here is refused.
  if (error != std::errc() || end != text.data() + text.size() || bytes == 0) {
    throw InputError("--memory-limit needs a positive number of bytes, not '" + std::string(text) +
                     "'");
  }
  return bytes;
}

}  // namespace vemt_cli
