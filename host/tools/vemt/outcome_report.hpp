// How the vemt command shows a call's outcome: one JSON object (the same fields wherever an
// outcome is printed, `vemt run --json` and batch lines alike) and a short text report.
#pragma once

#include <string>

#include "vemt_host/outcome.hpp"

namespace vemt_cli {

// Fields: outcome, budget, fuel_used, fuel_remaining, signature, memory {current, total,
// peak} (all four null when the ending left the meters unknown), error (the reason, for every
// ending but ok), signal / syscall / refused_bytes where the ending has one, solutions [{items,
// value | error}], best_value (null without a valid solution), wall_time_ms. No line feed at the
// end.
std::string outcome_json(const vemt_host::CallOutcome& outcome);

// A few lines for people: outcome, fuel, signature, memory, solutions with their values.
std::string outcome_text(const vemt_host::CallOutcome& outcome);

}  // namespace vemt_cli
