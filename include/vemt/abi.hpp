// The module boundary: what a host and an algorithm module pass to each other.
//
// Host and module are built from these headers by the same compiler, so the C++ records they
// exchange (`Challenge`, `Solution`) share one layout. Everything that crosses the boundary is
// a plain word or a struct of words; ownership rules are stated next to each type.
#pragma once

#include <cstddef>
#include <cstdint>

// The records are defined in vemt_challenges/knapsack/mod.hpp; the boundary passes pointers.
namespace vemt_challenges::knapsack {
struct Challenge;
struct Solution;
}  // namespace vemt_challenges::knapsack

extern "C" {

struct VemtError;

// A view of an error's message; valid while the error lives.
struct VemtStr {
  const char* ptr;
  size_t len;
};

// Operations of an error value. The error value is a pointer to an object whose first word
// points to this table; whoever holds the error shows and frees it through the table only.
struct VemtErrorOps {
  VemtStr (*message)(const VemtError* error);
  void (*release)(VemtError* error);
};

struct VemtError {
  const VemtErrorOps* ops;
};

// The solution callback: two words passed by value. `submit` hands one solution to the host,
// which copies what it keeps; it returns null or an error value that the caller then owns.
struct VemtSolutionCallbackOps {
  VemtError* (*submit)(void* data, const vemt_challenges::knapsack::Solution* solution);
};

struct VemtSolutionCallback {
  void* data;
  const VemtSolutionCallbackOps* ops;
};

// An owned text buffer; `ptr` null means "absent". The host allocates it with the shared
// allocator (alignment 1); the module releases `capacity` bytes of it.
struct VemtHyperparameterText {
  uint8_t* ptr;
  size_t len;
  size_t capacity;
};

// The two exported functions of every module.
VemtError* entry_point(const vemt_challenges::knapsack::Challenge* challenge,
                       VemtSolutionCallback solution_callback,
                       VemtHyperparameterText hyperparameter_text);
void help(void) noexcept;

// The shared allocator. The host defines these; a module imports them by name. Sizes and
// alignments are in bytes; a null result means failure (the old block of a failed reallocation
// stays valid). `vemt_alloc_failure` reports a failed request and does not return.
void* vemt_alloc(size_t size, size_t align);
void* vemt_alloc_zeroed(size_t size, size_t align);
void* vemt_realloc(void* ptr, size_t old_size, size_t align, size_t new_size);
void vemt_release(void* ptr, size_t size, size_t align);
[[noreturn]] void vemt_alloc_failure(size_t size, size_t align);

}  // extern "C"

namespace vemt {

// Names of the module's exports, as a host resolves them.
inline constexpr const char* kEntryPointSymbol = "entry_point";
inline constexpr const char* kHelpSymbol = "help";
inline constexpr const char* kFuelRemainingSymbol = "__fuel_remaining";
inline constexpr const char* kRuntimeSignatureSymbol = "__runtime_signature";
inline constexpr const char* kCurrMemoryUsageSymbol = "__curr_memory_usage";
inline constexpr const char* kTotalMemoryUsageSymbol = "__total_memory_usage";
inline constexpr const char* kMaxMemoryUsageSymbol = "__max_memory_usage";

// Exit status of a process whose module ran out of fuel.
inline constexpr int kFuelExhaustedExitStatus = 87;

// Fuel budget a module holds right after loading.
inline constexpr int64_t kInitialFuel = 10000;

using EntryPointFn = VemtError* (*)(const vemt_challenges::knapsack::Challenge*,
                                    VemtSolutionCallback, VemtHyperparameterText);
using HelpFn = void (*)();

}  // namespace vemt
