// Prints one line per finding, each starting with the module's path, so that a build that runs
// this after linking a module shows them as its error messages.
#include "check.hpp"

#include <cstdio>
#include <string>

#include "commands.hpp"
#include "vemt_host/module_check.hpp"

namespace vemt_cli {
namespace {

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "'" : ", '") + name + "'";
  return text;
}

void print_line(const std::string& path, const std::string& text) {
  std::printf("%s: %s\n", path.c_str(), text.c_str());
}

void print_exports(const std::string& path, const vemt_host::ModuleReport& report) {
  if (report.missing_exports.empty() && report.extra_exports.empty()) {
    print_line(path, "exports the seven boundary symbols");
    return;
  }
  if (!report.missing_exports.empty()) {
    print_line(path, "error: does not export " + joined(report.missing_exports) +
                         ": define entry_point and help as vemt/abi.hpp declares them, and link "
                         "the metering runtime for the five globals (vemt_add_module does)");
  }
  if (!report.extra_exports.empty()) {
    print_line(path, "error: exports " + joined(report.extra_exports) +
                         " beyond the seven boundary symbols: hide them (vemt_add_module's "
                         "version script exports the boundary symbols only)");
  }
}

void print_imports(const std::string& path, const vemt_host::ModuleReport& report) {
  for (const vemt_host::BypassingImport& import : report.bypassing_imports) {
    std::string symbol = import.symbol.name;
    if (!import.symbol.version.empty()) symbol += "@" + import.symbol.version;
    std::string named = "'" + import.demangled + "'";
    if (import.demangled != import.symbol.name)
      named += " (" + symbol + ")";
    else if (!import.symbol.version.empty())
      named += " (" + import.symbol.version + ")";
    print_line(path, "error: imports " + named + ": " + std::string(import.hint));
  }
  if (report.bypassing_imports.empty()) {
    print_line(path, "imports nothing that bypasses metering or accounting (" +
                         std::to_string(report.imports) + " imports checked)");
  }
}

void print_build(const std::string& path, const vemt_host::ModuleReport& report) {
  if (!report.build) {
    print_line(path, "build: no build fingerprint note");
    return;
  }
  std::string text = "build: ";
  for (const auto& [key, value] : report.build->entries) {
    if (text.size() > 7) text += "; ";
    text += key + "=" + value;
  }
  print_line(path, text);
}

}  // namespace

const CommandSpec kCheckSpec{
    .name = "check",
    .positional = "MODULE",
    .synopsis = "MODULE",
    .summary = "Checks a module file's exports and imports, without loading it.",
    .details =
        "Prints whether the module exports exactly the seven boundary symbols, each import\n"
        "that would run code or allocate memory outside metering and accounting (with a hint of\n"
        "what to do), and the build fingerprint the module carries.\n"
        "Exit status: 0 the module is fit to run, 1 it is not, 2 the file is no module.\n",
    .options = {},
};

int check_command(const Arguments& args) {
  const std::string& path = args.positional();
  vemt::Result<vemt_host::ModuleReport> report = vemt_host::check_module(path);
  if (!report) {
    throw InputError("cannot check module '" + path +
                     "': " + std::string(report.error().message()));
  }
  print_exports(path, report.value());
  print_imports(path, report.value());
  print_build(path, report.value());
  return report.value().ok() ? kExitSuccess : kExitFailure;
}

}  // namespace vemt_cli
