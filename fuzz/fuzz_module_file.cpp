// Feeds arbitrary bytes, as a module file, to the host's ELF reader and module check, which read
// files before the system loader may see them: they may refuse a file but must never read past
// its end, crash or leak.
#include <cstdint>
#include <string>

#include "input_file.hpp"
#include "vemt_host/elf_file.hpp"
#include "vemt_host/module_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string& path = vemt_fuzz::as_file(data, size);

  (void)vemt_host::check_module(path);
  // The symbols and the note of files that the check refuses as unloadable, too.
  vemt::Result<vemt_host::ElfFile> elf = vemt_host::ElfFile::open(path);
  if (!elf) return 0;
  (void)elf.value().dynamic_symbols();
  (void)vemt_host::read_build_fingerprint(elf.value());
  return 0;
}
