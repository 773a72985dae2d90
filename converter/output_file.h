// Where mpconv's outputs go, and putting them there without losing anything:
// file identity (so that no output replaces an input or another output),
// links followed to the file they name, and replacement by a complete
// temporary file renamed over the target.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Why something failed: a sentence for the user, and the system's error
// number behind it (0 when there is none).
struct Failure {
    std::string words;
    int system_error = 0;
};

// Whether a failure came from the process or the system running out of file
// descriptors, which another job letting go of its own may cure.
bool short_of_descriptors(const Failure& failure);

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
// already, and its identity. An existing output that is neither a regular file
// nor a folder (a terminal, /dev/null, a pipe, /dev/stdout) is `direct`: its
// bytes are written into it as named, since it cannot be replaced.
struct Target {
    std::filesystem::path path;
    bool exists = false;
    bool direct = false;
    std::optional<FileKey> key;
};
// Folders already looked at while resolving many targets, by name: a batch
// into one folder then looks at it once.
using FolderKeys = std::map<std::string, std::optional<FileKey>>;
Target resolve_target(const std::filesystem::path& output, FolderKeys* folders = nullptr);

// What becomes of a file already at the target: replaced, or kept.
enum class Existing { replace, keep };
enum class Written { done, exists, failed };

// Writes `bytes` to `target` through a temporary file beside it, so that no
// name ever holds part of a picture. What a power cut may take:
// - a file that is replaced is either left as it was or replaced whole: the
//   temporary file is flushed to disk before it is renamed over the old one;
// - a new name has nothing to lose, so nothing waits for the disk while the
//   run goes on: an unnamed file (O_TMPFILE), or where the file system has
//   none a temporary file, takes the name by linkat() or link(), which never
//   replace a file that appeared meanwhile; flush_outputs() flushes it and
//   its folder once, at the end.
// A replaced file keeps its permission bits, owner and group (as far as the
// process may set them). With Existing::keep an existing file is never
// replaced, even one that appears while the new one is written: the result is
// then Written::exists. A direct target is written into as it is.
Written write_file_safely(const Target& target, const std::vector<uint8_t>& bytes, Existing existing,
                          Failure& failure);

// Creates `folder` and the folders above it that are missing; the folders that
// gained a name are flushed by flush_outputs().
bool make_folders(const std::filesystem::path& folder, Failure& failure);

// An output, or a folder, that could not be made durable, and why.
struct Unflushable {
    std::filesystem::path path;
    Failure failure;
};

// Flushes to disk every new output written so far, on up to `jobs` threads,
// then once each folder where an output took a name; what could not be
// flushed is returned, by path.
std::vector<Unflushable> flush_outputs(unsigned jobs);

// Whether a new name is written as an unnamed file (O_TMPFILE) where the file
// system has them, rather than as a named temporary file; tests turn it off to
// try the other way, which other file systems take.
void set_unnamed_files(bool on);

// How a descriptor's file is flushed to disk: fsync, unless a test counts the calls.
using SyncCall = int (*)(int fd);
void set_sync_call(SyncCall call);  // null: fsync again

// From now on SIGINT, SIGTERM and SIGHUP remove the temporary files being
// written before the program ends as the signal ends it. Until the first
// temporary file is made a signal ends the program at once, and no thread
// waits for one.
void remove_temporaries_on_interrupt();

// Puts /dev/null on each of descriptors 0, 1 and 2 that is closed, so that no
// file opened later takes its number and receives what was meant for the
// stream. It is opened the other way round (write-only for standard input,
// read-only for the outputs), so using the stream still fails as it would have.
// Called before anything else is opened.
void hold_standard_descriptors();

// Writes all of `bytes` to standard output.
bool write_standard_output(const std::vector<uint8_t>& bytes, Failure& failure);

// How much of standard input was read: all of it, or `limit` bytes of a
// stream that goes on past them.
enum class Got { whole, longer, failed };

// Reads standard input into `bytes` when it holds at most `limit` bytes; a
// longer stream is read no further than one byte past the limit.
Got read_standard_input(std::vector<uint8_t>& bytes, size_t limit, Failure& failure);

// Reads the first `size` bytes of standard input into `head` (fewer when it
// ends sooner: `got` says how many).
bool read_standard_head(uint8_t* head, size_t size, size_t& got, Failure& failure);

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using UniqueFile = std::unique_ptr<std::FILE, FileCloser>;

// Copies `head` and then the rest of standard input into a temporary file in
// $TMPDIR (else /tmp), removed from its folder as soon as it is made, and
// hands it back at its start in `spool`. At most `limit` bytes are copied in
// all: a longer stream is Got::longer, and `spool` stays empty.
Got spool_standard_input(const uint8_t* head, size_t head_size, uint64_t limit, UniqueFile& spool,
                         Failure& failure);
