// The five exported globals of every module.
//
// Every commit of every thread changes the fuel and the signature, and every allocation the
// three memory counters. The budget, the signature and the memory counters each have a cache
// line to itself: a thread that charges the budget does not take the line from one that
// publishes a signature, and neither contends with data it does not touch. The three memory
// counters share one line, since every allocation updates two of them together. The section
// keeps other data off these lines; each group's first word starts a new line, and the
// trailing pad fills the last one.
#include <cstdint>

#include "vemt_metering/runtime.hpp"

#define VEMT_METERING_LINES __attribute__((section("vemt_metering_lines")))

extern "C" {
alignas(64) VEMT_METERING_LINES std::int64_t __fuel_remaining = 10000;
alignas(64)
    VEMT_METERING_LINES std::uint64_t __runtime_signature = vemt_metering::kInitialRuntimeSignature;

alignas(64) VEMT_METERING_LINES std::int64_t __curr_memory_usage = 0;
VEMT_METERING_LINES std::int64_t __total_memory_usage = 0;
VEMT_METERING_LINES std::int64_t __max_memory_usage = 0;

extern std::int64_t __vemt_module_fuel_remaining __attribute__((alias("__fuel_remaining")));
extern std::uint64_t __vemt_module_runtime_signature __attribute__((alias("__runtime_signature")));
}

namespace {
alignas(64) VEMT_METERING_LINES __attribute__((used)) char lines_end[64];
}  // namespace
