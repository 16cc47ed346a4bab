// The profile of one call of a profile twin (vemt/profile.hpp): read from the twin after the
// call, passed as one record from an isolated call's child to the parent, and summed up per
// function, stack and source line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vemt/error.hpp"
#include "vemt_host/module.hpp"

namespace vemt_host {

inline constexpr std::uint32_t kNoFunction = UINT32_MAX;

// A calling context: a function called along one path from the call, or inlined there (the
// compiler copied its code into its caller, so it has fuel but no calls of its own). The threads'
// contexts are merged by path.
struct ProfileFrame {
  std::uint32_t function = kNoFunction;  // index into Profile::functions; none for the root
  std::uint32_t parent = 0;              // index of the parent frame (the root's is 0)
  std::int64_t fuel = 0;                 // spent in the function itself in this context
  std::uint64_t calls = 0;

  bool operator==(const ProfileFrame&) const = default;
};

// Fuel of the blocks whose code starts on one source line (line 0: no debug location).
struct ProfileLine {
  std::string file;
  std::uint32_t line = 0;
  std::int64_t fuel = 0;

  bool operator==(const ProfileLine&) const = default;
};

struct Profile {
  std::vector<std::string> functions;  // mangled names, each once
  // frames[0] is the root, the host's call; every frame comes after its parent.
  std::vector<ProfileFrame> frames;
  std::vector<ProfileLine> lines;  // by fuel, highest first
  // The twin's profile memory ran out: the figures are incomplete.
  bool exhausted = false;

  // Fuel of all frames, and of all lines: both are the call's fuel in a complete profile.
  std::int64_t frame_fuel() const noexcept;
  std::int64_t line_fuel() const noexcept;

  bool operator==(const Profile&) const = default;
};

// Whether the module is a profile twin (has the `__vemt_profile` export).
bool is_profile_twin(const Module& module) noexcept;

// Forgets what the twin recorded so far (its load-time code, an earlier call): call it just
// before the call to profile. Does nothing for a module that is not a twin.
void reset_profile(const Module& module) noexcept;

// The profile the twin holds. Fails for a module that is not a twin, or whose records this host
// cannot read.
vemt::Result<Profile> read_profile(const Module& module);

// The profile as bytes and back: the record an isolated call's child sends after the call.
std::string profile_record(const Profile& profile);
vemt::Result<Profile> parse_profile_record(std::string_view record);

// A mangled name as C++ source spells it; other names unchanged.
std::string demangle(const std::string& name);

// One function's fuel: exclusive (its own blocks) and inclusive (its own and its callees',
// a recursive function's counted once per outermost call).
struct FunctionFuel {
  std::uint32_t function = 0;
  std::int64_t exclusive = 0;
  std::int64_t inclusive = 0;
  std::uint64_t calls = 0;

  bool operator==(const FunctionFuel&) const = default;
};

// Each frame's fuel with that of every frame under it, by frame index.
std::vector<std::int64_t> subtree_fuel(const Profile& profile);

// The functions of the frame's path from the root, outermost first.
std::vector<std::uint32_t> stack_of(const Profile& profile, std::uint32_t frame);

// Every function that was called, by exclusive fuel (highest first, then by name).
std::vector<FunctionFuel> function_fuel(const Profile& profile);

// The stacks in the folded format flame-graph tools read: one line "outer;...;inner FUEL" per
// frame with fuel of its own, names demangled, in frame order.
std::string folded_stacks(const Profile& profile);

}  // namespace vemt_host
