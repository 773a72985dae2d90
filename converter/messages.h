// What the module's results and the system's errors mean to a person, in words.
#pragma once

#include "filter_host.h"

#include <string>

std::string in_words(FilterResult result);

// The system's error number `error` in words; running out of file descriptors
// or memory is said plainly.
std::string system_words(int error);
