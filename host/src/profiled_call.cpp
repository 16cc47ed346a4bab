/*
 * Runs a call on a module's profile twin and returns its outcome together with the profile
 * recorded during it. The call runs either in this process, where the profile is read straight
 * from the loaded twin, or in a child of a zygote, which sends the profile back as a text record.
 * In both cases the profile is reset just before the call, so that load-time code is not counted.
 * The profile is a result of its own: failing to read it does not discard the outcome.
 */
#include "vemt_host/profiled_call.hpp"

#include <sys/stat.h>

#include <utility>

namespace vemt_host {
namespace {

namespace knapsack = vemt_challenges::knapsack;

// The first line of a record the child sends when it could not read the profile.
constexpr std::string_view kUnreadable = "unreadable profile\n";

bool is_file(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// What the child sends after the call: the profile's record.
std::string profile_after_call(const Module& twin) {
  vemt::Result<Profile> profile = read_profile(twin);
  // The failure travels in the same record as a profile would. Its first line differs from a
  // profile record's header, so profile_of_record can tell the two apart.
  if (!profile) return std::string(kUnreadable) + std::string(profile.error().message());
  return profile_record(profile.value());
}

vemt::Result<Profile> profile_of_record(const std::optional<std::string>& record) {
  if (!record) return vemt::Error::fixed("the call's child sent no profile");
  if (record->starts_with(kUnreadable)) {
    // What follows the marker is the child's own error message, passed on as this process's error.
    return vemt::Error::formatted(record->substr(kUnreadable.size()));
  }
  return parse_profile_record(*record);
}

}  // namespace

vemt::Result<std::string> profile_twin_path(const std::string& path) {
  constexpr std::string_view kSuffix = ".so";
  constexpr std::string_view kTwinSuffix = ".profile.so";
  // A path that already names a twin is returned without checking that the file exists.
  if (path.ends_with(kTwinSuffix)) return path;
  const std::string stem =
      path.ends_with(kSuffix) ? path.substr(0, path.size() - kSuffix.size()) : path;
  std::string twin = stem + std::string(kTwinSuffix);
  if (!is_file(twin)) {
    return vemt::Error::formatted(
        "'" + path + "' has no profile twin ('" + twin +
        "' is missing): vemt_add_module builds one beside each module unless VEMT_PROFILE_TWINS "
        "is OFF, and vemt_add_module(NAME ... PROFILE) in any case");
  }
  return twin;
}

vemt::Result<ProfiledCall> run_profiled_call_in_process(std::string_view twin_path,
                                                        const knapsack::Challenge& challenge,
                                                        const CallRequest& request) {
  vemt::Result<Module> twin = Module::load(twin_path);
  if (!twin) return std::move(twin).error();
  // Must come after the load, which may already have run profiled code, and before the call.
  reset_profile(twin.value());
  CallOutcome outcome = run_call(twin.value(), challenge, request);
  return ProfiledCall{std::move(outcome), read_profile(twin.value())};
}

vemt::Result<ProfiledCall> run_profiled_call(std::string_view twin_path,
                                             const knapsack::Challenge& challenge,
                                             const CallRequest& request, IsolationOptions options) {
  // The profile runtime only: each child forgets what the twin's load-time code recorded
  // before its call.
  vemt::Result<Zygote> zygote = Zygote::load(
      twin_path,
      {.sandbox = options.sandbox, .before_call = reset_profile, .after_call = profile_after_call});
  if (!zygote) return std::move(zygote).error();
  vemt::Result<CallOutcome> outcome =
      run_isolated_call(zygote.value(), challenge, request, options);
  if (!outcome) return std::move(outcome).error();
  // The record has to be read before the next line moves the outcome away.
  vemt::Result<Profile> profile = profile_of_record(outcome.value().extra_record);
  return ProfiledCall{std::move(outcome).value(), std::move(profile)};
}

std::optional<std::string> profile_disagreement(const Profile& profile,
                                                const CallOutcome& outcome) {
  // Tested first, because an incomplete profile would be expected to differ from the fuel used,
  // and this message gives the cause.
  if (profile.exhausted) return "the twin's profile memory ran out; the profile is incomplete";
  const std::int64_t fuel = outcome.fuel_used();
  // Both sums must equal the call's fuel exactly; if both differ, only the functions' total is
  // reported.
  for (const auto& [what, total] : {std::pair{"functions", profile.frame_fuel()},
                                    std::pair{"source lines", profile.line_fuel()}}) {
    if (total != fuel) {
      return "the profile's " + std::string(what) + " account for " + std::to_string(total) +
             " fuel, but the call used " + std::to_string(fuel);
    }
  }
  return std::nullopt;
}

}  // namespace vemt_host
