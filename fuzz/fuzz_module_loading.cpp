// Mutates a module file where the loader acts on it (dynamic entries, relocations, dynamic
// symbols, hash table and version requirements), runs `vemt check`'s checks on the result and,
// when they pass, loads the file and calls it in a child process. A child that a signal ends
// while it loads a file the checks passed is a finding: the check let through a file that the
// system loader crashes on. Crashes of the call itself are the sandbox's to contain.
#include <elf.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "input_file.hpp"
#include "vemt_challenges/knapsack/mod.hpp"
#include "vemt_host/call.hpp"
#include "vemt_host/module.hpp"
#include "vemt_host/module_check.hpp"

extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size, std::size_t max_size);

namespace {

// [offset, offset + size) of the file.
struct Region {
  std::size_t offset = 0;
  std::size_t size = 0;
  std::size_t entry_size = 1;
};

template <class T>
bool read_at(const std::uint8_t* data, std::size_t size, std::uint64_t offset, T& value) {
  if (offset > size || size - offset < sizeof(T)) return false;
  std::memcpy(&value, data + offset, sizeof(T));
  return true;
}

// The parts the loader reads beyond the headers: the dynamic segment and the sections of the
// dynamic symbols, their names, hash, versions and relocations.
std::vector<Region> loader_regions(const std::uint8_t* data, std::size_t size) {
  std::vector<Region> regions;
  Elf64_Ehdr header;
  if (!read_at(data, size, 0, header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) {
    return regions;
  }
  for (unsigned i = 0; i < header.e_phnum; ++i) {
    Elf64_Phdr segment;
    if (!read_at(data, size, header.e_phoff + std::uint64_t{i} * sizeof(segment), segment)) break;
    if (segment.p_type == PT_DYNAMIC && segment.p_offset <= size) {
      regions.push_back({segment.p_offset,
                         std::min<std::size_t>(segment.p_filesz, size - segment.p_offset),
                         sizeof(Elf64_Dyn)});
    }
  }
  for (unsigned i = 0; i < header.e_shnum; ++i) {
    Elf64_Shdr section;
    if (!read_at(data, size, header.e_shoff + std::uint64_t{i} * sizeof(section), section)) break;
    switch (section.sh_type) {
      case SHT_RELA:
      case SHT_DYNSYM:
      case SHT_GNU_HASH:
      case SHT_HASH:
      case SHT_GNU_verneed:
      case SHT_GNU_versym:
        if (section.sh_offset <= size && section.sh_size > 0) {
          regions.push_back({section.sh_offset,
                             std::min<std::size_t>(section.sh_size, size - section.sh_offset),
                             section.sh_entsize == 0 ? 4 : section.sh_entsize});
        }
        break;
      default:
        break;
    }
  }
  return regions;
}

// Values a loader is sensitive to: zero, small counts, ends of ranges, and the file's size.
std::uint64_t interesting_value(std::mt19937_64& random, std::size_t file_size) {
  const std::uint64_t values[] = {0,
                                  1,
                                  8,
                                  24,
                                  0x7fffffff,
                                  0xffffffff,
                                  ~std::uint64_t{0},
                                  std::uint64_t{1} << 63,
                                  file_size,
                                  file_size - 8,
                                  DT_NEEDED,
                                  DT_INIT_ARRAY,
                                  DT_RELA,
                                  DT_SYMTAB};
  return values[random() % std::size(values)];
}

// One change inside one of the regions: a random byte, an interesting word at an entry's
// field, or two entries swapped.
void mutate_region(std::uint8_t* data, std::size_t file_size, const Region& region,
                   std::mt19937_64& random) {
  if (region.size == 0) return;
  const std::size_t entries = std::max<std::size_t>(region.size / region.entry_size, 1);
  const std::size_t entry = region.offset + random() % entries * region.entry_size;
  switch (random() % 4) {
    case 0:
      data[region.offset + random() % region.size] ^= static_cast<std::uint8_t>(1 << random() % 8);
      break;
    case 1:
      data[region.offset + random() % region.size] = static_cast<std::uint8_t>(random());
      break;
    case 2: {
      const std::size_t field = (random() % std::max<std::size_t>(region.entry_size / 8, 1)) * 8;
      const std::uint64_t value = interesting_value(random, file_size);
      if (entry + field + 8 <= file_size) std::memcpy(data + entry + field, &value, 8);
      break;
    }
    default: {
      const std::size_t other = region.offset + random() % entries * region.entry_size;
      if (entry + region.entry_size <= file_size && other + region.entry_size <= file_size) {
        std::vector<std::uint8_t> kept(data + entry, data + entry + region.entry_size);
        std::memmove(data + entry, data + other, region.entry_size);
        std::memcpy(data + other, kept.data(), kept.size());
      }
    }
  }
}

// Loads the file and calls it, in a child: the child's first byte on `loaded` says that the
// load is over. Whether a signal ended the child before it.
bool load_crashes(const std::string& path) {
  int loaded[2];
  if (pipe2(loaded, O_CLOEXEC) != 0) std::abort();
  const pid_t child = fork();
  if (child < 0) std::abort();
  if (child == 0) {
    close(loaded[0]);
    // The fuzzer's and the sanitiser's handlers would turn the child's crash into an exit.
    for (const int signal_number : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP}) {
      struct sigaction action {};
      action.sa_handler = SIG_DFL;
      sigaction(signal_number, &action, nullptr);
    }
    alarm(5);
    vemt::Result<vemt_host::Module> module = vemt_host::Module::load(path);
    if (write(loaded[1], "L", 1) != 1 || !module) _exit(0);
    namespace knapsack = vemt_challenges::knapsack;
    const knapsack::Challenge challenge = knapsack::Challenge::generate_instance(
        knapsack::Seed{}, knapsack::Track{.num_items = 5, .density = 25});
    (void)vemt_host::run_call(module.value(), challenge, {.budget = 10'000'000});
    _exit(0);
  }
  close(loaded[1]);
  char byte = 0;
  const bool load_ended = read(loaded[0], &byte, 1) == 1;
  close(loaded[0]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
  }
  return !load_ended && WIFSIGNALED(status) && WTERMSIG(status) != SIGALRM;
}

}  // namespace

extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size,
                                               std::size_t max_size, unsigned seed) {
  const std::vector<Region> regions = loader_regions(data, size);
  if (regions.empty()) return LLVMFuzzerMutate(data, size, max_size);
  std::mt19937_64 random(seed);
  const unsigned changes = 1 + random() % 3;
  for (unsigned i = 0; i < changes; ++i) {
    mutate_region(data, size, regions[random() % regions.size()], random);
  }
  return size;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string& path = vemt_fuzz::as_file(data, size);
  const vemt::Result<vemt_host::ModuleReport> report = vemt_host::check_module(path);
  if (!report || !report.value().ok()) return 0;
  if (load_crashes(path)) {
    std::fprintf(stderr, "the checks passed a file that crashes the loader\n");
    std::abort();
  }
  return 0;
}
