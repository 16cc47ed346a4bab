#include "call_ending.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <charconv>
#include <cstdint>
#include <optional>

#include "sandbox.hpp"

namespace vemt_host::internal {
namespace {

constexpr std::string_view kReportPrefix = "\nRuntime signature: ";

// The signature of an exhaustion report at the very end of `output`, which then loses it.
std::optional<std::uint64_t> take_exhaustion_report(std::string& output) {
  if (!output.ends_with('\n')) return std::nullopt;
  const std::size_t start = output.rfind(kReportPrefix);
  if (start == std::string::npos) return std::nullopt;
  const char* first = output.data() + start + kReportPrefix.size();
  const char* last = output.data() + output.size() - 1;
  std::uint64_t signature = 0;
  const auto [end, error] = std::from_chars(first, last, signature);
  if (error != std::errc() || end != last || first == last) return std::nullopt;
  output.resize(start);
  return signature;
}

void take_meters(CallOutcome& outcome, const internal::Meters& meters) {
  outcome.fuel_remaining = meters.fuel_remaining;
  outcome.runtime_signature = meters.runtime_signature;
  outcome.memory = meters.memory;
}

// The meters the child published when the call ended early, if it could.
void take_ending_meters(CallOutcome& outcome, const internal::ChildReport& report) {
  outcome.meters_known = report.ending_meters.has_value();
  if (report.ending_meters) take_meters(outcome, *report.ending_meters);
}

// Bytes the module got from the allocator behind the accounting make its memory counters
// figures of its choosing.
void refuse_uncounted_requests(CallOutcome& outcome, std::optional<std::uint64_t> bytes) {
  if (!bytes || outcome.ending == Ending::tampered) return;
  outcome.ending = Ending::tampered;
  outcome.tamper_reason = "the allocator was asked for " + std::to_string(*bytes) +
                          " bytes more than the module counted";
}

void mark_crashed(CallOutcome& outcome) {
  outcome.ending = Ending::crashed;
  outcome.meters_known = false;
}

}  // namespace

std::size_t count_reports(std::string_view output, std::size_t length) {
  std::size_t count = 0;
  for (std::size_t at = output.find(kReportPrefix); at < length;
       at = output.find(kReportPrefix, at + 1)) {
    ++count;
  }
  return count;
}

void classify_publication(CallOutcome& outcome, internal::ChildReport& report, std::string& output,
                          std::size_t earlier_reports) {
  if (report.broken) {
    mark_crashed(outcome);
  } else if (report.passed_limit) {
    outcome.ending = Ending::solution_limit;
    outcome.limit_passed = report.passed_limit->text();
    take_ending_meters(outcome, report);
  } else if (report.host_failure) {
    outcome.ending = Ending::child_failed;
    outcome.meters_known = false;
    outcome.failure = std::move(report.host_failure);
  } else if (report.refused_bytes) {
    outcome.ending = Ending::memory_limit;
    outcome.refused_bytes = report.refused_bytes;
    take_ending_meters(outcome, report);
  } else if (report.blocked_call) {
    outcome.ending = Ending::sandbox;
    outcome.syscall = internal::syscall_name(*report.blocked_call);
    take_ending_meters(outcome, report);
  } else if (report.fatal_signal) {
    mark_crashed(outcome);
    outcome.signal = report.fatal_signal;
  } else if (report.exit_status == vemt::kFuelExhaustedExitStatus) {
    // The runtime prints one report, and exits only once a charge took the budget below zero;
    // a second report, or an exit with fuel left, is the module's own.
    const std::size_t reports = earlier_reports + count_reports(output, output.size());
    const bool fuel_left = report.ending_meters && report.ending_meters->fuel_remaining >= 0;
    const std::optional<std::uint64_t> signature = take_exhaustion_report(output);
    outcome.ending =
        signature && reports == 1 && !fuel_left ? Ending::out_of_fuel : Ending::tampered;
    if (fuel_left) {
      outcome.tamper_reason = "exit status 87 with fuel left";
    } else if (!signature) {
      outcome.tamper_reason = "exit status 87 without the exhaustion report";
    } else if (reports != 1) {
      outcome.tamper_reason = "the exhaustion report printed more than once";
    }
    take_ending_meters(outcome, report);
    // All of the budget is spent, and the signature is the one the module printed.
    outcome.fuel_remaining = 0;
    outcome.runtime_signature = signature.value_or(0);
  } else if (report.exit_status) {
    mark_crashed(outcome);
    outcome.exit_status = report.exit_status;
  } else if (report.result) {
    outcome.ending = report.error_message ? Ending::error : Ending::ok;
    outcome.error_message = std::move(report.error_message);
    take_meters(outcome, *report.result);
    check_meters(outcome);
    refuse_uncounted_requests(outcome, report.uncounted_bytes);
  } else {
    mark_crashed(outcome);
  }
}

// The outcome of a child that ended without saying it was done.
void classify_status(CallOutcome& outcome, int status, bool timed) {
  outcome.meters_known = false;
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGXCPU && timed) {
    outcome.ending = Ending::timed_out;
    return;
  }
  mark_crashed(outcome);
  if (WIFSIGNALED(status)) {
    outcome.signal = WTERMSIG(status);
  } else {
    outcome.exit_status = WEXITSTATUS(status);
  }
}

}  // namespace vemt_host::internal
