// What the module's results mean to a person, in words.
#pragma once

#include "filter_host.h"

#include <string>

std::string in_words(FilterResult result);
