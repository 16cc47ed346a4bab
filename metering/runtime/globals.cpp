// The five exported globals of every module.
//
// Every commit of every thread changes the fuel and the signature. The budget and the signature
// each have a cache line to itself: a thread that charges the budget does not take the line
// from one that publishes a signature, and neither contends with data it does not touch. The
// section keeps other data off these lines; each global starts a new line, and the trailing
// pad fills the last one. The three memory counters have a line of their own too
// (memory_counters.cpp).
#include <cstdint>

#include "vemt_metering/runtime.hpp"

#define VEMT_METERING_LINES __attribute__((section("vemt_metering_lines")))

extern "C" {
alignas(64) VEMT_METERING_LINES std::int64_t __fuel_remaining = 10000;
alignas(64)
    VEMT_METERING_LINES std::uint64_t __runtime_signature = vemt_metering::kInitialRuntimeSignature;

extern std::int64_t __vemt_module_fuel_remaining __attribute__((alias("__fuel_remaining")));
extern std::uint64_t __vemt_module_runtime_signature __attribute__((alias("__runtime_signature")));
}

namespace {
alignas(64) VEMT_METERING_LINES __attribute__((used)) char lines_end[64];
}  // namespace
