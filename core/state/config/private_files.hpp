#pragma once
// The data folder is its user's alone. What the program makes there is
// private from the start (the file systems make every file 0600 and every
// folder 0700); what an older build left readable by others is tightened
// once at start.

#include <cstddef>
#include <filesystem>

#include "platform/files.hpp"

namespace halvern::core::paths {

struct Tightened {
    std::size_t files = 0;    // files made 0600
    std::size_t folders = 0;  // folders made 0700, the data folder included
    std::size_t failed = 0;   // entries whose mode could not be changed
};

// Walks `dir` and everything below it (links are neither followed nor
// changed) and takes the group's and others' bits off every file and
// folder that has any. One warning line when anything was found. A missing
// folder is nothing to do.
Tightened make_data_dir_private(const std::filesystem::path& dir, platform::FileSystem& files);

// The same for a folder that holds programs (the updater's, whose backups a
// watchdog runs from): a file keeps its owner's bits and loses the rest.
Tightened make_program_folder_private(const std::filesystem::path& dir, platform::FileSystem& files);

}  // namespace halvern::core::paths
