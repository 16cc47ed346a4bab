// Loads a module into the test program. One that does not load fails the test and ends the
// program: none of its cases can run without it.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <utility>

#include "vemt/error.hpp"
#include "vemt_host/module.hpp"

namespace vemt_test {

inline vemt_host::Module load_module(const char* path) {
  vemt::Result<vemt_host::Module> module = vemt_host::Module::load(path);
  if (!module.ok()) {
    ADD_FAILURE() << module.error().message();
    std::abort();
  }
  return std::move(module).value();
}

}  // namespace vemt_test
