// One call of a profile twin with its profile: in this process (for debuggers) or isolated,
// the profile read in the call's child right after the call and sent with its record.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "vemt/error.hpp"
#include "vemt_challenges/knapsack/mod.hpp"
#include "vemt_host/call.hpp"
#include "vemt_host/isolated_call.hpp"
#include "vemt_host/outcome.hpp"
#include "vemt_host/profile.hpp"

namespace vemt_host {

struct ProfiledCall {
  CallOutcome outcome;
  // Fails when the twin's records could not be read, or the child sent none.
  vemt::Result<Profile> profile;
};

// The twin of the module at `path`: `path` itself when it names one (libNAME.profile.so),
// else libNAME.profile.so next to it; fails when there is none.
vemt::Result<std::string> profile_twin_path(const std::string& path);

// Loads the twin into this process and calls it there. Fails when the twin cannot be loaded.
vemt::Result<ProfiledCall> run_profiled_call_in_process(
    std::string_view twin_path, const vemt_challenges::knapsack::Challenge& challenge,
    const CallRequest& request);

// Loads the twin into a zygote and calls it in a child under `options` (whose `after_call` is
// the profile's). Fails when the twin cannot be loaded or the call cannot be started.
vemt::Result<ProfiledCall> run_profiled_call(std::string_view twin_path,
                                             const vemt_challenges::knapsack::Challenge& challenge,
                                             const CallRequest& request, IsolationOptions options);

// Why the profile cannot stand for the call (incomplete, or its functions or lines add up to
// another fuel than the call's), or nothing when it can.
std::optional<std::string> profile_disagreement(const Profile& profile, const CallOutcome& outcome);

}  // namespace vemt_host
