// The child of an isolated call: limits first, then the call, its records published in its
// own memory for the host to read (publication.hpp).
//
// The child is a fork of the single-threaded zygote, so it may use the C and C++ runtimes as
// usual. It never exits by itself: every way out publishes what happened and waits for the
// host, which reads the log and ends the child.
#include "call_child.hpp"

#include <link.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fcntl.h>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>

#include "call_records.hpp"
#include "challenge_image.hpp"
#include "entry_call.hpp"
#include "process_endings.hpp"
#include "publication.hpp"
#include "vemt/abi.hpp"
#include "vemt_host/allocator.hpp"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VEMT_SANITIZER_SHADOW 1
#endif
#endif

namespace vemt_host::internal {
namespace {

using vemt_challenges::knapsack::Solution;

// Room in the address space for the C library, the stack and the module's own code beyond the
// bytes the memory limit grants.
[[maybe_unused]] constexpr std::uint64_t kAddressSpaceMargin = 64u << 20;

// The call being run, for the handlers that end the child from inside module code.
const ChildSetup* g_setup = nullptr;

[[noreturn]] void fail_setup(std::string_view what) {
  std::string text = "the call's child could not " + std::string(what);
  if (errno != 0) text += std::string(": ") + std::strerror(errno);
  end_with(text_record(RecordKind::host_failure, text));
}

void publish_number(RecordKind kind, std::uint64_t number) {
  char record[kMaxFixedRecord];
  const std::size_t size = fixed_record(kind, &number, 1, record);
  publish(std::string_view(record, size));
}

// Ends the call at the first solution past a bound, before any of it is published: a module
// that hands over too much costs the host nothing more.
[[noreturn]] void end_past_limit(const PassedLimit& passed) {
  publish_ending_meters();
  const std::uint64_t words[] = {passed.items ? 1u : 0u, passed.bound};
  char record[kMaxFixedRecord];
  publish(std::string_view(record, fixed_record(RecordKind::solution_limit, words, 2, record)));
  end_published();
}

VemtError* publish_solution(void* data, const Solution* solution) {
  if (auto passed = static_cast<SolutionCounter*>(data)->take(solution->items.size())) {
    end_past_limit(*passed);
  }
  try {
    if (publish(solution_record(*solution))) return nullptr;
  } catch (...) {
  }
  return vemt::Error::fixed("the host could not store the solution").into_raw();
}

constexpr VemtSolutionCallbackOps kPublishSolutionOps{publish_solution};

[[noreturn]] void refuse_allocation(std::size_t size, std::size_t /*align*/) {
  publish_ending_meters();
  publish_number(RecordKind::refused, size);
  end_published();
}

// The writable static data (.data and .bss) of the loaded object that holds `inside`.
struct StaticData {
  std::uintptr_t inside = 0;
  std::uint64_t bytes = 0;
};

int find_static_data(dl_phdr_info* info, std::size_t /*size*/, void* data) {
  auto& found = *static_cast<StaticData*>(data);
  bool holds = false;
  std::uint64_t writable = 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    if (segment.p_type != PT_LOAD) continue;
    const std::uintptr_t start = info->dlpi_addr + segment.p_vaddr;
    holds = holds || (found.inside >= start && found.inside - start < segment.p_memsz);
    if ((segment.p_flags & PF_W) != 0) writable += segment.p_memsz;
  }
  if (!holds) return 0;
  found.bytes = writable;
  return 1;
}

std::uint64_t static_data_bytes(const Module& module) {
  StaticData found{
      .inside = reinterpret_cast<std::uintptr_t>(module.extra_export(vemt::kFuelRemainingSymbol))};
  dl_iterate_phdr(find_static_data, &found);
  return found.bytes;
}

// The module's static data was mapped when it was loaded, so the address-space limit, set on
// top of what is in use, cannot hold it: static data larger than the memory limit ends the
// call before it starts, as the allocation of that much would.
void refuse_static_data_past(std::uint64_t memory_limit, const Module& module) {
  const std::uint64_t bytes = static_data_bytes(module);
  if (bytes > memory_limit) refuse_allocation(bytes, 1);
}

// Runs the hook on a raised budget, so that it cannot exhaust what the call left.
void publish_extra_record() {
  if (!g_setup->options->after_call) return;
  g_setup->module->set_fuel_remaining(kHostWorkBudget);
  publish(extra_record(g_setup->options->after_call(*g_setup->module)));
}

// The module ends the process through exit: status 87 when it ran out of fuel.
void on_module_exit(int status, void* /*unused*/) {
  std::fflush(stdout);
  publish_ending_meters();
  if (status == vemt::kFuelExhaustedExitStatus) publish_extra_record();
  publish_number(RecordKind::exit_status, static_cast<std::uint64_t>(status & 0xff));
  end_published();
}

// Moves each descriptor above the ones the child uses, so that placing one never closes
// another (the zygote's own descriptors and the received ones are all below 16).
constexpr int kLiftedFds = 16;
bool lift_descriptors(int (&descriptors)[kMaxCallDescriptors], int count) {
  for (int i = 0; i < count; ++i) {
    if (dup3(descriptors[i], kLiftedFds + i, O_CLOEXEC) != kLiftedFds + i) return false;
    ::close(descriptors[i]);
    descriptors[i] = kLiftedFds + i;
  }
  return true;
}

std::optional<std::string> read_text(int fd) {
  std::string text;
  char buffer[1 << 16];
  for (off_t at = 0;;) {
    const ssize_t got = pread(fd, buffer, sizeof buffer, at);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) return text;
    text.append(buffer, static_cast<std::size_t>(got));
    at += got;
  }
}

// The zygote's address space, which the child was forked with, and what the child mapped since.
std::uint64_t address_space_in_use(std::uint64_t mapped_since_fork) {
  char text[64] = {};
  const ssize_t got = pread(kStatmFd, text, sizeof text - 1, 0);
  std::uint64_t pages = 0;
  if (got > 0) std::from_chars(text, text + got, pages);
  return pages * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE)) + mapped_since_fork;
}

void set_limits(const CallMessage& message, [[maybe_unused]] std::uint64_t in_use) {
  if (message.cpu_seconds > 0) {
    // The wall-clock deadline ends the call; this only ends a child the host could not.
    const rlimit cpu{message.cpu_seconds, message.cpu_seconds + 1};
    if (setrlimit(RLIMIT_CPU, &cpu) != 0) fail_setup("set its CPU-time limit");
  }
#ifndef VEMT_SANITIZER_SHADOW
  // Sanitizer runtimes reserve terabytes of shadow memory, so a limit on the address space
  // cannot hold there; the allocator's limit still does.
  if (message.has_memory_limit) {
    std::uint64_t bytes = 0;
    // A limit too large to add up is no limit on the address space.
    if (__builtin_add_overflow(in_use + kAddressSpaceMargin, message.memory_limit, &bytes)) {
      return;
    }
    const rlimit address_space{bytes, bytes};
    if (setrlimit(RLIMIT_AS, &address_space) != 0) {
      fail_setup("set its address-space limit of " + std::to_string(bytes) + " bytes");
    }
  }
#endif
}

struct CallInputs {
  std::optional<MappedChallenge> challenge;
  std::optional<std::string> text;

  std::uint64_t challenge_bytes() const { return challenge ? challenge->mapped_bytes() : 0; }
};

// Reads the text and maps the challenge from the descriptors after the three streams.
CallInputs take_inputs(const ChildSetup& setup, const int* descriptors) {
  CallInputs inputs;
  int next = 3;
  if (setup.message.has_text) {
    inputs.text = read_text(descriptors[next++]);
    if (!inputs.text) fail_setup("read its hyperparameter text");
  }
  if (setup.message.kind == CallKind::entry_point) {
    vemt::Result<MappedChallenge> challenge = map_challenge_image(descriptors[next]);
    if (!challenge) fail_setup(challenge.error().message());
    inputs.challenge.emplace(std::move(challenge).value());
  }
  return inputs;
}

[[noreturn]] void run_entry_point(const ChildSetup& setup, const CallInputs& inputs) {
  SolutionCounter counter({.solutions = setup.message.max_solutions,
                           .items = setup.message.max_solution_items,
                           .items_per_item = 0},
                          0);
  const VemtSolutionCallback callback{&counter, &kPublishSolutionOps};
  const CallRequest request{.budget = setup.message.budget, .hyperparameter_text = inputs.text};
  std::uint64_t uncounted_bytes = 0;
  const CallOutcome outcome = call_entry_point(*setup.module, inputs.challenge->challenge(),
                                               request, callback, &uncounted_bytes);
  std::fflush(stdout);
  if (uncounted_bytes != 0) publish(number_record(RecordKind::uncounted, uncounted_bytes));
  publish(result_record({.fuel_remaining = outcome.fuel_remaining,
                         .runtime_signature = outcome.runtime_signature,
                         .memory = outcome.memory},
                        outcome.error_message));
  publish_extra_record();
  end_published();
}

[[noreturn]] void run_help(const ChildSetup& setup) {
  setup.module->set_fuel_remaining(setup.message.budget);
  setup.module->help();
  std::fflush(stdout);
  publish(result_record({.fuel_remaining = setup.module->fuel_remaining(),
                         .runtime_signature = setup.module->runtime_signature(),
                         .memory = setup.module->memory_counters()},
                        std::nullopt));
  end_published();
}

}  // namespace

void run_call_child(const ChildSetup& setup) {
  start_publication();
  g_setup = &setup;
  // The host's death ends the child (its parent is the host, see fork_with_secret).
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != setup.host) _exit(1);
  int descriptors[kMaxCallDescriptors];
  std::copy(std::begin(setup.descriptors), std::end(setup.descriptors), descriptors);
  if (setup.descriptor_count < 3 || !lift_descriptors(descriptors, setup.descriptor_count) ||
      dup3(descriptors[2], kWakeFd, 0) != kWakeFd) {
    _exit(1);
  }
  errno = 0;
  try {
    if (dup3(descriptors[0], STDOUT_FILENO, 0) != STDOUT_FILENO ||
        dup3(descriptors[1], STDERR_FILENO, 0) != STDERR_FILENO) {
      fail_setup("set up its streams");
    }
    const CallInputs inputs = take_inputs(setup, descriptors);
    const std::uint64_t in_use = address_space_in_use(inputs.challenge_bytes());
    // Nothing of the zygote's (its channel, other calls' pipes, a file its load-time code
    // opened, which lands at 0 since the zygote has no standard input) stays open in the child.
    if (close_range(STDIN_FILENO, STDIN_FILENO, 0) != 0 || close_range(kWakeFd + 1, ~0U, 0) != 0) {
      fail_setup("close the zygote's descriptors");
    }
    set_limits(setup.message, in_use);
    set_allocation_limit(setup.message.has_memory_limit
                             ? std::optional<std::uint64_t>(setup.message.memory_limit)
                             : std::nullopt);
    set_allocation_failure_handler(refuse_allocation);
    publish_meters_of(setup.module);
    if (setup.message.has_memory_limit) {
      refuse_static_data_past(setup.message.memory_limit, *setup.module);
    }
    if (on_exit(on_module_exit, nullptr) != 0) fail_setup("register its exit handler");
    if (setup.options->before_call) setup.options->before_call(*setup.module);
    if (setup.message.sandbox && !setup.call_filter->load()) fail_setup("load its call filter");
    if (setup.message.kind == CallKind::help) run_help(setup);
    run_entry_point(setup, inputs);
  } catch (const std::exception& failure) {
    end_with(
        text_record(RecordKind::host_failure,
                    std::string("the host's code in the call's child failed: ") + failure.what()));
  } catch (...) {
    end_with(text_record(RecordKind::host_failure, "the host's code in the call's child failed"));
  }
}

}  // namespace vemt_host::internal
