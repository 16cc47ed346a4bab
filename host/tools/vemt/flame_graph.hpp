// The flame graph of a profile as one self-contained SVG: a frame per calling context, as wide
// as the fuel spent in it and under it, callees stacked above their callers, the function's
// name and figures in each frame's tooltip.
#pragma once

#include <string>
#include <string_view>

#include "vemt_host/profile.hpp"

namespace vemt_cli {

std::string flame_graph_svg(const vemt_host::Profile& profile, std::string_view title);

}  // namespace vemt_cli
