// Reads ELF files with pread, each range checked against the file's length first.
#include "elf_bytes.hpp"

#include <unistd.h>

#include <cerrno>

#include "vemt_host/elf_file.hpp"

namespace vemt_host {

namespace internal {

// Without the overflow check, offset 2^64 - 8 with size 16 would end at 8 and seem to fit any file
// of 8 bytes or more.
std::optional<std::uint64_t> range_end(std::uint64_t offset, std::uint64_t size) {
  std::uint64_t end = 0;
  if (__builtin_add_overflow(offset, size, &end)) return std::nullopt;
  return end;
}

vemt::Error truncated(std::string_view what, std::optional<std::uint64_t> end,
                      std::uint64_t file_size) {
  const std::string where =
      end ? "ends at byte " + std::to_string(*end) : "lies beyond any file size";
  return vemt::Error::formatted("truncated: " + std::string(what) + " " + where +
                                ", the file has " + std::to_string(file_size) + " bytes");
}

// A range may end exactly at the file's end: in 100 bytes, 10 bytes at 90 pass, and 10 at 91 end
// at 101 and are refused. An absent status means the range fits.
vemt::Status check_range(std::uint64_t offset, std::uint64_t size, std::string_view what,
                         std::uint64_t file_size) {
  const std::optional<std::uint64_t> end = range_end(offset, size);
  if (!end || *end > file_size) return truncated(what, end, file_size);
  return std::nullopt;
}

// An offset at or past the table's end and a name without a closing NUL both end as npos and get
// the same error. An offset that points at a NUL gives an empty name.
vemt::Result<std::string> string_at(const std::string& table, std::uint64_t offset) {
  const std::size_t end = offset < table.size() ? table.find('\0', offset) : std::string::npos;
  if (end == std::string::npos) {
    return vemt::Error::formatted("damaged: a name at offset " + std::to_string(offset) +
                                  " runs past its string table");
  }
  return table.substr(offset, end - offset);
}

vemt::Error not_shared_object(std::string_view why) {
  return vemt::Error::formatted("not a shared object: " + std::string(why));
}

}  // namespace internal

vemt::Result<std::string> ElfFile::read(std::uint64_t offset, std::uint64_t size,
                                        std::string_view what) const {
  // Checked before the buffer is allocated, so a damaged size cannot ask for more memory than the
  // file's recorded length.
  if (vemt::Status outside = internal::check_range(offset, size, what, size_)) {
    return std::move(*outside);
  }
  std::string bytes(size, '\0');
  std::size_t done = 0;
  while (done < size) {
    // pread may return fewer bytes than asked, so each turn continues at `done`, and it leaves the
    // descriptor's own file position alone.
    const ssize_t got =
        pread(descriptor_, bytes.data() + done, size - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return vemt::Error::formatted("cannot read: " + std::string(std::strerror(errno)));
    // The file shrank since it was opened.
    if (got == 0)
      return internal::truncated(what, internal::range_end(offset, size), offset + done);
    done += static_cast<std::size_t>(got);
  }
  return bytes;
}

vemt::Result<std::string> ElfFile::read_table(std::uint64_t offset, std::uint64_t count,
                                              std::uint64_t entry_size,
                                              std::uint64_t expected_entry_size,
                                              std::string_view what) const {
  // Callers step through the table by the size of their own entry type; a different size in the
  // file would make them read across entries. For 10 entries of 24 bytes, the read is 240 bytes.
  if (entry_size != expected_entry_size) {
    return vemt::Error::formatted("damaged: " + std::string(what) + " have entries of " +
                                  std::to_string(entry_size) + " bytes, not " +
                                  std::to_string(expected_entry_size));
  }
  return read(offset, count * entry_size, what);
}

}  // namespace vemt_host
