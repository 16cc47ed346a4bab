// Feeds arbitrary bytes, as a module file, to the host's ELF reader and module check, which read
// files before the system loader may see them: they may refuse a file but must never read past
// its end, crash or leak.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "vemt_host/elf_file.hpp"
#include "vemt_host/module_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // One in-memory file, rewritten for each input and read back through its path.
  static const int file = memfd_create("vemt_fuzz_module", MFD_CLOEXEC);
  static const std::string path = "/proc/self/fd/" + std::to_string(file);
  if (file < 0 || ftruncate(file, 0) != 0 ||
      pwrite(file, data, size, 0) != static_cast<ssize_t>(size)) {
    std::abort();
  }

  (void)vemt_host::check_module(path);
  // The symbols and the note of files that the check refuses as unloadable, too.
  vemt::Result<vemt_host::ElfFile> elf = vemt_host::ElfFile::open(path);
  if (!elf) return 0;
  (void)elf.value().dynamic_symbols();
  (void)vemt_host::read_build_fingerprint(elf.value());
  return 0;
}
