// The host library over the module the tests built, loaded by path once for
// the test program, as a front end loads it.
#pragma once

#include "macpaint_host.h"
#include "module.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

inline const hostlib::Library& library() {
    static std::unique_ptr<hostlib::Library> loaded = [] {
        std::string error;
        auto l = hostlib::Library::load(std::filesystem::path(program_directory()) / hostlib::module_file_name(),
                                        error);
        if (!l) ADD_FAILURE() << error;
        return l;
    }();
    return *loaded;
}
