// How `vemt profile` shows a profile: tables of functions and source lines for people, and
// everything as one JSON object.
#pragma once

#include <string>

#include "vemt_host/outcome.hpp"
#include "vemt_host/profile.hpp"

namespace vemt_cli {

// Rows shown without --all.
inline constexpr std::size_t kTopRows = 20;

// Functions by exclusive fuel: exclusive and inclusive fuel with their shares of the call's,
// calls, demangled name. The first kTopRows unless `all`.
std::string function_table(const vemt_host::Profile& profile, bool all);

// Source lines by fuel: fuel, share, file:line. The first kTopRows unless `all`.
std::string line_table(const vemt_host::Profile& profile, bool all);

// Fields: outcome (as `vemt run --json` prints it), fuel (the profile's total), functions
// [{name, mangled, exclusive, inclusive, calls}], lines [{file, line, fuel}], stacks
// [{frames: [names], fuel}]. No line feed at the end.
std::string profile_json(const vemt_host::Profile& profile, const vemt_host::CallOutcome& outcome);

}  // namespace vemt_cli
