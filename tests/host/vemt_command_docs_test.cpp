// The vemt command's help, docs/command-line.md and the code agree: the options table lists
// every option of every command, and the outcomes and exit statuses the page and the help
// texts give are the ones vemt has.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "exit_status.hpp"
#include "vemt_host/outcome.hpp"
#include "vemt_process.hpp"

namespace {

using vemt_host::Ending;

// An option as its help line shows it ("--seed HEX"), and the commands that take it.
using OptionTable = std::map<std::string, std::set<std::string>>;

// The page is read on the first call and kept for the rest of the program. If it cannot be opened,
// `slurp` gives an empty string, so the failure shows up as "no section" in `section`.
const std::string& command_line_doc() {
  static const std::string doc = vemt_test::slurp(VEMT_SOURCE_DIR "/docs/command-line.md");
  return doc;
}

std::string help_of(const std::vector<std::string>& args) {
  const vemt_test::Outcome run = vemt_test::run_vemt(args);
  EXPECT_EQ(run.status, 0) << run.err;
  return run.out;
}

// What follows "## `heading`" in the page, up to the next heading of that level.
std::string section(std::string_view heading) {
  const std::string& doc = command_line_doc();
  // The newlines on both sides make this match a whole heading line: "Options" does not match a
  // longer heading that merely begins with that word.
  const std::size_t start = doc.find("\n## " + std::string(heading) + "\n");
  if (start == std::string::npos) {
    ADD_FAILURE() << "no section " << heading;
    return "";
  }
  // Searching from `start + 1` steps past the newline that begins this heading, which would
  // otherwise be found again and give an empty section. Deeper headings ("### ") do not end the
  // section, as the space must follow the second "#".
  const std::size_t end = doc.find("\n## ", start + 1);
  return doc.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// The cells of the table rows of `text` below its header rows.
std::vector<std::vector<std::string>> table_rows(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  static const std::regex kRow(R"(^\|(.*)\|$)", std::regex::multiline);
  // A cell loses the spaces around it, and the empty alternative accepts a blank cell: "
  // `solution_limit` | 7 " gives "`solution_limit`" and "7".
  static const std::regex kCell(R"( *([^|]*[^| ]|) *(\||$))");
  for (std::sregex_iterator row(text.begin(), text.end(), kRow), end; row != end; ++row) {
    const std::string cells_text = (*row)[1];
    std::vector<std::string> cells;
    for (std::sregex_iterator cell(cells_text.begin(), cells_text.end(), kCell); cell != end;
         ++cell) {
      // After the last cell the pattern matches once more, with nothing, at the end of the text;
      // that match is dropped. A blank cell between two bars still has its closing bar in the
      // match, so it is kept as "" and later cells hold their column.
      if (cell->length() > 0) cells.push_back((*cell)[1]);
    }
    if (!cells.empty() && !cells.front().starts_with("---")) rows.push_back(cells);
  }
  // One header goes, after the "---" row was skipped above, so `text` should hold a single table.
  if (!rows.empty()) rows.erase(rows.begin());  // the header
  return rows;
}

// The strings are copies, so a caller may pass a temporary text and walk the result after that
// text is gone, as the loops over help texts do.
std::vector<std::string> matches(const std::string& text, const std::regex& pattern, int group) {
  std::vector<std::string> found;
  for (std::sregex_iterator it(text.begin(), text.end(), pattern), end; it != end; ++it) {
    found.push_back((*it)[group]);
  }
  return found;
}

OptionTable options_of_the_help() {
  static const std::regex kCommand(R"(^  ([a-z]+) )", std::regex::multiline);
  // The two spaces at the end mark where the option and its value stop and the description begins.
  // A short form such as "-x, " is passed over, so the key is the long name with its value.
  static const std::regex kOption(R"(^  (?:-[a-z], )?(--[a-z-]+(?: [A-Z/]+)?)  )",
                                  std::regex::multiline);
  const std::string overview = help_of({"--help"});
  OptionTable table;
  for (const std::string& command : matches(overview, kCommand, 1)) {
    for (const std::string& option : matches(help_of({command, "--help"}), kOption, 1)) {
      // A row for --help in the page's table would therefore make the comparison fail.
      if (option != "--help") table[option].insert(command);
    }
  }
  return table;
}

OptionTable options_of_the_doc() {
  static const std::regex kOption(R"(`(--[a-z-]+(?: [A-Z/]+)?)`)");
  // Any run of lowercase letters in the second cell counts as a command, so that cell must hold
  // command names and no prose.
  static const std::regex kCommand(R"([a-z]+)");
  OptionTable table;
  for (const std::vector<std::string>& row : table_rows(section("Options"))) {
    const std::vector<std::string> options = matches(row.at(0), kOption, 1);
    EXPECT_EQ(options.size(), 1u) << row.at(0);
    for (const std::string& command : matches(row.at(1), kCommand, 0)) {
      table[options.front()].insert(command);
    }
  }
  return table;
}

// Every ending, with its name and exit status as vemt gives them.
std::map<std::string, int> endings_of_the_code() {
  std::map<std::string, int> endings;
  // Counting stops at the first value named "unknown", so the enumerators must run from 0 without
  // a gap: an ending after a gap would go unchecked.
  for (int i = 0; vemt_host::ending_name(static_cast<Ending>(i)) != "unknown"; ++i) {
    const auto ending = static_cast<Ending>(i);
    endings[std::string(vemt_host::ending_name(ending))] = vemt_cli::exit_status(ending);
  }
  return endings;
}

std::set<int> statuses_of_the_code() {
  std::set<int> statuses = {vemt_cli::kExitSuccess, vemt_cli::kExitFailure, vemt_cli::kExitUsage,
                            vemt_cli::kExitInterrupted};
  for (const auto& [name, status] : endings_of_the_code()) statuses.insert(status);
  return statuses;
}

// The statuses a text names: "8, 9", "3 to 7", ...
std::set<int> statuses_in(const std::string& text) {
  // "3 to 7" gives 3, 4, 5, 6 and 7, while "8, 9" is two matches of one status each. Any number
  // standing alone in the text counts as a status.
  static const std::regex kStatuses(R"(\b(\d+)(?: to (\d+))?\b)");
  std::set<int> statuses;
  for (std::sregex_iterator it(text.begin(), text.end(), kStatuses), end; it != end; ++it) {
    const int first = std::stoi((*it)[1]);
    const int last = (*it)[2].matched ? std::stoi((*it)[2]) : first;
    for (int status = first; status <= last; ++status) statuses.insert(status);
  }
  return statuses;
}

// The text of `text` from `start` up to `stop`, both excluded.
std::string between(const std::string& text, std::string_view start, std::string_view stop) {
  const std::size_t from = text.find(start);
  if (from == std::string::npos) {
    ADD_FAILURE() << "no '" << start << "' in " << text;
    return "";
  }
  const std::size_t begin = from + start.size();
  // When `stop` does not occur, the count is still larger than what remains, so the rest of the
  // text is returned.
  return text.substr(begin, text.find(stop, begin) - begin);
}

TEST(VemtCommandDocs, OptionsTableHasEveryOptionOfEveryCommand) {
  EXPECT_EQ(options_of_the_doc(), options_of_the_help());
}

TEST(VemtCommandDocs, OutcomesAndExitStatusesAreTheCodes) {
  static const std::regex kNamedStatus(R"(([a-z_]+) (\d+))");
  const std::map<std::string, int> code = endings_of_the_code();

  std::map<std::string, int> outcome_table;
  for (const std::vector<std::string>& row : table_rows(section("Outcomes of a call"))) {
    // Takes off the backticks around the name: "`solution_limit`" has 16 characters, and the 14
    // from position 1 are the bare name.
    outcome_table[row.at(0).substr(1, row.at(0).size() - 2)] = std::stoi(row.at(1));
  }
  EXPECT_EQ(outcome_table, code) << "the outcome table of docs/command-line.md";

  std::map<std::string, int> run_help;
  // The text needs a name of its own because the iterators below point into it.
  const std::string listed =
      between(help_of({"run", "--help"}), "Outcomes and exit statuses: ", ";");
  for (std::sregex_iterator it(listed.begin(), listed.end(), kNamedStatus), end; it != end; ++it) {
    run_help[(*it)[1]] = std::stoi((*it)[2]);
  }
  EXPECT_EQ(run_help, code) << "the outcomes 'vemt run --help' lists";

  std::set<int> status_table;
  for (const std::vector<std::string>& row : table_rows(section("Exit statuses"))) {
    status_table.merge(statuses_in(row.at(0)));
  }
  EXPECT_EQ(status_table, statuses_of_the_code()) << "the exit-status table";
  EXPECT_EQ(statuses_in(between(help_of({"--help"}), "Exit status:", "\n\n")),
            statuses_of_the_code())
      << "the exit statuses 'vemt --help' lists";
}

}  // namespace
