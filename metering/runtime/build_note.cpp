// The module's build fingerprint: an ELF note that tools read without loading the module.
//
// The descriptor is text, one `key=value` line each: the compiler (its own version string), the
// metering pass, the options that change fuel, the sanitisers, and the standard library the
// templates came from. It is compiled into each module with the module's own options, so the
// compiler and library named are the ones that built its code.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "build_fingerprint.inc"

#define VEMT_STRINGIFY_VALUE(x) #x
#define VEMT_STRINGIFY(x) VEMT_STRINGIFY_VALUE(x)

namespace {

constexpr std::string_view kFingerprint =
    "compiler=" __VERSION__ "\n" VEMT_BUILD_FINGERPRINT_LINES
    "stdlib=libstdc++ " VEMT_STRINGIFY(_GLIBCXX_RELEASE) " " VEMT_STRINGIFY(__GLIBCXX__) "\n";

constexpr char kOwner[] = "vemt";
constexpr std::uint32_t kFingerprintNoteType = 1;

constexpr std::size_t padded(std::size_t size) {
  return (size + 3) / 4 * 4;
}

// The note's layout: three words, then the owner's name and the descriptor, each padded to 4.
struct BuildNote {
  std::uint32_t name_size;
  std::uint32_t descriptor_size;
  std::uint32_t type;
  char name[padded(sizeof kOwner)];
  char descriptor[padded(kFingerprint.size())];

  constexpr BuildNote()
      : name_size(sizeof kOwner),
        descriptor_size(kFingerprint.size()),
        type(kFingerprintNoteType),
        name{},
        descriptor{} {
    for (std::size_t i = 0; i < sizeof kOwner; ++i) name[i] = kOwner[i];
    for (std::size_t i = 0; i < kFingerprint.size(); ++i) descriptor[i] = kFingerprint[i];
  }
};

// A section named .note.* becomes a note section that the loader maps with the module.
[[gnu::section(".note.vemt.build"), gnu::used]] constexpr BuildNote kBuildNote;

}  // namespace
