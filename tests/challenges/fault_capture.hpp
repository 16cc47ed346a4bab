// Runs code that is expected to fault and yields the fault's message.
#pragma once

#include <string>

#include "vemt/fault.hpp"

namespace vemt_test {

// The message of the fault that `code` raises, or "<no fault>" when it returns normally.
template <class Code>
std::string fault_message(Code&& code) {
  try {
    code();
  } catch (const vemt::Fault& fault) {
    return fault.message();
  }
  return "<no fault>";
}

}  // namespace vemt_test
