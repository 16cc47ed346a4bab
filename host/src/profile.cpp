// Reading a profile twin's records in place, and the profile's record form.
#include "vemt_host/profile.hpp"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <map>
#include <numeric>
#include <tuple>
#include <utility>

#include "vemt/profile.hpp"

namespace vemt_host {
namespace {

constexpr const char* kProfileSymbol = "__vemt_profile";
constexpr std::string_view kRecordHeader = "vemt-profile 1\n";

const VemtProfileState* profile_state(const Module& module) noexcept {
  // A module without the export yields null here, which the callers take to mean that it is not a
  // profile twin.
  auto* profile = reinterpret_cast<VemtProfileFn>(module.extra_export(kProfileSymbol));
  return profile != nullptr ? profile() : nullptr;
}

// The fields of one tab-separated line; the last field keeps any tabs.
std::vector<std::string_view> split_fields(std::string_view line, std::size_t count) {
  std::vector<std::string_view> fields;
  // Stops one field short of `count`, so the remainder goes in whole: "a\tb\tc" with a count of 2
  // gives "a" and "b\tc". Too few tabs give fewer fields, which callers detect by checking the
  // size.
  while (fields.size() + 1 < count) {
    const std::size_t tab = line.find('\t');
    if (tab == std::string_view::npos) break;
    fields.push_back(line.substr(0, tab));
    line.remove_prefix(tab + 1);
  }
  fields.push_back(line);
  return fields;
}

template <class T>
bool parse_number(std::string_view text, T& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be the number: "12x", an empty field and a value too large for T are all
  // refused.
  return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

// Calls `visit(line)` for every line of `text`; stops at the first false.
template <class Visit>
bool for_each_line(std::string_view text, Visit visit) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    // A last line without a line feed is still visited, while a final line feed does not produce
    // an extra empty line.
    if (end == std::string_view::npos) return visit(text);
    if (!visit(text.substr(0, end))) return false;
    text.remove_prefix(end + 1);
  }
  return true;
}

struct SlotInfo {
  // Fuel for one execution of the block; add_counts multiplies it by the block's count.
  std::uint64_t cost = 0;
  std::size_t line = 0;                // index into the profile's lines
  std::vector<std::uint32_t> inlined;  // the functions inlined there, outermost first
};

struct FunctionInfo {
  std::uint32_t function = 0;  // index into the profile's functions
  std::vector<SlotInfo> slots;
};

// What a unit's description says, with the unit's functions numbered as the profile's.
using UnitInfo = std::vector<FunctionInfo>;

// Gathers one profile from all units and threads of a twin. Every read_unit call must come before
// the first add_thread, which looks up the descriptions, and finish comes last because it moves
// the profile out. The maps give each function name, source line and call path a single index, so
// the same item met in several units or threads is summed in one place.
class ProfileBuilder {
 public:
  vemt::Result<UnitInfo> read_unit(const VemtProfileUnit& unit);
  // Fails when a context does not match its function's description.
  bool add_thread(const VemtProfileThread& thread,
                  const std::map<const VemtProfileUnit*, UnitInfo>& units);
  Profile finish(bool exhausted);

 private:
  bool read_block(std::string_view line, FunctionInfo& function);
  void add_counts(const VemtProfileNode& node, const FunctionInfo& function, std::uint32_t frame);
  std::uint32_t function_index(std::string_view name);
  std::size_t line_index(std::string_view file, std::uint32_t line);
  std::uint32_t frame_index(std::uint32_t parent, std::uint32_t function);

  // Frame 0 is the root, present from the start. It stands for no function, and the outermost
  // contexts of every thread hang under it.
  Profile profile_{.functions = {}, .frames = {ProfileFrame{}}, .lines = {}, .exhausted = false};
  std::map<std::string, std::uint32_t, std::less<>> functions_;
  std::map<std::pair<std::string, std::uint32_t>, std::size_t, std::less<>> lines_;
  // Keyed by parent frame and function. As the parent is itself unique for its path, the pair
  // identifies a whole call path.
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t> frames_;
};

std::uint32_t ProfileBuilder::function_index(std::string_view name) {
  // The transparent comparator std::less<> lets a string_view be looked up without building a
  // string first.
  const auto found = functions_.find(name);
  if (found != functions_.end()) return found->second;
  const auto index = static_cast<std::uint32_t>(profile_.functions.size());
  profile_.functions.emplace_back(name);
  functions_.emplace(std::string(name), index);
  return index;
}

std::size_t ProfileBuilder::line_index(std::string_view file, std::uint32_t line) {
  auto key = std::make_pair(std::string(file), line);
  const auto found = lines_.find(key);
  if (found != lines_.end()) return found->second;
  // Fuel starts at 0 and is added by add_counts. The returned index holds only until finish
  // removes and sorts lines.
  profile_.lines.push_back({std::string(file), line, 0});
  lines_.emplace(std::move(key), profile_.lines.size() - 1);
  return profile_.lines.size() - 1;
}

std::uint32_t ProfileBuilder::frame_index(std::uint32_t parent, std::uint32_t function) {
  // The 0 is a placeholder, replaced below when the path is new.
  const auto [found, added] = frames_.try_emplace({parent, function}, 0);
  if (added) {
    found->second = static_cast<std::uint32_t>(profile_.frames.size());
    // New frames go at the end, so a parent's index is always lower than its child's.
    // parse_profile_record checks this order and subtree_fuel depends on it.
    profile_.frames.push_back({function, parent, 0, 0});
  }
  return found->second;
}

// "block SLOT COST LINE N INLINED... FILE", the slots of a function in order.
bool ProfileBuilder::read_block(std::string_view line, FunctionInfo& function) {
  const std::vector<std::string_view> fields = split_fields(line, 6);
  SlotInfo slot;
  std::uint64_t number = 0;
  std::uint32_t source_line = 0;
  std::size_t inlined = 0;
  // The slot number must equal the number of slots read so far, because add_counts pairs counts
  // with slots by position. A gap, a repeat or a changed order makes the description malformed.
  if (fields.size() != 6 || fields[0] != "block" || !parse_number(fields[1], number) ||
      number != function.slots.size() || !parse_number(fields[2], slot.cost) ||
      !parse_number(fields[3], source_line) || !parse_number(fields[4], inlined)) {
    return false;
  }
  // The sixth field still holds the inlined names and the file. With N = 2 and "f\tg\ta.c",
  // splitting into 3 gives f and g as the inlined functions and a.c as the file; a file name may
  // itself contain tabs.
  const std::vector<std::string_view> rest = split_fields(fields[5], inlined + 1);
  if (rest.size() != inlined + 1) return false;
  for (std::size_t i = 0; i < inlined; ++i) slot.inlined.push_back(function_index(rest[i]));
  // Paths into the system's headers come with the compiler's "bin/../lib" detours.
  slot.line =
      line_index(std::filesystem::path(rest.back()).lexically_normal().string(), source_line);
  function.slots.push_back(std::move(slot));
  return true;
}

vemt::Result<UnitInfo> ProfileBuilder::read_unit(const VemtProfileUnit& unit) {
  UnitInfo info;
  const bool read = for_each_line(std::string_view(unit.description, unit.description_size),
                                  [&](std::string_view line) {
                                    if (line.starts_with("function\t")) {
                                      // The prefix "function\t" is 9 characters long. The position
                                      // in `info` is the number that a node's `function` field
                                      // refers to, so an entry is added even when the name is
                                      // already known.
                                      info.push_back({function_index(line.substr(9)), {}});
                                      return true;
                                    }
                                    // A block belongs to the latest function line, so a block
                                    // before any function is refused.
                                    return !info.empty() && read_block(line, info.back());
                                  });
  if (!read) return vemt::Error::fixed("the twin's profile description is malformed");
  return info;
}

// A context's fuel goes to its frame, or, for code inlined into its function, to the frames of
// the inlined functions above it; and to the blocks' lines.
void ProfileBuilder::add_counts(const VemtProfileNode& node, const FunctionInfo& function,
                                std::uint32_t frame) {
  const std::uint64_t* counts = vemt_profile_counts(&node);
  for (std::size_t i = 0; i < function.slots.size(); ++i) {
    // Skipping blocks that never ran also avoids creating frames for functions inlined there.
    if (counts[i] == 0) continue;
    const SlotInfo& slot = function.slots[i];
    // A block that ran 5 times at a cost of 3 accounts for 15 fuel.
    const auto fuel = static_cast<std::int64_t>(counts[i] * slot.cost);
    std::uint32_t target = frame;
    // With g and then h inlined into f, the path becomes f, g, h, and all of the block's fuel goes
    // to h's frame. Frames reached this way get fuel but no calls, since no call took place.
    for (const std::uint32_t inlined : slot.inlined) target = frame_index(target, inlined);
    // Frame and line receive the same amount, so frame_fuel and line_fuel agree for a profile
    // built here; profile_disagreement compares both with the fuel of the call.
    profile_.frames[target].fuel += fuel;
    profile_.lines[slot.line].fuel += fuel;
  }
}

// Merges the thread's contexts into the frames by path, depth first without recursion (call
// stacks can be deep).
bool ProfileBuilder::add_thread(const VemtProfileThread& thread,
                                const std::map<const VemtProfileUnit*, UnitInfo>& units) {
  std::vector<std::pair<const VemtProfileNode*, std::uint32_t>> pending;
  // The thread's root node is not counted itself; its children start directly under frame 0.
  for (const VemtProfileNode* child = thread.root.first_child; child != nullptr;
       child = child->next_sibling) {
    pending.emplace_back(child, 0);
  }
  while (!pending.empty()) {
    const auto [node, parent] = pending.back();
    pending.pop_back();
    const auto unit = units.find(node->unit);
    // An unknown unit or a function number past the unit's description would make the lookup below
    // invalid, so the whole profile is refused.
    if (unit == units.end() || node->function >= unit->second.size()) return false;
    const FunctionInfo& function = unit->second[node->function];
    // add_counts reads one count per described slot, so a node with a different number of slots
    // cannot be matched to its blocks.
    if (node->slot_count != function.slots.size()) return false;
    const std::uint32_t frame = frame_index(parent, function.function);
    // Added rather than assigned, because another thread may already have reached the same path.
    profile_.frames[frame].calls += node->calls;
    add_counts(*node, function, frame);
    for (const VemtProfileNode* child = node->first_child; child != nullptr;
         child = child->next_sibling) {
      pending.emplace_back(child, frame);
    }
  }
  return true;
}

Profile ProfileBuilder::finish(bool exhausted) {
  profile_.exhausted = exhausted;
  // Lines known only from the descriptions, whose blocks never ran, are left out. This shifts the
  // indices held in SlotInfo::line, so it must wait until all threads are added.
  std::erase_if(profile_.lines, [](const ProfileLine& line) { return line.fuel == 0; });
  std::stable_sort(profile_.lines.begin(), profile_.lines.end(),
                   [](const ProfileLine& a, const ProfileLine& b) {
                     // Swapping a and b for the fuel alone sorts it from high to low, while file
                     // and line, which break ties, go from low to high.
                     return std::tie(b.fuel, a.file, a.line) < std::tie(a.fuel, b.file, b.line);
                   });
  return std::move(profile_);
}

}  // namespace

std::int64_t Profile::frame_fuel() const noexcept {
  return std::accumulate(
      frames.begin(), frames.end(), std::int64_t{0},
      [](std::int64_t sum, const ProfileFrame& frame) { return sum + frame.fuel; });
}

std::int64_t Profile::line_fuel() const noexcept {
  return std::accumulate(lines.begin(), lines.end(), std::int64_t{0},
                         [](std::int64_t sum, const ProfileLine& line) { return sum + line.fuel; });
}

bool is_profile_twin(const Module& module) noexcept {
  return module.extra_export(kProfileSymbol) != nullptr;
}

void reset_profile(const Module& module) noexcept {
  // Does nothing for a module that is not a profile twin.
  if (const VemtProfileState* state = profile_state(module)) state->reset();
}

vemt::Result<Profile> read_profile(const Module& module) {
  const VemtProfileState* state = profile_state(module);
  if (state == nullptr) {
    return vemt::Error::formatted("'" + module.path() + "' is not a profile twin");
  }
  // Checked before the units and threads are touched, since their layout is only known for the
  // version this host was built with.
  if (state->version != kVemtProfileVersion) {
    return vemt::Error::formatted("'" + module.path() + "' keeps a profile of version " +
                                  std::to_string(state->version) + ", this host reads version " +
                                  std::to_string(kVemtProfileVersion));
  }
  ProfileBuilder builder;
  std::map<const VemtProfileUnit*, UnitInfo> units;
  for (const VemtProfileUnit* const* unit = state->units_begin; unit != state->units_end; ++unit) {
    // Descriptions are read first because add_thread needs them to turn a node's unit and function
    // number into profile indices.
    vemt::Result<UnitInfo> info = builder.read_unit(**unit);
    if (!info) return std::move(info).error();
    // Nodes refer to their unit by address, so the address is the key.
    units.emplace(*unit, std::move(info).value());
  }
  // The acquire load keeps the reads of the list's entries from moving ahead of the read of its
  // head.
  for (const VemtProfileThread* thread = __atomic_load_n(&state->threads, __ATOMIC_ACQUIRE);
       thread != nullptr; thread = thread->next) {
    if (!builder.add_thread(*thread, units)) {
      return vemt::Error::fixed("the twin's profile does not match its description");
    }
  }
  return builder.finish(__atomic_load_n(&state->exhausted, __ATOMIC_RELAXED) != 0);
}

// One line per item, fields separated by tabs, the free text (name, file) last:
//   function NAME | frame FUNCTION PARENT FUEL CALLS | line FUEL LINE FILE | exhausted
std::string profile_record(const Profile& profile) {
  std::string out(kRecordHeader);
  // Functions come before frames because the parser checks each frame's function number against
  // the names read so far. The numbers are positions in this list, so its order matters too.
  for (const std::string& name : profile.functions) out += "function\t" + name + '\n';
  for (const ProfileFrame& frame : profile.frames) {
    out += "frame\t" + std::to_string(frame.function) + '\t' + std::to_string(frame.parent) + '\t' +
           std::to_string(frame.fuel) + '\t' + std::to_string(frame.calls) + '\n';
  }
  for (const ProfileLine& line : profile.lines) {
    out += "line\t" + std::to_string(line.fuel) + '\t' + std::to_string(line.line) + '\t' +
           line.file + '\n';
  }
  // Written only when set; a record without this line parses with the flag at its default.
  if (profile.exhausted) out += "exhausted\n";
  return out;
}

vemt::Result<Profile> parse_profile_record(std::string_view record) {
  const auto malformed = [] { return vemt::Error::fixed("the profile record is malformed"); };
  if (!record.starts_with(kRecordHeader)) return malformed();
  record.remove_prefix(kRecordHeader.size());
  Profile profile;
  const bool read = for_each_line(record, [&](std::string_view line) {
    if (line.starts_with("function\t")) {
      // Names are taken as they stand, duplicates included, because dropping one would shift the
      // numbers that frames use.
      profile.functions.emplace_back(line.substr(9));
      return true;
    }
    if (line == "exhausted") {
      profile.exhausted = true;
      return true;
    }
    if (line.starts_with("frame\t")) {
      const std::vector<std::string_view> fields = split_fields(line, 5);
      ProfileFrame frame;
      const bool ok = fields.size() == 5 && parse_number(fields[1], frame.function) &&
                      parse_number(fields[2], frame.parent) &&
                      parse_number(fields[3], frame.fuel) && parse_number(fields[4], frame.calls);
      // A frame's parent comes before it, and names a function that was listed.
      const bool root = profile.frames.empty();
      // The first frame must be the root, with kNoFunction and parent 0. After that, the frame at
      // index 2 may have parent 0 or 1 but not 2, which rules out cycles and lets later passes
      // index without checks.
      if (!ok || (root ? frame.function != kNoFunction || frame.parent != 0
                       : frame.parent >= profile.frames.size() ||
                             frame.function >= profile.functions.size())) {
        return false;
      }
      profile.frames.push_back(frame);
      return true;
    }
    // Whatever is left must be a "line" record. Splitting into 4 keeps tabs in the file name.
    const std::vector<std::string_view> fields = split_fields(line, 4);
    ProfileLine source;
    if (fields.size() != 4 || fields[0] != "line" || !parse_number(fields[1], source.fuel) ||
        !parse_number(fields[2], source.line)) {
      return false;
    }
    source.file = std::string(fields[3]);
    profile.lines.push_back(std::move(source));
    return true;
  });
  // A record without even the root frame is malformed, so a parsed profile has a frame 0.
  if (!read || profile.frames.empty()) return malformed();
  return profile;
}

}  // namespace vemt_host
