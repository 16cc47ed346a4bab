// Mutates a module file where the loader acts on it (dynamic entries, relocations, dynamic
// symbols, hash table and version requirements) and runs `vemt check`'s checks on the result.
// What they pass is loaded and called the way the host calls modules: in a sandboxed zygote and
// an isolated call, with short load and call timeouts. A load that crashes there ends the call
// `load_failed`, which is the sandbox doing its job. A finding is harm to this process: a crash,
// a call that outlives its timeout, an outcome that is none of the host's endings or lacks what
// its ending promises, a descriptor or child process left behind.
//
// VEMT_FUZZ_LOADER_CRASHES=1 selects the strict mode instead: the file is loaded in a plain
// forked child, and a child that a signal ends while it loads is a finding, a file the checks
// pass and the system loader crashes on. It hunts gaps in the checks; the sandbox confines what
// such a file does, so CI runs the default mode.
#include <elf.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vemt_challenges/knapsack/mod.hpp"
#include "vemt_host/call.hpp"
#include "vemt_host/isolated_call.hpp"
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

[[noreturn]] void finding(const std::string& what) {
  std::fprintf(stderr, "finding: %s\n", what.c_str());
  std::abort();
}

bool strict_mode() {
  static const bool strict = [] {
    const char* value = std::getenv("VEMT_FUZZ_LOADER_CRASHES");
    return value != nullptr && std::string_view(value) == "1";
  }();
  return strict;
}

// The zygote closes every descriptor it does not need before it loads the module by path, so
// the input goes to a file of a directory of its own, rewritten for each input once the
// previous zygote has ended.
class ModuleFile {
 public:
  ModuleFile() {
    char directory[] = "/tmp/vemt_fuzz_loading.XXXXXX";
    if (mkdtemp(directory) == nullptr) std::abort();
    directory_ = directory;
    path_ = directory_ + "/module.so";
  }
  ModuleFile(const ModuleFile&) = delete;
  ModuleFile& operator=(const ModuleFile&) = delete;
  ~ModuleFile() {
    unlink(path_.c_str());
    rmdir(directory_.c_str());
  }

  const std::string& write(const std::uint8_t* data, std::size_t size) const {
    const int file = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (file < 0) std::abort();
    for (std::size_t done = 0; done < size;) {
      const ssize_t written = ::write(file, data + done, size - done);
      if (written <= 0) std::abort();
      done += static_cast<std::size_t>(written);
    }
    close(file);
    return path_;
  }

 private:
  std::string directory_;
  std::string path_;
};

namespace knapsack = vemt_challenges::knapsack;

constexpr std::chrono::seconds kLoadTimeout{2};
constexpr std::chrono::seconds kCallTimeout{2};
// Beyond the two timeouts, what ending a load or a call, and reaping it, may take.
constexpr std::chrono::seconds kEndingMargin{3};

// What every call shares: the challenge, in its memory file, and where module output goes.
struct CallSetting {
  knapsack::Challenge challenge = knapsack::Challenge::generate_instance(
      knapsack::Seed{}, knapsack::Track{.num_items = 5, .density = 25});
  vemt::Result<vemt_host::SharedChallenge> shared = vemt_host::SharedChallenge::share(challenge);
  int discarded = open("/dev/null", O_WRONLY | O_CLOEXEC);
};

const CallSetting& call_setting() {
  static const CallSetting setting;
  if (!setting.shared || setting.discarded < 0) std::abort();
  return setting;
}

// Whether the outcome is one of the host's endings, with the detail that ending promises.
std::optional<std::string> improper(const vemt_host::CallOutcome& outcome) {
  using vemt_host::Ending;
  switch (outcome.ending) {
    case Ending::ok:
    case Ending::out_of_fuel:
    case Ending::crashed:
    case Ending::timed_out:
    case Ending::memory_limit:
      return std::nullopt;
    case Ending::error:
      if (outcome.error_message) return std::nullopt;
      return "an error outcome without the module's message";
    case Ending::tampered:
      if (outcome.tamper_reason) return std::nullopt;
      return "a tampered outcome without its reason";
    case Ending::sandbox:
      if (outcome.syscall) return std::nullopt;
      return "a sandbox outcome without the blocked call";
    case Ending::load_failed:
    case Ending::child_failed:
      if (outcome.failure) return std::nullopt;
      return "a " + std::string(vemt_host::ending_name(outcome.ending)) +
             " outcome without what happened";
    case Ending::solution_limit:
      if (outcome.limit_passed) return std::nullopt;
      return "a solution_limit outcome without the limit passed";
  }
  return "an outcome of no known ending (" + std::to_string(static_cast<int>(outcome.ending)) + ")";
}

// This process's children, of any of its threads.
std::set<pid_t> child_processes() {
  std::set<pid_t> children;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    std::ifstream listed(task.path() / "children");
    for (pid_t child = 0; listed >> child;) children.insert(child);
  }
  if (error) std::abort();
  return children;
}

// This process's descriptors, but the process descriptors (pidfds) that the host keeps of
// ended calls until the next call starts: their count is returned apart.
std::pair<std::size_t, std::size_t> open_descriptors() {
  std::size_t plain = 0;
  std::size_t of_processes = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    std::error_code unreadable;
    const std::filesystem::path target = std::filesystem::read_symlink(entry.path(), unreadable);
    ++(target == "anon_inode:[pidfd]" ? of_processes : plain);
  }
  if (error) std::abort();
  return {plain, of_processes};
}

// What a call must leave as it found it. The sanitiser's symboliser is a child of this process
// too, started whenever a stack is printed, so children and descriptors are compared with what
// the call found rather than with fixed counts.
struct Resources {
  std::set<pid_t> children = child_processes();
  std::size_t descriptors = open_descriptors().first;
};

// Reaps the children that ended and waits a little for the call's others: a call's child is
// killed when its log is final and reaped later, so one may still be on its way out.
void expect_no_new_children(const Resources& before) {
  const auto deadline = std::chrono::steady_clock::now() + kEndingMargin;
  while (true) {
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    std::set<pid_t> left = child_processes();
    std::erase_if(left, [&before](pid_t child) { return before.children.contains(child); });
    if (left.empty()) return;
    if (std::chrono::steady_clock::now() > deadline) {
      finding("the child process " + std::to_string(*left.begin()) + " outlived its call");
    }
    usleep(1000);
  }
}

void expect_no_descriptor_leak(const Resources& before) {
  const auto [plain, of_processes] = open_descriptors();
  if (plain != before.descriptors) {
    finding("the call left " + std::to_string(plain) + " descriptors open, where it found " +
            std::to_string(before.descriptors));
  }
  if (of_processes > 1) {
    finding("the host holds " + std::to_string(of_processes) + " descriptors of ended calls");
  }
}

// Loads the file in a sandboxed zygote and calls it once in an isolated call; a file the
// dynamic loader refuses, or that lacks an export, gives no zygote and no call.
void load_and_call(const std::string& path) {
  const vemt::Result<vemt_host::Zygote> zygote =
      vemt_host::Zygote::load(path, {.load_timeout = kLoadTimeout});
  if (!zygote) return;
  const CallSetting& setting = call_setting();
  const vemt::Result<vemt_host::CallOutcome> outcome = vemt_host::run_isolated_call(
      zygote.value(), setting.shared.value().challenge(), {.budget = 10'000'000},
      {.timeout = kCallTimeout,
       .memory_limit = std::uint64_t{1} << 28,
       .module_output_fd = setting.discarded,
       .module_error_fd = setting.discarded});
  if (!outcome) finding("the call could not start: " + std::string(outcome.error().message()));
  if (const std::optional<std::string> problem = improper(outcome.value())) finding(*problem);
}

// The load and call, and what they must leave as they found it.
void call_sandboxed(const std::string& path) {
  call_setting();
  const Resources before;
  const auto started = std::chrono::steady_clock::now();
  load_and_call(path);
  if (std::chrono::steady_clock::now() - started > kLoadTimeout + kCallTimeout + kEndingMargin) {
    finding("the load and call outlived their timeouts");
  }
  expect_no_new_children(before);
  expect_no_descriptor_leak(before);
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
  static const ModuleFile file;
  const std::string& path = file.write(data, size);
  const vemt::Result<vemt_host::ModuleReport> report = vemt_host::check_module(path);
  if (!report || !report.value().ok()) return 0;
  if (!strict_mode()) {
    call_sandboxed(path);
  } else if (load_crashes(path)) {
    finding("the checks passed a file that crashes the loader");
  }
  return 0;
}
