// The page of `vemt report`: per file its settings, per track the counts per outcome, the
// distributions of fuel used and best value, fuel against best value, wall time per instance
// and the instances that did not end ok. Charts of many instances are aggregated (2-D cells,
// runs of instances), so a page of 10^5 instances stays small and quick to draw.
#pragma once

#include <span>
#include <string>

#include "html_page.hpp"
#include "results_view.hpp"

namespace vemt_cli {

// Instances drawn one point each up to this many; aggregated beyond.
inline constexpr std::size_t kPointsDrawnSingly = 2000;

std::string report_page(std::span<const ResultsView> files);

// A bar chart of the histogram of `values` (empty: no chart, a note instead).
std::string histogram_chart(ChartSet& charts, std::span<const double> values,
                            std::string_view title, std::string_view axis);

}  // namespace vemt_cli
