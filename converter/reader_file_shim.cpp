/*
 * Serves callers that hold an open stream through the reader that takes a path, by way of a
 * short-lived copy on disk.
 */
#include "reader_file_shim.h"

#include "readers/reader.h"

#include <cstdlib>
#include <unistd.h>
#include <vector>

// Copies the file to a temporary path and reads that.
bool read_image(std::FILE* file, Image& image, std::string& error) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/mpconv-input-XXXXXX";
    // mkstemp writes the chosen name over the X's, so it needs a writable, terminated buffer.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    int fd = mkstemp(name.data());
    if (fd < 0) {
        error = "cannot make a temporary file";
        return false;
    }
    bool ok = true;
    char buffer[65536];
    for (size_t n; ok && (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;)
        ok = ::write(fd, buffer, n) == static_cast<ssize_t>(n);
    // close stands first so that it runs even after a failed write; ferror tells a read error from
    // the end, since fread returns 0 for both.
    ok = ::close(fd) == 0 && ok && !std::ferror(file);
    bool read = ok && read_image(std::filesystem::path(name.data()), image, error);
    if (!ok) error = "cannot copy standard input";
    ::unlink(name.data());
    return read;
}

std::string readable_formats() { return "PNG, PBM/PGM/PPM"; }
