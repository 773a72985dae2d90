// Until the readers take an open file and list their formats themselves: the
// two calls mpconv makes of them beyond reading by path. Drop this file and
// reader_file_shim.cpp once readers/reader.h declares both.
#pragma once

#include "picture.h"

#include <cstdio>
#include <string>

// Reads a picture from a seekable file positioned at its start.
bool read_image(std::FILE* file, Image& image, std::string& error);
// The formats read_image reads, for messages and help.
std::string readable_formats();
