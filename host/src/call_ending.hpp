// What a call's child did, turned into its outcome's ending.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "call_records.hpp"
#include "vemt_host/outcome.hpp"

namespace vemt_host::internal {

// How many exhaustion reports start in the first `length` bytes of `output`.
std::size_t count_reports(std::string_view output, std::size_t length);

// The outcome from what the child published before it said it was done.
void classify_publication(CallOutcome& outcome, internal::ChildReport& report, std::string& output,
                          std::size_t earlier_reports);

// The outcome of a child that ended without saying it was done.
void classify_status(CallOutcome& outcome, int status, bool timed);

}  // namespace vemt_host::internal
