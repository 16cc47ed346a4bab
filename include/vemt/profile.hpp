// The profile a profile twin keeps: the one extra boundary of a twin (a module built with the
// metering pass's profile mode from the same code as the real module).
//
// The twin's code counts every metered block's entries in the node of the calling-context tree
// its thread is in. All of it lives in memory of the profile's own (outside the module's memory
// counters, charged no fuel). After a call the host reaches it through the twin's one extra
// export, `__vemt_profile`, and reads it in place: a block's fuel is its entries times its cost.
//
// A profile covers the host's first call into the twin since the last reset, on the thread that
// made it, and whatever the threads of the twin do meanwhile. It ends when that call returns, as
// the meters are read then: module code the host runs afterwards on that thread (the error
// value's message and release) is not recorded.
#pragma once

#include <cstdint>

extern "C" {

// What the pass records about one translation unit. `description` is text, one line per
// function and one per metered block, fields separated by tabs:
//   function <TAB> MANGLED-NAME
//   block <TAB> SLOT <TAB> COST <TAB> LINE <TAB> N <TAB> INLINED-1 ... <TAB> INLINED-N <TAB> FILE
// Functions are numbered in their order in the text from 0; a block belongs to the function
// above it, and its slot numbers it among that function's blocks. LINE and FILE are where the
// block's code starts (line 0 and no file: unknown); INLINED are the mangled names of the N
// functions inlined there, outermost first.
struct VemtProfileUnit {
  const char* description;
  std::uint64_t description_size;
  std::uint64_t max_slots;  // of any of its functions
};

// One calling context: a function called from its parent's context, followed in memory by its
// entry counts, one per slot of the function. The root of a thread stands for the host's call
// and has no unit and no slots.
struct VemtProfileNode {
  std::uint64_t calls;
  const VemtProfileUnit* unit;
  std::uint64_t function;  // number of the function in its unit's description
  std::uint64_t slot_count;
  VemtProfileNode* parent;
  VemtProfileNode* first_child;
  VemtProfileNode* next_sibling;
};

// The entry counts that follow a node.
inline const std::uint64_t* vemt_profile_counts(const VemtProfileNode* node) {
  return reinterpret_cast<const std::uint64_t*>(node + 1);
}

struct VemtProfileThread {
  VemtProfileNode root;
  VemtProfileNode* current;
  std::uint64_t generation;
  VemtProfileThread* next;
};

inline constexpr std::uint64_t kVemtProfileVersion = 2;

struct VemtProfileState {
  std::uint64_t version;  // kVemtProfileVersion
  const VemtProfileUnit* const* units_begin;
  const VemtProfileUnit* const* units_end;
  // Every thread that ran twin code since the last reset, most recent first.
  VemtProfileThread* threads;
  // Non-zero when the profile's memory ran out: the profile is then incomplete.
  std::uint64_t exhausted;
  // Forgets everything recorded so far; call only while no thread runs module code.
  void (*reset)() noexcept;
};

// The twin's extra export.
typedef const VemtProfileState* (*VemtProfileFn)();

}  // extern "C"
