// Texts a module hands over (error messages, above all) as they may be shown on a terminal.
#pragma once

#include <string>
#include <string_view>

namespace vemt_host {

// `bytes` with every byte that a terminal could take for a command written as `\xNN`: the
// bytes of control characters (C0 including line feed and tab, DEL, and the two-byte C1
// controls) and every byte outside a well-formed UTF-8 sequence. A backslash becomes `\\`, so
// the text reads back unambiguously. Printable ASCII and well-formed UTF-8 stay as they are.
std::string printable_text(std::string_view bytes);

}  // namespace vemt_host
