#include "arguments.hpp"

#include <algorithm>

namespace vemt_cli {
namespace {

const OptionSpec* find_option(const CommandSpec& command_spec, std::string_view name) {
  const auto it = std::ranges::find(command_spec.options, name, &OptionSpec::name);
  return it == command_spec.options.end() ? nullptr : &*it;
}

std::string command_label(std::string_view command) {
  return "'vemt " + std::string(command) + "'";
}

}  // namespace

bool asks_for_help(std::span<const std::string_view> args) {
  return std::ranges::find(args, std::string_view("--help")) != args.end();
}

Arguments Arguments::parse(const CommandSpec& command_spec,
                           std::span<const std::string_view> args) {
  Arguments parsed;
  parsed.command_ = command_spec.name;
  bool has_positional = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (!arg.starts_with("--")) {
      if (command_spec.positional.empty() || has_positional) {
        throw InputError("unexpected argument '" + std::string(arg) + "' for " +
                         command_label(command_spec.name));
      }
      parsed.positional_ = arg;
      has_positional = true;
      continue;
    }
    const std::size_t equals = arg.find('=');
    const std::string_view name = arg.substr(2, equals == arg.npos ? arg.npos : equals - 2);
    const OptionSpec* option = find_option(command_spec, name);
    if (option == nullptr) {
      throw InputError("unknown option '--" + std::string(name) + "' for " +
                       command_label(command_spec.name));
    }
    if (parsed.values_.contains(name)) {
      throw InputError("option '--" + std::string(name) + "' given more than once");
    }
    std::string value;
    if (option->value_name.empty()) {
      if (equals != arg.npos) {
        throw InputError("option '--" + std::string(name) + "' takes no value");
      }
    } else if (equals != arg.npos) {
      value = arg.substr(equals + 1);
    } else if (i + 1 < args.size()) {
      value = args[++i];
    } else {
      throw InputError("option '--" + std::string(name) + "' needs a value " +
                       std::string(option->value_name));
    }
    parsed.values_.emplace(std::string(name), std::move(value));
  }
  if (!command_spec.positional.empty() && !has_positional) {
    throw InputError(command_label(command_spec.name) + " needs " +
                     std::string(command_spec.positional));
  }
  return parsed;
}

bool Arguments::has(std::string_view option) const {
  return values_.contains(option);
}

std::optional<std::string_view> Arguments::value(std::string_view option) const {
  const auto it = values_.find(option);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

std::string_view Arguments::required(std::string_view option) const {
  if (const auto found = value(option)) return *found;
  throw InputError(command_label(command_) + " needs --" + std::string(option));
}

std::string usage_text(const CommandSpec& command_spec) {
  std::string text = "Usage: vemt " + std::string(command_spec.name) + " " +
                     std::string(command_spec.synopsis) + "\n\n" +
                     std::string(command_spec.summary) + "\n\nOptions:\n";
  for (const OptionSpec& option : command_spec.options) {
    std::string left = "  --" + std::string(option.name);
    if (!option.value_name.empty()) left += " " + std::string(option.value_name);
    left.resize(std::max<std::size_t>(left.size() + 2, 34), ' ');
    text += left + std::string(option.help) + "\n";
  }
  text += "  --help                          show this text\n";
  if (!command_spec.details.empty()) text += "\n" + std::string(command_spec.details);
  return text;
}

}  // namespace vemt_cli
