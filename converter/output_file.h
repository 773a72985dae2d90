// Where mpconv's outputs go, and putting them there without losing anything:
// file identity (so that no output replaces an input or another output),
// links followed to the file they name, and replacement by a complete
// temporary file renamed over the target.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// What a name refers to, whatever its spelling: the device and inode of an
// existing file, or, for a name not yet taken, the folder's device and inode
// and the name in it.
struct FileKey {
    uint64_t device = 0;
    uint64_t inode = 0;
    std::string name;  // empty for an existing file
    bool operator==(const FileKey&) const = default;
    bool operator<(const FileKey& o) const {
        if (device != o.device) return device < o.device;
        if (inode != o.inode) return inode < o.inode;
        return name < o.name;
    }
};

// The identity of an existing file, links followed; none when it cannot be told.
std::optional<FileKey> existing_key(const std::filesystem::path& path);
// The identity of standard input when it is a regular file.
std::optional<FileKey> standard_input_key();

// An output as it will be written: the path the bytes go to (a symbolic link
// replaced by the file it names, at any depth), whether something is there
// already, and its identity.
struct Target {
    std::filesystem::path path;
    bool exists = false;
    std::optional<FileKey> key;
};
Target resolve_target(const std::filesystem::path& output);

enum class Written { done, exists, failed };

// Writes `bytes` to `target` so that whatever was there is either left as it
// was or replaced whole: a temporary file beside it, flushed to disk and
// renamed over it, then the folder flushed. A replaced file keeps its
// permission bits, owner and group (as far as the process may set them). With
// `no_clobber` an existing file is never replaced: the result is then
// Written::exists.
Written write_file_safely(const Target& target, const std::vector<uint8_t>& bytes, bool no_clobber,
                          std::string& error);

// From now on SIGINT, SIGTERM and SIGHUP remove the temporary files being
// written before the program ends.
void remove_temporaries_on_interrupt();

// Writes all of `bytes` to standard output.
bool write_standard_output(const std::vector<uint8_t>& bytes, std::string& error);

// Reads up to `limit` bytes of standard input, then, with `count_rest`, reads
// on to its end so that `total` counts every byte.
bool read_standard_input(std::vector<uint8_t>& bytes, size_t limit, bool count_rest, uint64_t& total,
                         std::string& error);

// Copies all of standard input into `to` and puts `to` back at its start.
bool copy_standard_input(std::FILE* to, std::string& error);
