// Table-driven command-line parsing for the vemt command.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "vemt/error.hpp"

namespace vemt_cli {

// Bad usage or bad input: reported as one "vemt: ..." line with a hint, exit status 2.
class InputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The value of `result`; its error, when it failed, as an InputError.
template <class T>
T take_value(vemt::Result<T> result) {
  if (!result) throw InputError(std::string(result.error().message()));
  return std::move(result).value();
}

struct OptionSpec {
  std::string_view name;        // without the leading "--"
  std::string_view value_name;  // empty for a flag
  std::string_view help;
  char short_name = '\0';   // "-j N" besides "--jobs N"; none by default
  bool repeatable = false;  // each use adds a value (see Arguments::values)
};

struct CommandSpec {
  std::string_view name;
  std::string_view positional;  // names of the positional arguments, empty for none
  std::string_view synopsis;    // everything after "vemt NAME"
  std::string_view summary;     // one line
  std::string_view details;     // printed after the options, may be empty
  std::span<const OptionSpec> options;
  // How many positional arguments `positional` names, when it names any.
  std::size_t min_positionals = 1;
  std::size_t max_positionals = 1;
};

class Arguments {
 public:
  // Reads `args` (what follows the command name) against `command_spec`. Accepts "--name value",
  // "--name=value" and, for options with a short name, "-x value". Throws InputError for an unknown
  // or repeated option, a missing value, or a missing or extra positional argument. `--help` is
  // answered by the caller beforehand.
  static Arguments parse(const CommandSpec& command_spec, std::span<const std::string_view> args);

  // The first positional argument.
  const std::string& positional() const noexcept { return positionals_.front(); }
  std::span<const std::string> positionals() const noexcept { return positionals_; }
  bool has(std::string_view option) const;
  // The option's value, or absent when it was not given.
  std::optional<std::string_view> value(std::string_view option) const;
  // The option's value; throws InputError naming the command when it was not given.
  std::string_view required(std::string_view option) const;
  // Every value of a repeatable option, in the order given.
  std::span<const std::string> values(std::string_view option) const;

 private:
  void add_value(const OptionSpec& option, std::string value);

  std::string_view command_;
  std::vector<std::string> positionals_;
  std::map<std::string, std::vector<std::string>, std::less<>> values_;
};

// Whether `args` asks for the command's help.
bool asks_for_help(std::span<const std::string_view> args);

// The command's usage text, for `vemt NAME --help`.
std::string usage_text(const CommandSpec& command_spec);

}  // namespace vemt_cli
