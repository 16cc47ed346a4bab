// Isolated calls run to their end: one call, or the module's help, in a child of the zygote.
#include "vemt_host/isolated_call.hpp"

namespace vemt_host {

vemt::Result<CallOutcome> run_isolated_call(const Zygote& zygote,
                                            const vemt_challenges::knapsack::Challenge& challenge,
                                            const CallRequest& request,
                                            const IsolationOptions& options) {
  // An error means that the call could not be started. Whatever happens to the child after that is
  // told by the outcome instead.
  vemt::Result<RunningCall> call = zygote.start(challenge, request, options);
  if (!call) return std::move(call).error();
  return call.value().finish();
}

vemt::Result<CallOutcome> run_isolated_help(const Zygote& zygote, const IsolationOptions& options) {
  vemt::Result<RunningCall> call = zygote.start_help(options);
  if (!call) return std::move(call).error();
  return call.value().finish();
}

}  // namespace vemt_host
