/*
 * Turns a profile's tree of calling contexts into SVG text. The constructor derives display names,
 * child lists, subtree totals and the depth; svg then sizes the canvas from the depth, and
 * add_frames draws the tree from frame 0 upwards. Children and totals are indexed like
 * profile.frames, names by function. The profile is held by reference and must outlive the object.
 */
#include "flame_graph.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "html_page.hpp"

namespace vemt_cli {
namespace {

constexpr double kWidth = 1200;
constexpr double kMargin = 10;
constexpr double kFrameHeight = 17;
constexpr double kTitleHeight = 40;
constexpr double kCharWidth = 7.5;  // of the 12px monospace labels, with room to spare
// Frames narrower than this are left out (their fuel stays in their caller's width).
constexpr double kMinFrameWidth = 0.1;

std::string number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", value);
  return text;
}

// A warm colour that depends on the name only, so a function keeps its colour across graphs.
std::string colour_of(std::string_view name) {
  std::uint32_t hash = 2166136261U;
  for (const unsigned char c : name) hash = (hash ^ c) * 16777619U;
  // Each channel takes its own bits of the hash and stays in a warm range: red 205 to 254, green
  // 80 to 229, blue 0 to 54.
  const unsigned red = 205 + hash % 50;
  const unsigned green = 80 + (hash >> 8) % 150;
  const unsigned blue = (hash >> 16) % 55;
  return "rgb(" + std::to_string(red) + "," + std::to_string(green) + "," + std::to_string(blue) +
         ")";
}

// The label that fits in `width`, or none.
std::string label(std::string_view name, double width) {
  // A width of 50 fits (50 - 6) / 7.5 = 5 characters, so "evaluate" becomes "eva..". Widths below
  // 6 give a fraction above -1, which truncates to 0 and yields no label.
  const auto fitting = static_cast<std::size_t>((width - 6) / kCharWidth);
  if (fitting < 3) return "";
  if (name.size() <= fitting) return std::string(name);
  return std::string(name.substr(0, fitting - 2)) + "..";
}

class FlameGraph {
 public:
  explicit FlameGraph(const vemt_host::Profile& profile);
  std::string svg(std::string_view title) const;

 private:
  void add_frames(std::string& out, double height) const;

  const vemt_host::Profile& profile_;
  std::vector<std::string> names_;
  std::vector<std::vector<std::uint32_t>> children_;
  std::vector<std::int64_t> totals_;
  std::size_t depth_ = 0;
};

FlameGraph::FlameGraph(const vemt_host::Profile& profile)
    : profile_(profile),
      children_(profile.frames.size()),
      totals_(vemt_host::subtree_fuel(profile)) {
  for (const std::string& name : profile.functions) names_.push_back(vemt_host::demangle(name));
  std::vector<std::size_t> depth(profile.frames.size());
  // Frame 0 is the root and has no parent to look up. A parent must come before its children in
  // the profile, because its depth is read here as already final.
  for (std::uint32_t i = 1; i < profile.frames.size(); ++i) {
    children_[profile.frames[i].parent].push_back(i);
    depth[i] = depth[profile.frames[i].parent] + 1;
    depth_ = std::max(depth_, depth[i]);
  }
  // Callees side by side in name order, as flame graphs are read.
  for (std::vector<std::uint32_t>& children : children_) {
    std::sort(children.begin(), children.end(), [&](std::uint32_t a, std::uint32_t b) {
      // Only the root may lack a function: it is nobody's child, so its index is never used to
      // look up a name here.
      return names_[profile.frames[a].function] < names_[profile.frames[b].function];
    });
  }
}

void FlameGraph::add_frames(std::string& out, double height) const {
  // At least 1, so a profile without fuel does not divide by zero; its root then has width 0 and
  // nothing is drawn.
  const double total = static_cast<double>(std::max<std::int64_t>(totals_[0], 1));
  const double scale = (kWidth - 2 * kMargin) / total;
  struct Placed {
    std::uint32_t frame;
    double x;
    std::size_t level;
  };
  // An explicit stack keeps deep call chains off the program's own stack. Drawing order does not
  // matter, since each entry carries its position.
  std::vector<Placed> pending{{0, kMargin, 0}};
  while (!pending.empty()) {
    const Placed placed = pending.back();
    pending.pop_back();
    const double width = static_cast<double>(totals_[placed.frame]) * scale;
    // This drops everything above the frame too, as callees are no wider than their caller.
    // Siblings keep their places because the caller has already advanced x past this frame.
    if (width < kMinFrameWidth) continue;
    const std::uint32_t function = profile_.frames[placed.frame].function;
    const std::string name =
        function == vemt_host::kNoFunction ? std::string("all") : names_[function];
    const double share = 100.0 * static_cast<double>(totals_[placed.frame]) / total;
    // SVG's y grows downwards, so deeper levels get smaller values. With depth_ 2 the height is 40
    // + 3 * 17 + 20 = 111: the root sits at y 84 and level 2 at y 50, just below the title and
    // margin.
    const double y = height - kMargin - kFrameHeight * static_cast<double>(placed.level + 1);
    out += "<g class=\"frame\"><title>" + html_text(name) + " (" +
           std::to_string(totals_[placed.frame]) + " fuel, " + number(share) +
           "%)</title><rect x=\"" + number(placed.x) + "\" y=\"" + number(y) + "\" width=\"" +
           number(width) + "\" height=\"" + number(kFrameHeight - 1) + "\" fill=\"" +
           colour_of(name) + "\" rx=\"2\"/>";
    const std::string text = label(name, width);
    if (!text.empty()) {
      out += "<text x=\"" + number(placed.x + 3) + "\" y=\"" + number(y + kFrameHeight - 5) +
             "\">" + html_text(text) + "</text>";
    }
    out += "</g>\n";
    // Callees start at the caller's left edge, and what they leave uncovered on the right is the
    // caller's own fuel: callees of 30 and 50 over a caller of 100 leave 20.
    double x = placed.x;
    for (const std::uint32_t child : children_[placed.frame]) {
      pending.push_back({child, x, placed.level + 1});
      x += static_cast<double>(totals_[child]) * scale;
    }
  }
}

std::string FlameGraph::svg(std::string_view title) const {
  // One row more than depth_, because the root occupies level 0.
  const double height = kTitleHeight + kFrameHeight * static_cast<double>(depth_ + 1) + 2 * kMargin;
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
      number(kWidth) + "\" height=\"" + number(height) + "\" viewBox=\"0 0 " + number(kWidth) +
      " " + number(height) + "\">\n";
  out +=
      "<style>text { font: 12px monospace; fill: #000; pointer-events: none; }\n"
      ".frame:hover rect { stroke: #000; stroke-width: 0.5; }\n"
      ".title { font: 17px sans-serif; text-anchor: middle; }</style>\n";
  out += "<rect width=\"100%\" height=\"100%\" fill=\"#fdf6e8\"/>\n";
  out += "<text class=\"title\" x=\"" + number(kWidth / 2) + "\" y=\"26\">" + html_text(title) +
         "</text>\n";
  add_frames(out, height);
  out += "</svg>\n";
  return out;
}

}  // namespace

std::string flame_graph_svg(const vemt_host::Profile& profile, std::string_view title) {
  return FlameGraph(profile).svg(title);
}

}  // namespace vemt_cli
