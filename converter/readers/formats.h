// The readers behind read_image, one file each; registry.cpp picks one by the
// file's first bytes. Each takes a seekable file at its start.
#pragma once

#include "picture.h"
#include "reader.h"

#include <cstdio>
#include <string>

bool read_png(std::FILE* file, Image& image, std::string& error, const ReadLimits& limits);
bool read_jpeg(std::FILE* file, Image& image, std::string& error, const ReadLimits& limits);
bool read_gif(std::FILE* file, Image& image, std::string& error, const ReadLimits& limits);
bool read_webp(std::FILE* file, Image& image, std::string& error, const ReadLimits& limits);
bool read_tiff(std::FILE* file, Image& image, std::string& error, const ReadLimits& limits);
bool read_pnm(std::FILE* file, Image& image, std::string& error, const ReadLimits& limits);
