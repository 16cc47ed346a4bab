// `vemt check MODULE`: what a host should know about a module before running it; and the same
// checks run by every command that loads a module, before it loads it.
#pragma once

#include <initializer_list>
#include <string_view>

#include "arguments.hpp"
#include "vemt_host/module_check.hpp"

namespace vemt_cli {

extern const CommandSpec kCheckSpec;
int check_command(const Arguments& args);

// The option of every command that loads a module.
inline constexpr OptionSpec kUncheckedOption{
    "unchecked", "", "load the module even when 'vemt check' refuses it (sandboxed calls only)"};

// Runs the checks of `vemt check` on the module at `path` before a command loads it. Refuses
// (InputError, exit status 2) a file that is no module, and a module that fails the checks,
// with the findings, unless --unchecked is given; --unchecked does not combine with a way of
// calling that leaves the sandbox (`outside_sandbox`, such as --in-process). Returns whether
// the module is loaded unchecked, which the command's reports then say.
bool check_before_loading(const Arguments& args, std::string_view path,
                          vemt_host::ModuleKind kind = vemt_host::ModuleKind::module,
                          std::initializer_list<std::string_view> outside_sandbox = {});

// What a text report says of a module loaded with --unchecked, newline included.
inline constexpr std::string_view kUncheckedNote =
    "unchecked: the module was loaded with --unchecked, without passing 'vemt check'\n";

}  // namespace vemt_cli
