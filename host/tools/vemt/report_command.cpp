// `vemt report`: one self-contained HTML page of what results files hold.
#include <cstdio>
#include <vector>

#include "commands.hpp"
#include "inputs.hpp"
#include "report_commands.hpp"
#include "report_page.hpp"

namespace vemt_cli {
namespace {

// Reads the results files named on the command line into views and renders them together as one
// HTML page. report_command applies one size limit to each file, keeps the views in argument order
// and hands them all to report_page, whose text write_page delivers.
constexpr OptionSpec kReportOptions[] = {
    {"out", "FILE", "write the page to FILE, replacing it (default: standard output)"},
    kMaxInputBytesOption,
};

}  // namespace

const CommandSpec kReportSpec{
    .name = "report",
    .positional = "FILE...",
    .synopsis = "FILE... [--out FILE] [--max-input-bytes N]",
    .summary = "Writes an HTML page of the outcomes, fuel, values and times in results files.",
    .details =
        "Per file: the settings its lines record (the build, the budget). Per track: counts\n"
        "per outcome, the distributions of fuel used and of best value, fuel against best\n"
        "value, wall time per instance, and the instances that did not end ok with their\n"
        "errors. The page holds its chart library and data and fetches nothing; beyond 2000\n"
        "instances a track's points are aggregated.\n"
        "\n"
        "Exit status: 0 written, 2 bad usage or input.\n",
    .options = kReportOptions,
    .min_positionals = 1,
    .max_positionals = SIZE_MAX,
};

// Reading finishes before write_page is called, so a file whose reading throws ends the command
// with the old page still in place. Unlike a merge, nothing here compares the files: one given
// twice yields two views.
int report_command(const Arguments& args) {
  std::vector<ResultsView> files;
  const std::uint64_t max_bytes = input_size_limit(InputFile::kResults, args);
  for (const std::string& path : args.positionals()) {
    files.push_back(read_results_view(path, max_bytes));
  }
  write_page(args.value("out").value_or(""), report_page(files));
  return kExitSuccess;
}

}  // namespace vemt_cli
