// The profile a profile twin keeps: the one extra boundary of a twin (a module built with the
// metering pass's profile mode from the same code as the real module).
//
// The twin's code adds every metered block's cost to the node of the calling-context tree its
// thread is in, and counts the block's entries per thread. All of it lives in memory of the
// profile's own (outside the module's memory counters, charged no fuel). After a call the host
// reaches it through the twin's one extra export, `__vemt_profile`, and reads it in place.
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
//   block <TAB> SLOT <TAB> COST <TAB> LINE <TAB> FILE     (line 0 and no file: unknown)
// Functions are numbered in their order in the text from 0; a block belongs to the function
// above it. Slots are numbered in the unit from 0 and are offset by `first_slot` in the
// per-thread entry counts.
struct VemtProfileUnit {
  const char* description;
  std::uint64_t description_size;
  std::uint64_t slot_count;
  std::uint64_t first_slot;  // set by the profile runtime
};

// One calling context: a function called from its parent's context. The root of a thread
// stands for the host's call and has no unit.
struct VemtProfileNode {
  std::int64_t fuel;  // exclusive fuel of the context; first, as the twin's code expects
  std::uint64_t calls;
  const VemtProfileUnit* unit;
  std::uint64_t function;  // number of the function in its unit's description
  VemtProfileNode* parent;
  VemtProfileNode* first_child;
  VemtProfileNode* next_sibling;
};

struct VemtProfileThread {
  VemtProfileNode root;
  VemtProfileNode* current;
  std::uint64_t* counts;  // entries of every slot of every unit, by first_slot + slot
  std::uint64_t generation;
  VemtProfileThread* next;
};

inline constexpr std::uint64_t kVemtProfileVersion = 1;

struct VemtProfileState {
  std::uint64_t version;  // kVemtProfileVersion
  const VemtProfileUnit* const* units_begin;
  const VemtProfileUnit* const* units_end;
  std::uint64_t slot_count;  // of all units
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
