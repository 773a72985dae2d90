// What the system's errors mean to a person, in words (the module's failures
// are worded once, in mac_format.h).
#pragma once

#include <string>

// The system's error number `error` in words; running out of file descriptors
// or memory is said plainly.
std::string system_words(int error);
