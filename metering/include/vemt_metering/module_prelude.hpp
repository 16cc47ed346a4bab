// Force-included (-include) into every translation unit of module code, before anything else.
//
// The C++ standard library declares the common instantiations of its templates (strings,
// streams, ...) extern, to be taken from its shared library. Code taken from there is neither
// metered nor accounted: its allocations would bypass the module's operator new. Turning the
// extern declarations off makes every template the module uses instantiate inside it, where
// the metering pass sees it.
#pragma once

#include <bits/c++config.h>

#undef _GLIBCXX_EXTERN_TEMPLATE
#define _GLIBCXX_EXTERN_TEMPLATE 0
