// The three exported memory counters, on one cache line that holds nothing else.
//
// Every allocation of every thread adds to the current usage and then to the total, and every
// release subtracts from the current usage. On one line the second addition finds the line
// already taken by the first; on two lines each allocation takes both, which makes allocating
// threads several times slower. The peak is read by every allocation and written only when it
// rises, so it costs nothing on that line, while on a line that commits write (the budget's)
// every allocation would fetch it anew.
//
// As three variables they would take whatever order and neighbours the module's unit gives its
// globals, which any change to the code can alter: the peak can land on the budget's line, and
// other data after the counters. So the line is one 64-byte object, and the assembler defines
// the three exported names at its first three words, as data of 8 bytes each. The object is
// kept external in the unit (and hidden by the module's version script), so that the optimiser,
// which sees no access to it, neither drops it nor takes it for read-only.
#include <cstdint>

namespace {

struct alignas(64) MemoryLine {
  std::int64_t words[3];
};
static_assert(sizeof(MemoryLine) == 64);

}  // namespace

extern "C" __attribute__((used, visibility("hidden"))) MemoryLine __vemt_memory_line{};

asm(R"(
  .globl __curr_memory_usage
  .type __curr_memory_usage, @object
  .size __curr_memory_usage, 8
  .set __curr_memory_usage, __vemt_memory_line
  .globl __total_memory_usage
  .type __total_memory_usage, @object
  .size __total_memory_usage, 8
  .set __total_memory_usage, __vemt_memory_line + 8
  .globl __max_memory_usage
  .type __max_memory_usage, @object
  .size __max_memory_usage, 8
  .set __max_memory_usage, __vemt_memory_line + 16
)");
