// The atomic maximum behind the peak counter (the accounting sequences themselves are inline
// in vemt_metering/accounting.hpp).
//
// It is a compare-and-store loop whose number of rounds depends on what other threads do.
// Metered, it would make fuel and signature depend on the interleaving, so it is one of the
// low-level atomic routines that the pass leaves alone (by its name prefix). It uses compiler
// builtins only, and it is out of line so that it is never inlined into metered code.
#include <cstdint>

#include "vemt_metering/accounting.hpp"

extern "C" __attribute__((noinline)) void __vemt_atomic_max(std::int64_t* target,
                                                            std::int64_t value) noexcept {
  std::int64_t seen = __atomic_load_n(target, __ATOMIC_RELAXED);
  while (value > seen && !__atomic_compare_exchange_n(target, &seen, value, /*weak=*/true,
                                                      __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
  }
}
