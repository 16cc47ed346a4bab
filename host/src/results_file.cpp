/*
 * Writes and reads the JSON-lines text of a results file and computes the SHA-256 digests recorded
 * in it. In the writing direction BatchDescription::fields turns a batch's settings into keys with
 * ready JSON values, which description_line joins into one line and first_difference compares
 * pairwise. In the reading direction parse_results cuts the contents into lines and gives a first
 * line that bears the format key to DescriptionReader, and other complete lines to read_line. The
 * two directions share member names and forms, so a change to fields needs the same change in
 * DescriptionReader. Failures come back as errors that name the line or the path.
 */
#include "vemt_host/results_file.hpp"

#include <fcntl.h>
#include <nettle/sha2.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "unique_fd.hpp"
#include "vemt_challenges/knapsack/json_form.hpp"
#include "vemt_json/reader.hpp"
#include "vemt_json/writer.hpp"

namespace vemt_host {
namespace {

namespace knapsack = vemt_challenges::knapsack;

// The presence of this key, not its value, is what makes parse_results take a first line for a
// description; its value is then checked as the format version.
constexpr std::string_view kFormatKey = "vemt_results";
constexpr std::uint64_t kMaxSeedCount = std::uint64_t{1} << 32;

std::string json_string(std::string_view text) {
  std::string out;
  vemt_json::append_json_string(out, text);
  return out;
}

std::string json_text(const vemt_json::Value& value) {
  std::string out;
  vemt_json::append_json(out, value);
  return out;
}

// The same JSON with the members of its objects in one order, so that a build note read back
// from a file compares equal to the one just made.
std::string canonical_json(const std::string& text) {
  // Parsing and writing again is what settles the member order. A text that is no JSON object,
  // such as a build note of null, comes back unchanged, so two such texts compare byte for byte.
  const vemt_json::ParseResult parsed = vemt_json::parse_object(text);
  return parsed.ok() ? json_text(vemt_json::Value(parsed.value())) : text;
}

std::string hex_of(std::string_view bytes) {
  constexpr char kHexDigits[] = "0123456789abcdef";
  std::string out;
  for (const char c : bytes) {
    // Where char is signed, a byte from 0x80 up would be negative and index outside the digits. As
    // unsigned, 0xAF gives 10 and 15, so "af".
    const auto byte = static_cast<unsigned char>(c);
    out.push_back(kHexDigits[byte >> 4]);
    out.push_back(kHexDigits[byte & 0xF]);
  }
  return out;
}

// The inverse of hex_of, also taking upper-case digits. Nothing is returned for an odd length or
// for a pair that is not two hex digits; an empty text gives empty bytes, which is not a failure.
std::optional<std::string> bytes_of_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    unsigned byte = 0;
    const auto [end, error] = std::from_chars(hex.data() + i, hex.data() + i + 2, byte, 16);
    // from_chars stops without an error at the first character that is no digit, so "1g" would
    // read as 1. Requiring the end to be two characters on refuses it.
    if (error != std::errc() || end != hex.data() + i + 2) return std::nullopt;
    out.push_back(static_cast<char>(byte));
  }
  return out;
}

// Tells whether the text can be written as a JSON string or has to go out as hex. ASCII bytes are
// stepped over one at a time; at any other byte a whole sequence must start, and the walk moves on
// by its length. An empty text counts as UTF-8.
bool is_utf8(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    if (static_cast<unsigned char>(text[at]) < 0x80) {
      ++at;
      continue;
    }
    const std::size_t length = vemt_json::utf8_sequence_length(text.substr(at));
    if (length == 0) return false;
    at += length;
  }
  return true;
}

// The hyperparameter text exactly: as a JSON string when it is UTF-8 (every escape reads back
// to its bytes), else as hex, with its SHA-256 either way.
std::string hyperparameters_json(const std::optional<std::string>& text) {
  // No text and an empty text stay apart: the first is null, the second an object with an empty
  // "text" and the digest of no bytes.
  if (!text) return "null";
  std::string out = "{\"sha256\":\"" + sha256_hex(*text) + "\",";
  out += is_utf8(*text) ? "\"text\":" + json_string(*text) : "\"hex\":\"" + hex_of(*text) + "\"";
  return out + "}";
}

// Writes the seeds in the form they were given, a base with a count or a list, and read_seeds
// takes both. As descriptions are compared by this JSON, a list differs from a base even when both
// stand for the same seeds.
std::string seeds_json(const BatchSeeds& seeds) {
  if (seeds.base) {
    return "{\"base\":\"" + knapsack::seed_to_hex(*seeds.base) +
           "\",\"count\":" + std::to_string(seeds.count) + "}";
  }
  std::string out = "{\"list\":[";
  for (std::size_t i = 0; i < seeds.listed.size(); ++i) {
    if (i > 0) out += ",";
    out += "\"" + knapsack::seed_to_hex(seeds.listed[i]) + "\"";
  }
  return out + "]}";
}

// An absent limit is written as null rather than left out, because the reader takes null for no
// limit and a missing member for an error.
template <class Number>
std::string optional_number(const std::optional<Number>& number) {
  return number ? std::to_string(*number) : "null";
}

// Reads the members of a description, each failure naming its member.
class DescriptionReader {
 public:
  // Keeps a reference, so the parsed object must outlive the reader. parse_results holds it in a
  // local variable while it calls read.
  explicit DescriptionReader(const vemt_json::Object& object) : object_(object) {}

  // Reads the members in turn without stopping at a bad one: the helpers note the problem through
  // fail and hand back a placeholder. The description therefore means something only if problem_
  // is still unset at the end, which is checked before it is returned.
  vemt::Result<BatchDescription> read() {
    BatchDescription d;
    const std::uint64_t* version = member(kFormatKey) ? member(kFormatKey)->as_u64() : nullptr;
    // The version is settled before any other member is looked at, since a description of another
    // format may name or shape its members differently. Such a file is then refused for its format
    // and not for some member it lacks.
    if (version == nullptr || *version != kResultsFormatVersion) {
      return vemt::Error::formatted("its description is of format " +
                                    (member(kFormatKey) ? json_text(*member(kFormatKey)) : "?") +
                                    ", this vemt reads format " +
                                    std::to_string(kResultsFormatVersion));
    }
    d.vemt_version = text("vemt_version");
    read_module(d);
    d.unchecked = flag("unchecked");
    d.hyperparameters = hyperparameters();
    // The bound of INT64_MAX keeps the cast to a signed number from changing the value.
    d.budget = static_cast<std::int64_t>(number("budget", INT64_MAX));
    // A missing member also counts as null here, but is_null has then noted the problem, so it
    // cannot pass for a batch without a timeout.
    if (!is_null("timeout_ns"))
      d.timeout = std::chrono::nanoseconds(number("timeout_ns", INT64_MAX));
    if (!is_null("memory_limit")) d.memory_limit = number("memory_limit", UINT64_MAX);
    read_solution_limits(d);
    d.sandbox = flag("sandbox");
    d.with_timing = flag("timing");
    read_tracks(d);
    read_seeds(d);
    const vemt::Result<Shard> shard = parse_shard(text("shard"));
    // If the member was no string, text has already noted that, and fail keeps the earlier reason
    // over this one.
    if (!shard) fail("shard", std::string(shard.error().message()));
    if (shard) d.shard = shard.value();
    if (problem_) return vemt::Error::formatted(std::move(*problem_));
    return d;
  }

 private:
  const vemt_json::Value* member(std::string_view key) const { return object_.find(key); }

  // Keeps the first problem only, so a follow-on failure cannot hide its cause. The reason
  // continues the sentence after the member's name, as in: its description's "budget" is not a
  // whole number up to a given bound.
  void fail(std::string_view key, const std::string& why) {
    if (!problem_) problem_ = "its description's \"" + std::string(key) + "\" " + why;
  }

  bool is_null(std::string_view key) {
    const vemt_json::Value* value = member(key);
    if (value == nullptr) fail(key, "is missing");
    return value == nullptr || value->is_null();
  }

  std::string text(std::string_view key) {
    const vemt_json::Value* value = member(key);
    if (value == nullptr || value->as_string() == nullptr) {
      fail(key, "is not a string");
      return {};
    }
    return *value->as_string();
  }

  bool flag(std::string_view key) {
    const vemt_json::Value* value = member(key);
    if (value == nullptr || value->as_bool() == nullptr) {
      fail(key, "is not true or false");
      return false;
    }
    return *value->as_bool();
  }

  // Gives the member if it is a whole number no greater than max. Otherwise it notes the problem
  // and gives 0, a placeholder that does not get out because read then fails.
  std::uint64_t number(std::string_view key, std::uint64_t max) {
    const vemt_json::Value* value = member(key);
    const std::uint64_t* n = value ? value->as_u64() : nullptr;
    if (n == nullptr || *n > max) {
      fail(key, "is not a whole number up to " + std::to_string(max));
      return 0;
    }
    return *n;
  }

  // The build note may be any JSON value, null included, but must be there. It is kept as JSON
  // text and not interpreted; fields brings it into one member order when it is written or
  // compared.
  void read_module(BatchDescription& d) {
    const vemt_json::Value* module = member("module");
    const vemt_json::Object* object = module ? module->as_object() : nullptr;
    const vemt_json::Value* hash = object ? object->find("sha256") : nullptr;
    const vemt_json::Value* build = object ? object->find("build") : nullptr;
    if (hash == nullptr || hash->as_string() == nullptr || build == nullptr) {
      fail("module", "needs \"sha256\" and \"build\"");
      return;
    }
    d.module_sha256 = *hash->as_string();
    d.build_json = json_text(*build);
  }

  // Gives back the exact bytes from "text" or "hex"; where both are strings, "hex" decides. Null
  // means the batch had no hyperparameters, while a missing member is a problem.
  std::optional<std::string> hyperparameters() {
    const vemt_json::Value* value = member("hyperparameters");
    if (value != nullptr && value->is_null()) return std::nullopt;
    const vemt_json::Object* object = value ? value->as_object() : nullptr;
    const vemt_json::Value* hash = object ? object->find("sha256") : nullptr;
    const vemt_json::Value* text = object ? object->find("text") : nullptr;
    const vemt_json::Value* hex = object ? object->find("hex") : nullptr;
    std::optional<std::string> bytes;
    if (text && text->as_string()) bytes = *text->as_string();
    // Hex that cannot be decoded leaves bytes empty of a value, so it ends in the failure below
    // like a member that is missing.
    if (hex && hex->as_string()) bytes = bytes_of_hex(*hex->as_string());
    if (!bytes || hash == nullptr || hash->as_string() == nullptr) {
      fail("hyperparameters", "needs \"sha256\" and \"text\" or \"hex\"");
      return std::nullopt;
    }
    // The digest is taken over the decoded bytes, the same ones hyperparameters_json hashed, so it
    // does not matter which of the two forms carried them.
    if (sha256_hex(*bytes) != *hash->as_string()) {
      fail("hyperparameters", "holds a text whose SHA-256 is not the one recorded");
    }
    return bytes;
  }

  void read_solution_limits(BatchDescription& d) {
    const vemt_json::Value* value = member("solution_limits");
    // Unlike the other members this one may be missing: the limits then stay as BatchDescription
    // sets them. Once present, it must hold all three numbers.
    if (value == nullptr) return;
    const vemt_json::Object* limits = value->as_object();
    const auto bound = [limits](std::string_view key) -> const std::uint64_t* {
      const vemt_json::Value* found = limits ? limits->find(key) : nullptr;
      return found ? found->as_u64() : nullptr;
    };
    const std::uint64_t* solutions = bound("solutions");
    const std::uint64_t* items = bound("items");
    const std::uint64_t* items_per_item = bound("items_per_item");
    if (!solutions || !items || !items_per_item) {
      return fail("solution_limits",
                  "needs the whole numbers \"solutions\", \"items\" and \"items_per_item\"");
    }
    d.solution_limits = {
        .solutions = *solutions, .items = *items, .items_per_item = *items_per_item};
  }

  void read_tracks(BatchDescription& d) {
    const vemt_json::Value* value = member("tracks");
    const vemt_json::Array* tracks = value ? value->as_array() : nullptr;
    if (tracks == nullptr || tracks->empty()) return fail("tracks", "is not a list of tracks");
    for (const vemt_json::Value& track : *tracks) {
      vemt::Result<knapsack::Track> parsed = track.as_string()
                                                 ? knapsack::Track::parse(*track.as_string())
                                                 : vemt::Error::fixed("not a string");
      // The tracks read so far stay in d, which does no harm since the noted problem makes read
      // drop the whole description.
      if (!parsed) return fail("tracks", "holds " + json_text(track));
      d.tracks.push_back(parsed.value());
    }
  }

  void read_seeds(BatchDescription& d) {
    const vemt_json::Value* value = member("seeds");
    const vemt_json::Object* seeds = value ? value->as_object() : nullptr;
    const vemt_json::Value* base = seeds ? seeds->find("base") : nullptr;
    const vemt_json::Value* count = seeds ? seeds->find("count") : nullptr;
    const vemt_json::Value* list = seeds ? seeds->find("list") : nullptr;
    // The base form is tried first and wins if a list is there too. An incomplete one, such as a
    // base without a count, falls through to the list and, without that, to the failure at the
    // end.
    if (base && base->as_string() && count && count->as_u64()) {
      vemt::Result<knapsack::Seed> seed = knapsack::seed_from_hex(*base->as_string());
      if (!seed) return fail("seeds", "has a \"base\" that is no seed");
      // The most `vemt batch --seeds` takes: a forged count cannot ask for more.
      if (*count->as_u64() > kMaxSeedCount) return fail("seeds", "counts more than 2^32 seeds");
      d.seeds.base = seed.value();
      d.seeds.count = *count->as_u64();
      return;
    }
    if (list && list->as_array()) {
      for (const vemt_json::Value& hex : *list->as_array()) {
        vemt::Result<knapsack::Seed> seed = hex.as_string()
                                                ? knapsack::seed_from_hex(*hex.as_string())
                                                : vemt::Error::fixed("not a string");
        if (!seed) return fail("seeds", "lists " + json_text(hex));
        d.seeds.listed.push_back(seed.value());
      }
      // Sets the count in the list form as well, because batch_size multiplies by it whichever
      // form the seeds have.
      d.seeds.count = d.seeds.listed.size();
      return;
    }
    fail("seeds", "needs \"base\" and \"count\", or \"list\"");
  }

  // Borrowed from the caller, not owned.
  const vemt_json::Object& object_;
  // The first problem met; once it is set, read can only fail.
  std::optional<std::string> problem_;
};

// Finds a member that a result line must have. If it is missing, the first such problem is noted
// and a shared null value returned, so that read_line can bind all three references before it
// checks once. The reference otherwise points into fields and lives no longer than they do.
const vemt_json::Value& identity_member(const vemt_json::Object& fields, std::string_view key,
                                        const std::string& where,
                                        std::optional<std::string>& problem) {
  static const vemt_json::Value kNull;
  const vemt_json::Value* value = fields.find(key);
  if (value == nullptr && !problem) problem = where + " has no \"" + std::string(key) + "\"";
  return value ? *value : kNull;
}

// Turns one parsed line into a ResultLine, checking the members that identify its instance and the
// shard if one is given. Other members are kept in fields unchecked, and the line is not compared
// with the file's description here.
vemt::Result<ResultLine> read_line(std::string_view path, std::string_view text,
                                   const vemt_json::Object& fields, std::size_t line_number) {
  const std::string where = line_label(path, line_number);
  std::optional<std::string> problem;
  const vemt_json::Value& index = identity_member(fields, "index", where, problem);
  const vemt_json::Value& seed_text = identity_member(fields, "seed", where, problem);
  const vemt_json::Value& track_text = identity_member(fields, "track", where, problem);
  if (problem) return vemt::Error::formatted(std::move(*problem));
  if (index.as_u64() == nullptr) {
    return vemt::Error::formatted(where + ": \"index\" is not a whole number");
  }
  // Both must be known to be strings before the parsing below dereferences as_string, which gives
  // a null pointer for any other type.
  for (const auto& [key, value] :
       {std::pair{"seed", &seed_text}, std::pair{"track", &track_text}}) {
    if (value->as_string() == nullptr) {
      return vemt::Error::formatted(where + ": \"" + key + "\" is not a string");
    }
  }
  vemt::Result<knapsack::Seed> seed = knapsack::seed_from_hex(*seed_text.as_string());
  if (!seed)
    return vemt::Error::formatted(where + ": \"seed\": " + std::string(seed.error().message()));
  vemt::Result<knapsack::Track> track = knapsack::Track::parse(*track_text.as_string());
  if (!track) {
    return vemt::Error::formatted(where + ": \"track\": " + std::string(track.error().message()));
  }
  ResultLine line;
  line.instance = Instance{*index.as_u64(), seed.value(), track.value()};
  // A line may leave its shard out. If it names one, the shard must hold the line's own index, so
  // a line cannot claim a shard that its instance does not belong to.
  if (const vemt_json::Value* shard_text = fields.find("shard")) {
    vemt::Result<Shard> shard = shard_text->as_string() ? parse_shard(*shard_text->as_string())
                                                        : vemt::Error::fixed("is not a string");
    if (!shard) {
      return vemt::Error::formatted(where + ": \"shard\" " + std::string(shard.error().message()));
    }
    if (!shard.value().holds(line.instance.index)) {
      return vemt::Error::formatted(where + ": instance " + std::to_string(line.instance.index) +
                                    " is not in shard " + shard.value().to_string());
    }
    line.shard = shard.value();
  }
  line.fields = fields;
  // The text as it stood in the file, with its newline, because parse_results passes the line that
  // way.
  line.text = text;
  line.line_number = line_number;
  return line;
}

}  // namespace

// A base is expanded into count seeds on each call, which for a large count takes time and memory;
// a list is returned as it is.
std::vector<knapsack::Seed> BatchSeeds::seeds() const {
  return base ? derive_seeds(*base, count) : listed;
}

// Counts the whole batch, not this shard's part: 3 tracks with 100 seeds each give 300, whatever
// the shard.
std::uint64_t BatchDescription::batch_size() const noexcept {
  return tracks.size() * seeds.count;
}

std::vector<Instance> BatchDescription::instances() const {
  return shard_instances(tracks, seeds.seeds(), shard);
}

// Gives every setting as a key and a value that is already JSON text, so callers must not quote
// the values again. The keys and their order do not depend on the settings, which first_difference
// relies on.
std::vector<std::pair<std::string, std::string>> BatchDescription::fields() const {
  std::string track_list = "[";
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    if (i > 0) track_list += ",";
    track_list += json_string(tracks[i].to_string());
  }
  track_list += "]";
  const std::optional<std::int64_t> timeout_ns =
      timeout ? std::optional(static_cast<std::int64_t>(timeout->count())) : std::nullopt;
  return {
      {std::string(kFormatKey), std::to_string(kResultsFormatVersion)},
      {"vemt_version", json_string(vemt_version)},
      {"module", "{\"sha256\":" + json_string(module_sha256) +
                     ",\"build\":" + canonical_json(build_json) + "}"},
      {"unchecked", unchecked ? "true" : "false"},
      {"hyperparameters", hyperparameters_json(hyperparameters)},
      {"budget", std::to_string(budget)},
      {"timeout_ns", optional_number(timeout_ns)},
      {"memory_limit", optional_number(memory_limit)},
      {"solution_limits",
       "{\"solutions\":" + std::to_string(solution_limits.solutions) +
           ",\"items\":" + std::to_string(solution_limits.items) +
           ",\"items_per_item\":" + std::to_string(solution_limits.items_per_item) + "}"},
      {"sandbox", sandbox ? "true" : "false"},
      {"timing", with_timing ? "true" : "false"},
      {"tracks", track_list},
      {"seeds", seeds_json(seeds)},
      {"shard", json_string(shard.to_string())},
  };
}

std::string description_line(const BatchDescription& description) {
  std::string out = "{";
  for (const auto& [key, value] : description.fields()) {
    // Only the opening brace is there before the first member, so a length above 1 means that a
    // comma is due.
    if (out.size() > 1) out += ",";
    out += json_string(key) + ":" + value;
  }
  return out + "}\n";
}

// Compares the JSON text of each field and returns the first that differs, with both texts. With
// ignore_shard, two shards of one batch count as equal.
std::optional<FieldDifference> first_difference(const BatchDescription& left,
                                                const BatchDescription& right, bool ignore_shard) {
  const auto left_fields = left.fields();
  const auto right_fields = right.fields();
  // One index serves both lists because fields yields the same keys in the same order for any
  // description.
  for (std::size_t i = 0; i < left_fields.size(); ++i) {
    if (ignore_shard && left_fields[i].first == "shard") continue;
    if (left_fields[i].second != right_fields[i].second) {
      return FieldDifference{left_fields[i].first, left_fields[i].second, right_fields[i].second};
    }
  }
  return std::nullopt;
}

// Returns the 32-byte digest as 64 lower-case hex digits, the form in which read_line's neighbours
// and the description compare it as plain text.
std::string sha256_hex(std::string_view bytes) {
  sha256_ctx context;
  sha256_init(&context);
  sha256_update(&context, bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data()));
  std::uint8_t digest[SHA256_DIGEST_SIZE];
  sha256_digest(&context, sizeof digest, digest);
  return hex_of(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// Hashes the file piece by piece through a fixed buffer, so its size does not matter for memory.
// The result has the same form as that of sha256_hex.
vemt::Result<std::string> file_sha256(std::string_view path) {
  const internal::UniqueFd fd(::open(std::string(path).c_str(), O_RDONLY | O_CLOEXEC));
  // Reads errno when it is called, not when it is defined, so it has to be called straight after
  // the system call that failed.
  const auto failure = [&] {
    return vemt::Error::formatted("cannot read '" + std::string(path) +
                                  "': " + std::strerror(errno));
  };
  if (!fd.is_open()) return failure();
  sha256_ctx context;
  sha256_init(&context);
  std::uint8_t buffer[1 << 16];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    // Opening a directory for reading succeeds, so it is this read that reports it.
    if (got < 0) return failure();
    if (got == 0) break;
    sha256_update(&context, static_cast<std::size_t>(got), buffer);
  }
  std::uint8_t digest[SHA256_DIGEST_SIZE];
  sha256_digest(&context, sizeof digest, digest);
  return hex_of(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// Parses the complete lines in order and stops with an error at the first bad one, a blank line
// included. A file without a description is accepted and leaves description unset; empty contents
// give no lines.
vemt::Result<ResultsFile> parse_results(std::string_view path, std::string_view contents) {
  ResultsFile file;
  std::size_t line_number = 0;
  for (std::size_t start = 0; start < contents.size();) {
    const std::size_t end = contents.find('\n', start);
    ++line_number;
    // A last line without its newline is not parsed, even if it looks whole, since its writing may
    // have stopped anywhere. It is reported through cut_short and is no error.
    if (end == contents.npos) {
      file.cut_short = true;
      break;
    }
    const std::string_view text = contents.substr(start, end + 1 - start);
    vemt_json::ParseResult parsed = vemt_json::parse_object(text);
    if (!parsed.ok()) {
      return vemt::Error::formatted(line_label(path, line_number) +
                                    " is not a JSON object: " + parsed.error().to_string() +
                                    " (a results file holds one JSON object a line)");
    }
    // A description counts only on the first line. Further down, a line with this key is read as a
    // result and must have an index, a seed and a track.
    if (line_number == 1 && parsed.value().find(kFormatKey) != nullptr) {
      vemt::Result<BatchDescription> description = DescriptionReader(parsed.value()).read();
      if (!description) {
        return vemt::Error::formatted(line_label(path, line_number) + ": " +
                                      std::string(description.error().message()));
      }
      file.description = std::move(description).value();
    } else {
      vemt::Result<ResultLine> line = read_line(path, text, parsed.value(), line_number);
      if (!line) return std::move(line).error();
      file.lines.push_back(std::move(line).value());
    }
    start = end + 1;
    // The offset just past the last line that was accepted. With a 10-byte line, newline included,
    // and 4 bytes of an unfinished one, it stays at 10 and cut_short is set.
    file.complete_bytes = start;
  }
  return file;
}

std::string line_label(std::string_view path, std::size_t line_number) {
  return "'" + std::string(path) + "' line " + std::to_string(line_number);
}

// Reads a shard written as I/N, counted from 0: "2/8" is the third of eight, while "8/8" and "0/0"
// are refused.
vemt::Result<Shard> parse_shard(std::string_view text) {
  const auto count_of = [](std::string_view digits) -> std::optional<std::uint64_t> {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // The digits must fill the whole part. For "1/2/3" the count's part is "2/3", where from_chars
    // stops at the slash, so the text is refused; a number too large for 64 bits fails through
    // error.
    if (error != std::errc() || end != digits.data() + digits.size() || digits.empty()) return {};
    return value;
  };
  const std::size_t slash = text.find('/');
  // Without a slash, substr takes the whole text as the index, and the missing count on the next
  // line is what refuses it.
  const auto index = count_of(text.substr(0, slash));
  const auto count = slash == text.npos ? std::nullopt : count_of(text.substr(slash + 1));
  if (!index || !count || *count == 0 || *index >= *count) {
    return vemt::Error::formatted("'" + std::string(text) +
                                  "': expected I/N with N at least 1 and I from 0 to N-1");
  }
  return Shard{*index, *count};
}

}  // namespace vemt_host
