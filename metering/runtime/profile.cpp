// The profile runtime of a profile twin: the calling-context tree of every thread, each context
// with the entry counts of its function's metered blocks, and the `__vemt_profile` export.
//
// It is linked into twins only and built without the metering pass, so nothing here costs fuel.
// Its memory is one private mapping, reserved on first use and handed out by a bump pointer:
// it never reaches the module's allocator or memory counters. Each thread writes only its own
// records; records are published to the host through the thread list.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "vemt/profile.hpp"

namespace {

// Reserved, not committed: pages are backed only when a thread first touches them.
constexpr std::size_t kArenaSize = std::size_t{1} << 30;

extern "C" {
// The linker's bounds of the section the pass puts a reference to every unit record in.
extern const VemtProfileUnit* const __start_vemt_profile_units[]
    __attribute__((weak, visibility("hidden")));
extern const VemtProfileUnit* const __stop_vemt_profile_units[]
    __attribute__((weak, visibility("hidden")));
}

void reset_profile() noexcept;

constinit VemtProfileState state = {kVemtProfileVersion, nullptr, nullptr, nullptr, 0,
                                    &reset_profile};
constinit unsigned char* arena = nullptr;
constinit std::size_t arena_used = 0;
// What a reset keeps of the arena: the overflow context.
constinit std::size_t arena_kept = 0;
constinit std::uint64_t generation = 1;
// 0: not set up; 1: being set up; 2: set up.
constinit int setup_state = 0;
// The record of threads that came after the arena was full, and of the calling thread once its
// call has returned: shared by them, never published.
constinit VemtProfileThread spill_thread = {};
// The first thread that entered twin code since the reset: the one the host's call runs on.
constinit VemtProfileThread* call_thread = nullptr;
// Where contexts go once the arena is full: its own parent, so that enters and leaves stay
// balanced on it, with room for the counts of any function. The profile is marked incomplete.
constinit VemtProfileNode* overflow_node = nullptr;

constinit thread_local VemtProfileThread* this_thread __attribute__((tls_model("initial-exec"))) =
    nullptr;

std::uint64_t* counts_of(VemtProfileNode* node) noexcept {
  return reinterpret_cast<std::uint64_t*>(node + 1);
}

VemtProfileNode* node_of(std::uint64_t* counts) noexcept {
  return reinterpret_cast<VemtProfileNode*>(counts) - 1;
}

unsigned char* map_arena() noexcept {
  void* mapping = mmap(nullptr, kArenaSize, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (mapping == MAP_FAILED) {
    // Without its memory a twin cannot keep a profile, and a profile without records would
    // read as a call that spent nothing.
    static const char message[] = "vemt profile twin: cannot map the profile's memory\n";
    (void)!write(STDERR_FILENO, message, sizeof message - 1);
    std::abort();
  }
  return static_cast<unsigned char*>(mapping);
}

// Zeroed memory of the arena, or null (and the profile marked exhausted) when it is full.
void* allocate(std::size_t bytes) noexcept {
  bytes = (bytes + 15) & ~std::size_t{15};
  const std::size_t offset = __atomic_fetch_add(&arena_used, bytes, __ATOMIC_RELAXED);
  if (bytes > kArenaSize || offset > kArenaSize - bytes) {
    __atomic_store_n(&state.exhausted, 1, __ATOMIC_RELAXED);
    return nullptr;
  }
  std::memset(arena + offset, 0, bytes);
  return arena + offset;
}

// Maps the arena and makes the overflow context, once.
void set_up() noexcept {
  int expected = 0;
  if (__atomic_compare_exchange_n(&setup_state, &expected, 1, false, __ATOMIC_ACQUIRE,
                                  __ATOMIC_ACQUIRE)) {
    std::uint64_t max_slots = 0;
    for (const VemtProfileUnit* const* unit = __start_vemt_profile_units;
         unit != __stop_vemt_profile_units; ++unit) {
      if ((*unit)->max_slots > max_slots) max_slots = (*unit)->max_slots;
    }
    state.units_begin = __start_vemt_profile_units;
    state.units_end = __stop_vemt_profile_units;
    arena = map_arena();
    overflow_node = static_cast<VemtProfileNode*>(
        allocate(sizeof(VemtProfileNode) + max_slots * sizeof(std::uint64_t)));
    overflow_node->parent = overflow_node;
    spill_thread.current = &spill_thread.root;
    arena_kept = arena_used;
    __atomic_store_n(&setup_state, 2, __ATOMIC_RELEASE);
    return;
  }
  while (__atomic_load_n(&setup_state, __ATOMIC_ACQUIRE) != 2) {
  }
}

VemtProfileThread* new_thread_record() noexcept {
  set_up();
  const std::uint64_t now = __atomic_load_n(&generation, __ATOMIC_RELAXED);
  auto* thread = static_cast<VemtProfileThread*>(allocate(sizeof(VemtProfileThread)));
  if (thread == nullptr) {
    spill_thread.generation = now;
    return &spill_thread;
  }
  thread->current = &thread->root;
  thread->generation = now;
  VemtProfileThread* no_thread = nullptr;
  __atomic_compare_exchange_n(&call_thread, &no_thread, thread, false, __ATOMIC_RELAXED,
                              __ATOMIC_RELAXED);
  thread->next = __atomic_load_n(&state.threads, __ATOMIC_RELAXED);
  while (!__atomic_compare_exchange_n(&state.threads, &thread->next, thread, true, __ATOMIC_RELEASE,
                                      __ATOMIC_RELAXED)) {
  }
  return thread;
}

// This thread's record of the current generation, made on the thread's first entry.
VemtProfileThread* current_thread() noexcept {
  VemtProfileThread* thread = this_thread;
  if (thread != nullptr && thread->generation == __atomic_load_n(&generation, __ATOMIC_RELAXED)) {
    return thread;
  }
  this_thread = new_thread_record();
  return this_thread;
}

VemtProfileNode* child_context(VemtProfileNode* parent, const VemtProfileUnit* unit,
                               std::uint64_t function, std::uint64_t slot_count) noexcept {
  for (VemtProfileNode* child = parent->first_child; child != nullptr;
       child = child->next_sibling) {
    if (child->unit == unit && child->function == function) return child;
  }
  auto* child = static_cast<VemtProfileNode*>(
      allocate(sizeof(VemtProfileNode) + slot_count * sizeof(std::uint64_t)));
  if (child == nullptr) return overflow_node;
  child->unit = unit;
  child->function = function;
  child->slot_count = slot_count;
  child->parent = parent;
  child->next_sibling = parent->first_child;
  parent->first_child = child;
  return child;
}

void reset_profile() noexcept {
  __atomic_fetch_add(&generation, 1, __ATOMIC_RELAXED);
  __atomic_store_n(&state.threads, nullptr, __ATOMIC_RELAXED);
  __atomic_store_n(&call_thread, nullptr, __ATOMIC_RELAXED);
  __atomic_store_n(&state.exhausted, 0, __ATOMIC_RELAXED);
  __atomic_store_n(&arena_used, arena_kept, __ATOMIC_RELAXED);
  spill_thread.root = {};
  spill_thread.current = &spill_thread.root;
}

}  // namespace

extern "C" {

__attribute__((visibility("hidden"))) std::uint64_t* __vemt_profile_enter(
    const VemtProfileUnit* unit, std::uint64_t function, std::uint64_t slot_count) noexcept {
  VemtProfileThread* thread = current_thread();
  VemtProfileNode* node = child_context(thread->current, unit, function, slot_count);
  ++node->calls;
  thread->current = node;
  return counts_of(node);
}

// When the host's call returns, the profile of its thread is complete: the meters are read at
// that moment, and what the host then runs on the thread (the error value's message and
// release) goes to the spill record.
__attribute__((visibility("hidden"))) void __vemt_profile_leave(std::uint64_t* counts) noexcept {
  VemtProfileThread* thread = this_thread;
  VemtProfileNode* parent = node_of(counts)->parent;
  thread->current = parent;
  if (parent == &thread->root && thread == __atomic_load_n(&call_thread, __ATOMIC_RELAXED)) {
    spill_thread.generation = thread->generation;
    this_thread = &spill_thread;
  }
}

__attribute__((visibility("hidden"))) void __vemt_profile_resume(std::uint64_t* counts) noexcept {
  this_thread->current = node_of(counts);
}

__attribute__((visibility("default"))) const VemtProfileState* __vemt_profile() noexcept {
  set_up();
  return &state;
}

}  // extern "C"
