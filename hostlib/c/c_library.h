// Where the C face finds the host library: the module beside
// libmacpaint-host.so (beside.cpp), or a module linked into a fuzzer.
#pragma once

#include "macpaint_host.h"

#include <string>

namespace hostlib_c {

// The library, loaded once for the process; null, with why in `error`, when
// the module cannot be loaded.
const hostlib::Library* library(std::string& error);

}  // namespace hostlib_c
