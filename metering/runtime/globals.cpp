// The budget and the signature, exported.
//
// Every commit changes both, so they share one line, which holds nothing else: the commit at a
// return charges the budget and adds its signature with one 16-byte compare-and-exchange of the
// pair (commit_forms.cpp), which needs the two words side by side and 16-byte aligned, and a
// commit then takes one line where it took two. The three memory counters have a line of their
// own (memory_counters.cpp), away from this one.
//
// As two variables they would take whatever order and neighbours the module's unit gives its
// globals. So the line is one 64-byte object, and the assembler defines the exported names, and
// the module-local names under which inline commits reach them, at its first two words. The
// object is kept external in the unit (and hidden by the module's version script), so that the
// optimiser, which sees no access to it, neither drops it nor takes it for read-only.
#include <cstdint>

#include "vemt_metering/runtime.hpp"

namespace {

struct alignas(64) MeterLine {
  std::int64_t fuel_remaining;
  std::uint64_t runtime_signature;
};
static_assert(sizeof(MeterLine) == 64);

}  // namespace

extern "C" __attribute__((used, visibility("hidden")))
MeterLine __vemt_meter_line{10000, vemt_metering::kInitialRuntimeSignature};

asm(R"(
  .globl __fuel_remaining
  .type __fuel_remaining, @object
  .size __fuel_remaining, 8
  .set __fuel_remaining, __vemt_meter_line
  .globl __runtime_signature
  .type __runtime_signature, @object
  .size __runtime_signature, 8
  .set __runtime_signature, __vemt_meter_line + 8
  .globl __vemt_module_fuel_remaining
  .hidden __vemt_module_fuel_remaining
  .set __vemt_module_fuel_remaining, __vemt_meter_line
  .globl __vemt_module_runtime_signature
  .hidden __vemt_module_runtime_signature
  .set __vemt_module_runtime_signature, __vemt_meter_line + 8
)");
