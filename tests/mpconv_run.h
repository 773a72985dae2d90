// Running the built mpconv from a test: inside a temporary folder, with its
// standard input from a file and its two outputs captured.
#pragma once

#include "files.h"

#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

struct Ran {
    int status;
    std::string out, err;
};

inline std::string text_of(const std::filesystem::path& p) {
    auto b = read_file(p);
    return std::string(b.begin(), b.end());
}

// Runs mpconv inside `dir`, so that relative names are the folder's, with
// standard input from `input` (else nothing). What it prints lands in .stdout
// and .stderr in the folder.
inline Ran mpconv(const std::string& arguments, const TempDir& dir, const std::filesystem::path& input = "/dev/null") {
    std::filesystem::path out = dir.file(".stdout"), err = dir.file(".stderr");
    std::string command = "cd " + quoted(dir.path) + " && '" + MPCONV_PATH + "' " + arguments + " < " + quoted(input) +
                          " > " + quoted(out) + " 2> " + quoted(err);
    int raw = std::system(command.c_str());
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, text_of(out), text_of(err)};
}

// The files under a folder, as relative names, but for the captured output.
inline std::vector<std::string> listing(const TempDir& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path)) {
        std::string n = std::filesystem::relative(e.path(), dir.path).string();
        if (n != ".stdout" && n != ".stderr") names.push_back(n);
    }
    std::sort(names.begin(), names.end());
    return names;
}
