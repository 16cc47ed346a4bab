// The record is a little-endian unsigned 64-bit count followed by that many little-endian
// unsigned 64-bit item indices; zlib compresses it and standard base64 (with padding) encodes
// the compressed bytes.
#include "vemt_challenges/knapsack/solution_text.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <string_view>
#include <vector>

#include "knapsack/json_kind.hpp"
#include "vemt/fault.hpp"

namespace vemt_challenges::knapsack {

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::string_view kSolutionTextKind =
    "base64 encoding of zlib-compressed binary serialisation of Solution";
constexpr std::string_view kBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::size_t kWord = 8;

std::string decimal(std::uint64_t value) {
  char digits[20];
  return std::string(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}

vemt::Error text_error(const std::string& what) {
  return vemt::Error::formatted("solution text: " + what);
}

// --- Binary record -------------------------------------------------------------------------

void append_le64(Bytes& out, std::uint64_t word) {
  for (std::size_t i = 0; i < kWord; ++i) out.push_back(static_cast<std::uint8_t>(word >> (8 * i)));
}

std::uint64_t load_le64(const std::uint8_t* bytes) {
  std::uint64_t word = 0;
  for (std::size_t i = 0; i < kWord; ++i) word |= std::uint64_t{bytes[i]} << (8 * i);
  return word;
}

Bytes serialise(const Solution& solution) {
  Bytes record;
  record.reserve(kWord * (solution.items.size() + 1));
  append_le64(record, solution.items.size());
  for (const std::uint64_t item : solution.items) append_le64(record, item);
  return record;
}

// The byte size of a record that declares `count` items, or the largest size when that cannot
// be represented (such a record is always truncated).
std::size_t record_size(std::uint64_t count) {
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  return count > (kMax - kWord) / kWord ? kMax : kWord + kWord * count;
}

vemt::Result<Solution> deserialise(const Bytes& record) {
  if (record.size() < kWord) {
    return text_error("truncated record: " + decimal(record.size()) +
                      " bytes, too few for the item count");
  }
  const std::uint64_t count = load_le64(record.data());
  const std::size_t expected = record_size(count);
  if (record.size() < expected) {
    return text_error("truncated record: it declares " + decimal(count) + " items but holds " +
                      decimal((record.size() - kWord) / kWord));
  }
  if (record.size() > expected) {
    return text_error("trailing bytes after the " + decimal(count) + " items of the record");
  }
  Solution solution;
  solution.items.reserve(count);
  for (std::size_t at = kWord; at < record.size(); at += kWord) {
    solution.items.push_back(load_le64(record.data() + at));
  }
  return solution;
}

// --- zlib ----------------------------------------------------------------------------------

Bytes compress(const Bytes& record) {
  uLongf size = compressBound(static_cast<uLong>(record.size()));
  Bytes compressed(size);
  if (compress2(compressed.data(), &size, record.data(), static_cast<uLong>(record.size()),
                Z_BEST_COMPRESSION) != Z_OK) {
    vemt::raise_fault("zlib failed to compress a solution record");
  }
  compressed.resize(size);
  return compressed;
}

// An inflate stream that ends with its owner.
class Inflater {
 public:
  Inflater() {
    if (inflateInit(&stream_) != Z_OK) vemt::raise_fault("zlib failed to start decompressing");
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
  ~Inflater() { inflateEnd(&stream_); }

  z_stream& stream() { return stream_; }

 private:
  z_stream stream_{};
};

// Room for the next piece of output: doubling the buffer, at most 1 GiB at a time, and at most
// one byte past `limit`, the most that a well-formed record may hold.
std::size_t next_chunk_size(std::size_t size, std::size_t limit) {
  std::size_t room = limit - size;
  if (room < std::numeric_limits<std::size_t>::max()) ++room;
  return std::min<std::size_t>({std::max<std::size_t>(size, 4096), room, std::size_t{1} << 30});
}

// Refuses the record as soon as its first word, the item count, is out and above `max_items`.
vemt::Status check_declared_count(const Bytes& record, std::uint64_t max_items) {
  if (record.size() < kWord) return std::nullopt;
  const std::uint64_t count = load_le64(record.data());
  if (count <= max_items) return std::nullopt;
  return text_error("it declares " + decimal(count) + " items, more than the " +
                    decimal(max_items) + " allowed");
}

// Decompresses `compressed`, growing the output only as data arrives and stopping one byte past
// the size that the record's own count allows, so that a small text declaring or expanding to
// a huge record never makes this allocate more than the record can be. A count above
// `max_items` ends it as soon as it is decoded.
vemt::Result<Bytes> decompress(const Bytes& compressed, std::uint64_t max_items) {
  if (compressed.size() > std::numeric_limits<uInt>::max()) {
    return text_error("too long to decompress in one piece");
  }
  Inflater inflater;
  z_stream& stream = inflater.stream();
  stream.next_in = const_cast<Bytef*>(compressed.data());
  stream.avail_in = static_cast<uInt>(compressed.size());

  Bytes out;
  std::size_t limit = std::numeric_limits<std::size_t>::max();
  for (;;) {
    if (vemt::Status refused = check_declared_count(out, max_items)) return std::move(*refused);
    if (out.size() >= kWord) limit = record_size(load_le64(out.data()));
    if (out.size() > limit) break;
    const std::size_t chunk = next_chunk_size(out.size(), limit);
    const std::size_t before = out.size();
    out.resize(before + chunk);
    stream.next_out = out.data() + before;
    stream.avail_out = static_cast<uInt>(chunk);
    const int status = inflate(&stream, Z_NO_FLUSH);
    out.resize(before + chunk - stream.avail_out);
    if (status == Z_STREAM_END) break;
    if (status == Z_BUF_ERROR || (status == Z_OK && stream.avail_in == 0 && stream.avail_out)) {
      return text_error("not a zlib stream: the data ends before the stream does");
    }
    if (status != Z_OK) {
      return text_error(std::string("not a zlib stream: ") +
                        (stream.msg ? stream.msg : "the data cannot be decompressed"));
    }
  }
  if (vemt::Status refused = check_declared_count(out, max_items)) return std::move(*refused);
  if (stream.avail_in != 0 && out.size() <= limit) {
    return text_error("trailing bytes after the zlib stream");
  }
  return out;
}

// --- base64 --------------------------------------------------------------------------------

std::string base64_encode(const Bytes& bytes) {
  std::string text;
  text.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t at = 0; at < bytes.size(); at += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - at);
    std::uint32_t group = std::uint32_t{bytes[at]} << 16;
    if (n > 1) group |= std::uint32_t{bytes[at + 1]} << 8;
    if (n > 2) group |= bytes[at + 2];
    for (std::size_t k = 0; k < 4; ++k) {
      text += k <= n ? kBase64Alphabet[(group >> (18 - 6 * k)) & 0x3F] : '=';
    }
  }
  return text;
}

constexpr std::array<std::int8_t, 256> base64_values() {
  std::array<std::int8_t, 256> values{};
  values.fill(-1);
  for (std::size_t i = 0; i < kBase64Alphabet.size(); ++i) {
    values[static_cast<std::uint8_t>(kBase64Alphabet[i])] = static_cast<std::int8_t>(i);
  }
  return values;
}

// Strict decoding: whole groups of four, padding only at the end, and no stray bits in the
// padded group, so that each byte string has exactly one text.
vemt::Result<Bytes> base64_decode(std::string_view text) {
  static constexpr std::array<std::int8_t, 256> kValues = base64_values();
  if (text.size() % 4 != 0) {
    return text_error("not base64: its length " + decimal(text.size()) + " is not a multiple of 4");
  }
  const std::size_t padding = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  Bytes bytes;
  bytes.reserve(text.size() / 4 * 3);
  std::uint32_t group = 0;
  for (std::size_t at = 0; at < text.size() - padding; ++at) {
    const std::int8_t value = kValues[static_cast<std::uint8_t>(text[at])];
    if (value < 0) {
      return text_error("not base64: character " + decimal(static_cast<std::uint8_t>(text[at])) +
                        " at offset " + decimal(at) + " is outside the alphabet");
    }
    group = group << 6 | static_cast<std::uint32_t>(value);
    if (at % 4 == 3) {
      bytes.push_back(static_cast<std::uint8_t>(group >> 16));
      bytes.push_back(static_cast<std::uint8_t>(group >> 8));
      bytes.push_back(static_cast<std::uint8_t>(group));
      group = 0;
    }
  }
  if (padding == 2) {
    if (group & 0xF) return text_error("not base64: stray bits before the padding");
    bytes.push_back(static_cast<std::uint8_t>(group >> 4));
  } else if (padding == 1) {
    if (group & 0x3) return text_error("not base64: stray bits before the padding");
    bytes.push_back(static_cast<std::uint8_t>(group >> 10));
    bytes.push_back(static_cast<std::uint8_t>(group >> 2));
  }
  return bytes;
}

}  // namespace

std::string encode_solution_text(const Solution& solution) {
  return base64_encode(compress(serialise(solution)));
}

std::uint64_t solution_item_limit(const Challenge& challenge) {
  constexpr std::uint64_t kPerItem = 8;
  constexpr std::uint64_t kSlack = 1024;
  std::uint64_t limit = 0;
  if (__builtin_mul_overflow(std::uint64_t{challenge.weights.size()}, kPerItem, &limit) ||
      __builtin_add_overflow(limit, kSlack, &limit)) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return limit;
}

vemt::Result<Solution> decode_solution_text(std::string_view text, std::uint64_t max_items) {
  vemt::Result<Bytes> compressed = base64_decode(text);
  if (!compressed) return std::move(compressed).error();
  vemt::Result<Bytes> record = decompress(compressed.value(), max_items);
  if (!record) return std::move(record).error();
  return deserialise(record.value());
}

vemt::Result<Solution> solution_from_json(const vemt_json::Value& value, std::uint64_t max_items) {
  const std::string* text = value.as_string();
  if (!text) return vemt::Error::formatted(internal::expected_found(kSolutionTextKind, value));
  return decode_solution_text(*text, max_items);
}

}  // namespace vemt_challenges::knapsack
