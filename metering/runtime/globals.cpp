#include <cstdint>

extern "C" {
__attribute__((visibility("default"))) std::int64_t __fuel_remaining = 10000;
__attribute__((visibility("default"))) std::uint64_t __runtime_signature = 0x6a09e667f3bcc908;
__attribute__((visibility("default"))) std::int64_t __curr_memory_usage = 0;
__attribute__((visibility("default"))) std::int64_t __total_memory_usage = 0;
__attribute__((visibility("default"))) std::int64_t __max_memory_usage = 0;
}
