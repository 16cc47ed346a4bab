// Sums of a profile: fuel per function, and the folded stacks.
#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "vemt_host/profile.hpp"

namespace vemt_host {
namespace {

std::vector<std::vector<std::uint32_t>> children_of(const Profile& profile) {
  std::vector<std::vector<std::uint32_t>> children(profile.frames.size());
  // Starts at 1 because the root is its own parent: listed as its own child, it would keep the
  // walk in outermost_frames from ending.
  for (std::uint32_t i = 1; i < profile.frames.size(); ++i) {
    children[profile.frames[i].parent].push_back(i);
  }
  return children;
}

// Frames of a function with no frame of the same function above them: their subtrees hold
// the function's inclusive fuel, each fuel unit once.
std::vector<bool> outermost_frames(const Profile& profile) {
  const std::vector<std::vector<std::uint32_t>> children = children_of(profile);
  std::vector<bool> outermost(profile.frames.size());
  // For each function, how many of its frames are on the path now being walked.
  std::vector<std::uint32_t> active(profile.functions.size());
  // Depth first, without recursion: (frame, entering) pairs.
  std::vector<std::pair<std::uint32_t, bool>> pending{{0, true}};
  while (!pending.empty()) {
    const auto [frame, entering] = pending.back();
    pending.pop_back();
    const std::uint32_t function = profile.frames[frame].function;
    if (!entering) {
      if (function != kNoFunction) --active[function];
      continue;
    }
    // On the path f, g, f the first f finds a count of 0 and is outermost; the second finds 1 and
    // is not. The root stands for no function and has no counter.
    if (function != kNoFunction) outermost[frame] = active[function]++ == 0;
    // Pushed before the children, so it is popped after their whole subtrees and the function
    // stays active throughout them.
    pending.emplace_back(frame, false);
    for (const std::uint32_t child : children[frame]) pending.emplace_back(child, true);
  }
  return outermost;
}

}  // namespace

// Children come after their parents, so one pass from the end adds every subtree up.
std::vector<std::int64_t> subtree_fuel(const Profile& profile) {
  std::vector<std::int64_t> totals(profile.frames.size());
  for (std::size_t i = profile.frames.size(); i-- > 0;) {
    totals[i] += profile.frames[i].fuel;
    // When frame i is reached its own total is complete. With fuel 0, 5, 3 and parents 0, 0, 1,
    // the totals become 3 for frame 2, 8 for frame 1 and 8 for the root.
    if (i > 0) totals[profile.frames[i].parent] += totals[i];
  }
  return totals;
}

std::vector<std::uint32_t> stack_of(const Profile& profile, std::uint32_t frame) {
  std::vector<std::uint32_t> path;
  // Walks up to the root, which is left out, so frame 0 itself gives an empty stack. The reversal
  // below puts the outermost caller first.
  for (; frame != 0; frame = profile.frames[frame].parent) {
    path.push_back(profile.frames[frame].function);
  }
  std::reverse(path.begin(), path.end());
  return path;
}

std::string demangle(const std::string& name) {
  int status = 0;
  // __cxa_demangle allocates its result with malloc, so it must be released with free.
  const std::unique_ptr<char, decltype(&std::free)> text(
      abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status), &std::free);
  // A name that is not a mangled C++ name, such as a C function's, is returned unchanged.
  return status == 0 && text != nullptr ? std::string(text.get()) : name;
}

std::vector<FunctionFuel> function_fuel(const Profile& profile) {
  std::vector<FunctionFuel> functions(profile.functions.size());
  // Each entry carries its own index, because erasing and sorting below break the link between
  // position and function.
  for (std::uint32_t i = 0; i < functions.size(); ++i) functions[i].function = i;
  const std::vector<std::int64_t> totals = subtree_fuel(profile);
  const std::vector<bool> outermost = outermost_frames(profile);
  // Skips the root, whose kNoFunction is not a valid index into `functions`.
  for (std::size_t i = 1; i < profile.frames.size(); ++i) {
    FunctionFuel& function = functions[profile.frames[i].function];
    function.exclusive += profile.frames[i].fuel;
    function.calls += profile.frames[i].calls;
    // For recursion f to f with 5 and 3 fuel, only the outer frame's total of 8 is added; adding
    // the inner 3 as well would count it twice.
    if (outermost[i]) function.inclusive += totals[i];
  }
  // A function inlined everywhere has frames with fuel but no calls.
  std::erase_if(functions, [](const FunctionFuel& function) {
    return function.calls == 0 && function.inclusive == 0;
  });
  std::sort(functions.begin(), functions.end(), [&](const FunctionFuel& a, const FunctionFuel& b) {
    // Highest exclusive fuel first, then highest inclusive, then by name, so that ties come out in
    // a fixed order.
    return std::tie(b.exclusive, b.inclusive, profile.functions[a.function]) <
           std::tie(a.exclusive, a.inclusive, profile.functions[b.function]);
  });
  return functions;
}

std::string folded_stacks(const Profile& profile) {
  std::vector<std::string> names;
  names.reserve(profile.functions.size());
  for (const std::string& name : profile.functions) names.push_back(demangle(name));
  std::vector<std::string> lines;
  for (std::uint32_t i = 1; i < profile.frames.size(); ++i) {
    // Each line carries only the frame's own fuel, so a frame without any adds nothing; its
    // callees have lines of their own.
    if (profile.frames[i].fuel == 0) continue;
    std::string line;
    for (const std::uint32_t function : stack_of(profile, i)) {
      if (!line.empty()) line += ';';
      line += names[function];
    }
    // A stack of main and f with 15 fuel becomes "main;f 15".
    lines.push_back(line + ' ' + std::to_string(profile.frames[i].fuel) + '\n');
  }
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const std::string& line : lines) out += line;
  return out;
}

}  // namespace vemt_host
