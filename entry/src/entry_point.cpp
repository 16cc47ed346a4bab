// The module's two exports: `entry_point`, which runs the algorithm inside the fault guard,
// and `help`.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vemt/abi.hpp"
#include "vemt/error.hpp"
#include "vemt/fault.hpp"
#include "vemt_algorithms/knapsack/dodiz_odez.hpp"
#include "vemt_json/reader.hpp"
#include "vemt_metering/accounting.hpp"

namespace {

namespace algorithm = vemt_algorithms::knapsack::dodiz_odez;

vemt_json::Object parse_hyperparameters(std::string_view text) {
  vemt_json::ParseResult parsed = vemt_json::parse_object(text);
  if (!parsed.ok()) {
    vemt::raise_fault(std::string(vemt::kUnexpectedErrorText) + parsed.error().to_string());
  }
  return std::move(parsed).value();
}

constexpr std::string_view kPanicMessage = "Panic occurred calling solve_challenge";

// Owns the hyperparameter text the host handed over, until it is released.
class OwnedText {
 public:
  explicit OwnedText(VemtHyperparameterText text) noexcept : text_(text) {}
  OwnedText(const OwnedText&) = delete;
  OwnedText& operator=(const OwnedText&) = delete;
  ~OwnedText() { release(); }

  bool present() const noexcept { return text_.ptr != nullptr; }
  std::string_view view() const noexcept {
    return {reinterpret_cast<const char*>(text_.ptr), text_.len};
  }

  void release() noexcept {
    if (text_.ptr != nullptr) {
      vemt_metering::release(std::exchange(text_.ptr, nullptr), text_.capacity, 1);
    }
  }

 private:
  VemtHyperparameterText text_;
};

// The guarded steps: parse the text, release it, run the solver, release the map.
vemt::Status run_solver(const vemt_challenges::knapsack::Challenge& challenge,
                        VemtSolutionCallback solution_callback, VemtHyperparameterText raw_text) {
  OwnedText text(raw_text);
  std::optional<vemt_json::Object> hyperparameter_map;
  if (text.present()) {
    hyperparameter_map = parse_hyperparameters(text.view());
    text.release();
  }
  vemt::Status result =
      algorithm::solve_challenge(challenge, solution_callback, hyperparameter_map);
  hyperparameter_map.reset();
  return result;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) VemtError* entry_point(
    const vemt_challenges::knapsack::Challenge* challenge, VemtSolutionCallback solution_callback,
    VemtHyperparameterText hyperparameter_text) {
  bool faulted = false;
  vemt::Status result;
  try {
    result = run_solver(*challenge, solution_callback, hyperparameter_text);
  } catch (...) {
    // Leaving the handler releases the fault; the new error is built outside the guard.
    faulted = true;
  }
  if (faulted) return vemt::Error::fixed(kPanicMessage).into_raw();
  return result ? std::move(*result).into_raw() : nullptr;
}

extern "C" __attribute__((visibility("default"))) void help() noexcept {
  algorithm::help();
}
