// The author kit: a module is one `solve` function and a help text.
//
//   vemt::Status solve(const vemt_kit::Challenge& challenge, vemt_kit::SolutionSink& solutions,
//                      const vemt_kit::Hyperparameters& hyperparameters) {
//     vemt_kit::Solution best = ...;
//     if (vemt::Status refused = solutions.submit(best)) return refused;
//     return std::nullopt;  // success
//   }
//   VEMT_MODULE(solve, "Greedy by value per weight.\n")
//
// VEMT_MODULE defines the module's two exports. `entry_point` takes over the hyperparameter
// text, parses it (a JSON object) into the map, releases the text, calls `solve` inside the fault
// guard, releases the map and returns `solve`'s result; any fault in those steps becomes the
// error "Panic occurred calling solve_challenge". `help` writes the help text to standard output
// (or calls a `void() noexcept` function given in its place); no fault may leave it.
//
// What the module owns and borrows during a call:
// - the challenge and the solution sink are borrowed for the call; keep neither beyond it;
// - the hyperparameter map is lent to `solve` and released when it returns;
// - a solution handed to `submit` stays the module's: the host copies its items before `submit`
//   returns, so the module may change or reuse it right away;
// - the error that `submit` or `solve` returns is owned by whoever holds the `vemt::Error`: drop
//   it (its destructor releases it) or return it from `solve`, which hands it to the host.
// `submit` answers success, or the host's error when it refuses the solution (for instance when
// it cannot store it, or the call has handed over more than the host accepts). Which of its
// errors a solver returns and which it drops is the solver's choice; the kit never drops one.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vemt/abi.hpp"
#include "vemt/error.hpp"
#include "vemt/fault.hpp"
#include "vemt_challenges/knapsack/mod.hpp"
#include "vemt_json/reader.hpp"
#include "vemt_json/value.hpp"
#include "vemt_metering/accounting.hpp"

namespace vemt_kit {

using vemt_challenges::knapsack::Challenge;
using vemt_challenges::knapsack::Solution;

// Absent exactly when the host passed no hyperparameter text.
using Hyperparameters = std::optional<vemt_json::Object>;

// The host's solution callback, with a C++ face.
class SolutionSink {
 public:
  explicit SolutionSink(VemtSolutionCallback callback) noexcept : callback_(callback) {}

  // Hands `solution` to the host, which copies it. Success, or the host's error, now owned by
  // the caller.
  [[nodiscard]] vemt::Status submit(const Solution& solution) const {
    if (VemtError* refused = callback_.ops->submit(callback_.data, &solution)) {
      return vemt::Error::adopt(refused);
    }
    return std::nullopt;
  }

  // The two words exactly as the host passed them.
  VemtSolutionCallback callback() const noexcept { return callback_; }

 private:
  VemtSolutionCallback callback_;
};

using SolveFunction = vemt::Status (*)(const Challenge& challenge, SolutionSink& solutions,
                                       const Hyperparameters& hyperparameters);

// Where a module's entry was defined: the location that fault reports of its entry name.
struct EntrySite {
  const char* file;
  unsigned line;
  unsigned column;
};

// The message of the error that replaces any fault raised under the guard.
inline constexpr std::string_view kPanicMessage = "Panic occurred calling solve_challenge";

namespace internal {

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

// A malformed text is a fault, reported at the module's entry.
inline vemt_json::Object parse_hyperparameters(std::string_view text, const EntrySite& site) {
  vemt_json::ParseResult parsed = vemt_json::parse_object(text);
  if (!parsed.ok()) {
    vemt::raise_fault(std::string(vemt::kUnexpectedErrorText) + parsed.error().to_string(),
                      site.file, site.line, site.column);
  }
  return std::move(parsed).value();
}

// The guarded steps: parse the text, release it, run the solver, release the map.
inline vemt::Status run_solver(const Challenge& challenge, VemtSolutionCallback callback,
                               VemtHyperparameterText raw_text, SolveFunction solve,
                               const EntrySite& site) {
  OwnedText text(raw_text);
  Hyperparameters hyperparameters;
  if (text.present()) {
    hyperparameters = parse_hyperparameters(text.view(), site);
    text.release();
  }
  SolutionSink solutions(callback);
  vemt::Status result = solve(challenge, solutions, hyperparameters);
  hyperparameters.reset();
  return result;
}

}  // namespace internal

// The body of `entry_point`: the guarded steps, and the panic error for any fault among them.
inline VemtError* run_entry(const Challenge& challenge, VemtSolutionCallback callback,
                            VemtHyperparameterText text, SolveFunction solve,
                            const EntrySite& site) {
  bool faulted = false;
  vemt::Status result;
  try {
    result = internal::run_solver(challenge, callback, text, solve, site);
  } catch (...) {
    // Leaving the handler releases the fault; the new error is built outside the guard.
    faulted = true;
  }
  if (faulted) return vemt::Error::fixed(kPanicMessage).into_raw();
  return result ? std::move(*result).into_raw() : nullptr;
}

// The body of `help`: the text, written whole; a failed write faults, which ends the process
// since `help` lets no fault out.
inline void run_help(std::string_view text) noexcept {
  const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
  if (!written || std::fflush(stdout) != 0) vemt::raise_fault("failed to write the help text");
}

inline void run_help(void (*print_help)()) noexcept {
  print_help();
}

}  // namespace vemt_kit

// Defines `entry_point` and `help` for SOLVE (a vemt_kit::SolveFunction) and HELP (a help
// text, or a function that prints it). Use it once per module, at namespace scope.
#define VEMT_MODULE(SOLVE, HELP)                                                              \
  extern "C" __attribute__((visibility("default"))) VemtError* entry_point(                   \
      const ::vemt_kit::Challenge* challenge, VemtSolutionCallback solution_callback,         \
      VemtHyperparameterText hyperparameter_text) {                                           \
    return ::vemt_kit::run_entry(*challenge, solution_callback, hyperparameter_text, (SOLVE), \
                                 {__builtin_FILE(), __builtin_LINE(), __builtin_COLUMN()});   \
  }                                                                                           \
  extern "C" __attribute__((visibility("default"))) void help() noexcept {                    \
    ::vemt_kit::run_help(HELP);                                                               \
  }
