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

#define VEMT_MEMORY_COUNTER(name, offset) \
  ".globl " #name                         \
  "\n"                                    \
  ".type " #name                          \
  ", @object\n"                           \
  ".size " #name                          \
  ", 8\n"                                 \
  ".set " #name ", __vemt_memory_line + " #offset "\n"

asm(VEMT_MEMORY_COUNTER(__curr_memory_usage, 0) VEMT_MEMORY_COUNTER(__total_memory_usage, 8)
        VEMT_MEMORY_COUNTER(__max_memory_usage, 16));
