// mpconv's readers as modules of their own, one a format, each linking its
// library: a module is loaded the first time a file of its format is read, so
// a run that reads none (a decode, info) maps no image library at all.
#pragma once

#include "picture.h"
#include "reader.h"

#include <cstdio>
#include <filesystem>
#include <string>

// The folder of the modules: `readers` beside mpconv in the build tree, or in
// mpconv's private folder once installed. Set before the first read.
void set_reader_folder(const std::filesystem::path& folder);

// Reads `file` with the reader in module mpconv-reader-<module>.so, loading it
// first if no read has; `name` names the reader in messages. A module that
// cannot be loaded fails the read with "cannot load the PNG reader: " and the
// loader's words, and is tried again by the next read.
bool read_with_module(const char* module, const char* name, std::FILE* file, Image& image, std::string& error,
                      const ReadLimits& limits);

// Whether the last failed read on this thread failed because a module could
// not be loaded for want of a file descriptor, which another job may hold; the
// answer is given once.
bool reader_wanted_a_descriptor();
