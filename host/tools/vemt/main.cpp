// The vemt command: runs algorithm modules and builds and checks knapsack instances.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <exception>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "arguments.hpp"
#include "commands.hpp"
#include "vemt/fault.hpp"

namespace {

using vemt_cli::kExitSuccess;
using vemt_cli::kExitUsage;

// Drives the command line from the arguments to the exit status. dispatch answers the top-level
// --help and --version itself, or looks the first word up in the command table, parses the rest
// against that command's spec and runs it. finish then flushes the output and may replace the
// status, while main turns input errors, faults and exhausted memory into a message and the usage
// status.
constexpr std::string_view kVersion = VEMT_VERSION;

std::string overview_text() {
  std::string text =
      "Usage: vemt COMMAND [ARGUMENTS]\n"
      "       vemt --help | --version\n\n"
      "Runs knapsack algorithm modules and builds and checks their instances.\n\n"
      "Commands:\n";
  for (const vemt_cli::Command& command : vemt_cli::commands()) {
    std::string left = "  " + std::string(command.command_spec.name);
    left.resize(12, ' ');
    text += left + std::string(command.command_spec.summary) + "\n";
  }
  text +=
      "\nExit status: 0 success; 1 the module or the evaluation returned an error (check,\n"
      "verify, merge, profile: see their --help); 2 bad usage or input, or standard output\n"
      "cannot be written; 3 crashed, 4 timed out, 5 memory limit, 6 tampered meters,\n"
      "7 blocked by the sandbox, 8 the module failed to load, 9 the call's child failed,\n"
      "10 too many solutions (see 'vemt run --help'); 87 the module ran out of fuel;\n"
      "130 a batch was interrupted.\n"
      "\nRun 'vemt COMMAND --help' for a command's options.\n";
  return text;
}

// Returns a pointer into the table that commands() gives, or null when no name matches exactly.
const vemt_cli::Command* find_command(std::string_view name) {
  for (const vemt_cli::Command& command : vemt_cli::commands()) {
    if (command.command_spec.name == name) return &command;
  }
  return nullptr;
}

int report_input_error(const std::string& message, std::string_view command) {
  std::fprintf(stderr, "vemt: %s\n", message.c_str());
  if (command.empty()) {
    std::fprintf(stderr, "Try 'vemt --help' for more information.\n");
  } else {
    // A string_view need not be terminated, so its length is passed as the precision.
    std::fprintf(stderr, "Try 'vemt %.*s --help' for more information.\n",
                 static_cast<int>(command.size()), command.data());
  }
  return kExitUsage;
}

int dispatch(const std::vector<std::string_view>& args) {
  if (args.empty()) throw vemt_cli::InputError("no command given");
  const std::string_view first = args.front();
  if (first == "--help") {
    std::fputs(overview_text().c_str(), stdout);
    return kExitSuccess;
  }
  if (first == "--version") {
    std::printf("vemt %.*s\n", static_cast<int>(kVersion.size()), kVersion.data());
    return kExitSuccess;
  }
  const vemt_cli::Command* command = find_command(first);
  if (command == nullptr) {
    throw vemt_cli::InputError("unknown command '" + std::string(first) + "'");
  }
  const std::span<const std::string_view> rest(args.begin() + 1, args.end());
  // Tested before the arguments are parsed, so help is shown even when the others would be
  // refused.
  if (vemt_cli::asks_for_help(rest)) {
    std::fputs(vemt_cli::usage_text(command->command_spec).c_str(), stdout);
    return kExitSuccess;
  }
  return command->run(vemt_cli::Arguments::parse(command->command_spec, rest));
}

int finish(int status) {
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) return vemt_cli::report_unwritable_output();
  return status;
}

// A standard descriptor that is closed at the start would be reused by the next descriptor
// vemt opens (a module file, the zygote's socket), and what vemt writes to standard output or
// error would go there. Each closed one is held by /dev/null opened for reading only, so that
// writes to it fail as writes to a closed descriptor do.
void hold_closed_standard_descriptors() {
  for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    // open takes the lowest free descriptor, `fd`: those below it are open by now.
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) (void)!::open("/dev/null", O_RDONLY);
  }
}

}  // namespace

int main(int argc, char** argv) {
  hold_closed_standard_descriptors();
  // A reader of the output that went away is an error to report, not the end of vemt.
  std::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  const std::string_view command =
      !args.empty() && find_command(args.front()) != nullptr ? args.front() : std::string_view();
  try {
    return finish(dispatch(args));
  } catch (const vemt_cli::InputError& error) {
    return report_input_error(error.what(), command);
  } catch (const vemt::Fault& fault) {
    // The fault's report is already on standard error.
    return report_input_error("the input could not be processed: " + fault.message(), command);
  } catch (const std::bad_alloc&) {
    return report_input_error("out of memory", command);
  }
}
