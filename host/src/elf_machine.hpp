// What a module file built for this machine carries: its ELF machine number and the
// relocations its link leaves for the loader.
#pragma once

#include <elf.h>

namespace vemt_host::internal {

// A host reads the 64-bit form only; a 32-bit file is refused as built for other machines.
static_assert(sizeof(void*) == 8, "the host reads ELF64 files");

// The relocation that makes the loader call a resolver function of the file and store what it
// returns: the indirect functions' way of running code at load time.
#if defined(__x86_64__)
constexpr Elf64_Half kThisMachine = EM_X86_64;
constexpr Elf64_Word kIndirectRelocation = R_X86_64_IRELATIVE;
#elif defined(__aarch64__)
constexpr Elf64_Half kThisMachine = EM_AARCH64;
constexpr Elf64_Word kIndirectRelocation = R_AARCH64_IRELATIVE;
#elif defined(__riscv)
constexpr Elf64_Half kThisMachine = EM_RISCV;
constexpr Elf64_Word kIndirectRelocation = R_RISCV_IRELATIVE;
#elif defined(__powerpc64__)
constexpr Elf64_Half kThisMachine = EM_PPC64;
constexpr Elf64_Word kIndirectRelocation = R_PPC64_IRELATIVE;
#elif defined(__s390x__)
constexpr Elf64_Half kThisMachine = EM_S390;
constexpr Elf64_Word kIndirectRelocation = R_390_IRELATIVE;
#else
#error "unknown machine: add its ELF machine number"
#endif

inline bool is_relative_relocation(Elf64_Word type) {
#if defined(__x86_64__)
  return type == R_X86_64_RELATIVE;
#else
  (void)type;
  return true;
#endif
}

// The relocations a module's link leaves for the loader, each a word written in place. Others
// copy data of a size the symbol gives (R_X86_64_COPY) or patch code; the loader applies them
// without checking their targets.
inline bool is_module_relocation(Elf64_Word type) {
#if defined(__x86_64__)
  switch (type) {
    case R_X86_64_NONE:
    case R_X86_64_64:
    case R_X86_64_GLOB_DAT:
    case R_X86_64_JUMP_SLOT:
    case R_X86_64_RELATIVE:
    case R_X86_64_DTPMOD64:
    case R_X86_64_DTPOFF64:
    case R_X86_64_TPOFF64:
      return true;
    default:
      return false;
  }
#else
  (void)type;
  return true;
#endif
}

// The relocations that write the address of the symbol they name. Of a local symbol, or the
// null one, the loader takes the file's own address at the symbol's value: for the null symbol,
// the file's first byte.
inline bool is_symbol_address_relocation(Elf64_Word type) {
#if defined(__x86_64__)
  return type == R_X86_64_64 || type == R_X86_64_GLOB_DAT || type == R_X86_64_JUMP_SLOT;
#else
  (void)type;
  return false;
#endif
}

// The relocations whose value is an address of the file: where it is loaded plus the addend.
inline bool is_file_address_relocation(Elf64_Word type) {
#if defined(__x86_64__)
  return type == R_X86_64_RELATIVE;
#else
  (void)type;
  return false;
#endif
}

// The relocations that fill a slot of the global offset or procedure linkage table with the
// address of the symbol they name, which code reads the slot for.
inline bool is_slot_relocation(Elf64_Word type) {
#if defined(__x86_64__)
  return type == R_X86_64_GLOB_DAT || type == R_X86_64_JUMP_SLOT;
#else
  (void)type;
  return false;
#endif
}

}  // namespace vemt_host::internal
