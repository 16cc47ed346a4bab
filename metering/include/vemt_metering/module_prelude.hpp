// Force-included (-include) into every translation unit of module code, before anything else.
//
// The C++ standard library declares the common instantiations of its templates (strings,
// streams, ...) extern, to be taken from its shared library. Code taken from there is neither
// metered nor accounted: its allocations would bypass the module's operator new. Turning the
// extern declarations off makes every template the module uses instantiate inside it, where
// the metering pass sees it.
//
// The library's header-inline throws (std::get of a variant, std::optional::value,
// std::expected::value, ...) go through one macro; defined here, they raise the module's fault
// with the exception's text instead of building a library exception on the runtime's heap.
#pragma once

#define VEMT_MODULE_CODE 1

extern "C" [[noreturn]] __attribute__((visibility("hidden"))) void __vemt_library_fault(
    const char* what);

#define _GLIBCXX_THROW_OR_ABORT(exception) (::__vemt_library_fault((exception).what()))

#include <bits/c++config.h>

#undef _GLIBCXX_EXTERN_TEMPLATE
#define _GLIBCXX_EXTERN_TEMPLATE 0
