/*
 * Turns the words after a command's name into a map from option name to values and a list of
 * positionals, and prints usage text from the same table of specs. The parser walks the words
 * once, left to right, and hands each recognised option to a single insertion step that refuses
 * unwanted repeats. Lookups afterwards only read that map. Words and values are copied, but the
 * command name stays a view, so the spec's name must outlive the parsed result. Bad usage leaves
 * as an InputError.
 */
#include "arguments.hpp"

#include <algorithm>

namespace vemt_cli {
namespace {

const OptionSpec* find_option(const CommandSpec& command_spec, std::string_view name) {
  const auto it = std::ranges::find(command_spec.options, name, &OptionSpec::name);
  return it == command_spec.options.end() ? nullptr : &*it;
}

// The option that `arg` names by its short form ("-j" or "-j8"), if any.
const OptionSpec* find_short_option(const CommandSpec& command_spec, std::string_view arg) {
  // The size test comes first so that arg[1] exists; a lone "-" therefore ends up as a positional.
  if (arg.size() < 2 || arg[0] != '-' || arg[1] == '-') return nullptr;
  const auto it = std::ranges::find(command_spec.options, arg[1], &OptionSpec::short_name);
  return it == command_spec.options.end() ? nullptr : &*it;
}

InputError missing_value(const OptionSpec& option) {
  return InputError("option '--" + std::string(option.name) + "' needs a value " +
                    std::string(option.value_name));
}

std::string command_label(std::string_view command) {
  return "'vemt " + std::string(command) + "'";
}

}  // namespace

// Matches the word anywhere, even where it would have been another option's value.
bool asks_for_help(std::span<const std::string_view> args) {
  return std::ranges::find(args, std::string_view("--help")) != args.end();
}

Arguments Arguments::parse(const CommandSpec& command_spec,
                           std::span<const std::string_view> args) {
  Arguments parsed;
  parsed.command_ = command_spec.name;
  // The spec's maximum defaults to 1, so a command that names no positionals needs the explicit 0.
  const std::size_t max_positionals =
      command_spec.positional.empty() ? 0 : command_spec.max_positionals;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    // This branch takes a value without looking at value_name, so a short name belongs only on an
    // option that has a value. "-j8" gives "8" from substr(2); a bare "-j" consumes the next word.
    if (const OptionSpec* option = find_short_option(command_spec, arg)) {
      // "-j N" or "-jN".
      std::string value(arg.substr(2));
      if (value.empty()) {
        if (i + 1 == args.size()) throw missing_value(*option);
        value = args[++i];
      }
      parsed.add_value(*option, std::move(value));
      continue;
    }
    // A single-dash word that matched no short name also lands here and counts as a positional.
    if (!arg.starts_with("--")) {
      if (parsed.positionals_.size() == max_positionals) {
        throw InputError("unexpected argument '" + std::string(arg) + "' for " +
                         command_label(command_spec.name));
      }
      parsed.positionals_.emplace_back(arg);
      continue;
    }
    const std::size_t equals = arg.find('=');
    // Only the first '=' splits: in "--track=num_items=100,density=25" it is at 7, so the name is
    // the 5 characters "track" and the value keeps its own '=' signs.
    const std::string_view name = arg.substr(2, equals == arg.npos ? arg.npos : equals - 2);
    const OptionSpec* option = find_option(command_spec, name);
    if (option == nullptr) {
      throw InputError("unknown option '--" + std::string(name) + "' for " +
                       command_label(command_spec.name));
    }
    std::string value;
    if (option->value_name.empty()) {
      if (equals != arg.npos) {
        throw InputError("option '--" + std::string(name) + "' takes no value");
      }
    } else if (equals != arg.npos) {
      value = arg.substr(equals + 1);
    } else if (i + 1 < args.size()) {
      // The next word is the value whatever it looks like, even when it starts with "--".
      value = args[++i];
    } else {
      throw missing_value(*option);
    }
    parsed.add_value(*option, std::move(value));
  }
  // Arguments::positional() takes front() unchecked and relies on this minimum.
  if (!command_spec.positional.empty() &&
      parsed.positionals_.size() < command_spec.min_positionals) {
    throw InputError(command_label(command_spec.name) + " needs " +
                     std::string(command_spec.positional));
  }
  return parsed;
}

void Arguments::add_value(const OptionSpec& option, std::string value) {
  // The lookup creates the entry and a push follows, so a stored list is not left empty; value()
  // relies on that for front(). A flag stores one empty string, and has() sees its key.
  std::vector<std::string>& values = values_[std::string(option.name)];
  if (!values.empty() && !option.repeatable) {
    throw InputError("option '--" + std::string(option.name) + "' given more than once");
  }
  values.push_back(std::move(value));
}

bool Arguments::has(std::string_view option) const {
  return values_.contains(option);
}

std::optional<std::string_view> Arguments::value(std::string_view option) const {
  const auto it = values_.find(option);
  if (it == values_.end()) return std::nullopt;
  return it->second.front();
}

std::string_view Arguments::required(std::string_view option) const {
  if (const auto found = value(option)) return *found;
  throw InputError(command_label(command_) + " needs --" + std::string(option));
}

std::span<const std::string> Arguments::values(std::string_view option) const {
  const auto it = values_.find(option);
  if (it == values_.end()) return {};
  return it->second;
}

std::string usage_text(const CommandSpec& command_spec) {
  std::string text = "Usage: vemt " + std::string(command_spec.name);
  if (!command_spec.synopsis.empty()) text += " " + std::string(command_spec.synopsis);
  text += "\n\n" + std::string(command_spec.summary) + "\n\nOptions:\n";
  for (const OptionSpec& option : command_spec.options) {
    std::string left =
        option.short_name == '\0' ? "  --" : std::string("  -") + option.short_name + ", --";
    left += option.name;
    if (!option.value_name.empty()) left += " " + std::string(option.value_name);
    // Pads to column 34, in line with the fixed --help row, but keeps at least two spaces: "
    // --seeds N" is 11 characters and grows to 34, while a 40-character entry becomes 42.
    left.resize(std::max<std::size_t>(left.size() + 2, 34), ' ');
    text += left + std::string(option.help) + "\n";
  }
  text += "  --help                          show this text\n";
  if (!command_spec.details.empty()) text += "\n" + std::string(command_spec.details);
  return text;
}

}  // namespace vemt_cli
