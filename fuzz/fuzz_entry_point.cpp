// Feeds arbitrary bytes as hyperparameter text to the shipped module's entry, loaded as a host
// loads it. Besides the sanitisers' findings, a call must answer with one of the module's two
// messages and give back every byte it held.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vemt_host/call.hpp"
#include "vemt_host/module.hpp"

namespace {

const vemt_host::Module& module() {
  static const vemt_host::Module loaded = [] {
    vemt::Result<vemt_host::Module> result = vemt_host::Module::load(VEMT_MODULE_PATH);
    if (!result.ok()) std::abort();
    return std::move(result).value();
  }();
  return loaded;
}

// Malformed texts write a fault report to standard error; hide it from the fuzzer's output.
class QuietStderr {
 public:
  QuietStderr() : saved_(dup(STDERR_FILENO)) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDERR_FILENO);
    close(null);
  }
  ~QuietStderr() {
    dup2(saved_, STDERR_FILENO);
    close(saved_);
  }

 private:
  int saved_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const vemt_host::MemoryCounters before = module().memory_counters();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  vemt_host::CallOutcome outcome = [&] {
    QuietStderr quiet;
    return vemt_host::run_call(module(), vemt_challenges::knapsack::Challenge{},
                               {.budget = INT64_MAX, .hyperparameter_text = text});
  }();
  const vemt_host::MemoryCounters after = module().memory_counters();

  if (after.current - before.current != -static_cast<std::int64_t>(size)) __builtin_trap();
  if (outcome.ok()) __builtin_trap();
  if (*outcome.error_message != "This algorithm is no longer compatible." &&
      *outcome.error_message != "Panic occurred calling solve_challenge") {
    __builtin_trap();
  }
  return 0;
}
