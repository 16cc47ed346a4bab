// Prints one line per finding, each starting with the module's path, so that a build that runs
// this after linking a module shows them as its error messages.
#include "check.hpp"

#include <cstdio>
#include <string>
#include <vector>

#include "commands.hpp"

namespace vemt_cli {
namespace {

// The path is a view that need not end in a null byte, so it is printed by length.
void print_line(std::string_view path, const std::string& text) {
  std::printf("%.*s: %s\n", static_cast<int>(path.size()), path.data(), text.c_str());
}

// The lines of what passed, for the checks that found nothing.
void print_passed(std::string_view path, const vemt_host::ModuleReport& report) {
  // Missing and extra exports share one line: a single finding of either kind withholds it, and
  // finding_lines then speaks for it in check_command.
  if (report.missing_exports.empty() && report.extra_exports.empty()) {
    print_line(path, "exports the seven boundary symbols");
  }
  if (report.bypassing_imports.empty()) {
    print_line(path, "imports nothing that bypasses metering or accounting (" +
                         std::to_string(report.imports) + " imports checked)");
  }
  if (report.load_time_code.empty()) {
    print_line(path, "runs nothing of its own when loaded, and needs only the C and C++ runtimes");
  }
}

// Information rather than a finding: a module without the note gets a line saying so, and the exit
// status does not depend on it.
void print_build(std::string_view path, const vemt_host::ModuleReport& report) {
  if (!report.build) {
    print_line(path, "build: no build fingerprint note");
    return;
  }
  std::string text = "build: ";
  for (const auto& [key, value] : report.build->entries) {
    // "build: " is 7 characters long, so a longer text already holds an entry and needs a
    // separator: a=1 and b=2 give "build: a=1; b=2". Changing the prefix means changing the 7.
    if (text.size() > 7) text += "; ";
    text += key + "=" + value;
  }
  print_line(path, text);
}

// `verb` says what cannot be done with a file that is no module: check or load it.
vemt_host::ModuleReport checked(std::string_view path, vemt_host::ModuleKind kind,
                                std::string_view verb) {
  // An error here means that no report could be made at all, and it ends the command. A module
  // that merely fails the checks still comes back as a report, and the caller judges it with ok().
  vemt::Result<vemt_host::ModuleReport> report = vemt_host::check_module(path, kind);
  if (!report) {
    throw InputError("cannot " + std::string(verb) + " module '" + std::string(path) +
                     "': " + std::string(report.error().message()));
  }
  return std::move(report).value();
}

// Checked as the profile command loads it: a twin by its name.
vemt_host::ModuleKind kind_by_name(std::string_view path) {
  // Goes by the end of the name alone: solver.profile.so is checked as a twin, solver.so as a
  // plain module.
  return path.ends_with(".profile.so") ? vemt_host::ModuleKind::profile_twin
                                       : vemt_host::ModuleKind::module;
}

}  // namespace

const CommandSpec kCheckSpec{
    .name = "check",
    .positional = "MODULE",
    .synopsis = "MODULE",
    .summary = "Checks a module file's exports, imports and load-time code, without loading it.",
    .details =
        "Prints whether the module exports exactly the seven boundary symbols, each import\n"
        "that would run code or allocate memory outside metering and accounting, each thing the\n"
        "loader would run or load for it before the first call (initialisers, indirect\n"
        "functions, libraries beyond the C and C++ runtimes), each with a hint of what to do,\n"
        "and the build fingerprint the module carries. A file named NAME.profile.so is checked\n"
        "as a profile twin. Every command that loads a module runs these checks first.\n"
        "Exit status: 0 the module is fit to run, 1 it is not, 2 the file is no module.\n",
    .options = {},
};

// Passed checks come first, then findings, then the build line, all on standard output. Findings
// set exit status 1, while a file that is no module has already thrown.
int check_command(const Arguments& args) {
  const std::string& path = args.positional();
  const vemt_host::ModuleReport report = checked(path, kind_by_name(path), "check");
  print_passed(path, report);
  for (const std::string& line : vemt_host::finding_lines(report)) print_line(path, line);
  print_build(path, report);
  return report.ok() ? kExitSuccess : kExitFailure;
}

bool check_before_loading(const Arguments& args, std::string_view path, vemt_host::ModuleKind kind,
                          std::initializer_list<std::string_view> outside_sandbox) {
  // The clash of options is settled before the file is looked at, so a forbidden combination is
  // refused even for a module that would pass.
  const bool unchecked = args.has(kUncheckedOption.name);
  for (std::string_view option : outside_sandbox) {
    if (unchecked && args.has(option)) {
      throw InputError("--unchecked loads a module for sandboxed calls only; it cannot take --" +
                       std::string(option));
    }
  }
  // Runs with --unchecked too: the option excuses findings, not a file that cannot be checked as a
  // module.
  const vemt_host::ModuleReport report = checked(path, kind, "load");
  // Returns the option, not the verdict, so a module that would have passed is still reported as
  // unchecked when --unchecked was given.
  if (report.ok() || unchecked) return unchecked;
  std::string message = "refusing module '" + std::string(path) +
                        "', which fails 'vemt check' (--unchecked loads it anyway, sandboxed):";
  for (const std::string& line : vemt_host::finding_lines(report)) {
    message += "\n  " + line;
  }
  throw InputError(message);
}

}  // namespace vemt_cli
