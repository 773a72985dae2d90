// mpconv: MacPaint pictures to and from PNG and PBM, through the MacPaint filter
// module, as an imaging host would use it.
#include "host.h"
#include "messages.h"
#include "module.h"
#include "readers/reader.h"
#include "writers.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

const char kUsage[] =
    "usage: mpconv [--module PATH] COMMAND ...\n"
    "\n"
    "  mpconv info FILE...\n"
    "      Tells for each file whether it is a MacPaint picture and what it holds.\n"
    "  mpconv decode IN.mac... [-o OUT.png|OUT.pbm | -d DIR] [-f png|pbm]\n"
    "      Decodes MacPaint pictures to PNG or PBM (by the output's extension;\n"
    "      -f picks the format for -d and for outputs written beside the input).\n"
    "  mpconv encode IN... [-o OUT.mac | -d DIR] [--dither atkinson|floyd-steinberg|none]\n"
    "      Encodes PNG, PBM, PGM or PPM pictures of any size as MacPaint. Larger\n"
    "      pictures are scaled down to fit 576 x 720, smaller ones centred on a white\n"
    "      page; grey and colour become black and white by dithering (Atkinson by\n"
    "      default; 'none' is a threshold at middle grey).\n"
    "\n"
    "Without -o or -d each output is written beside its input. An existing output\n"
    "is replaced only once the new file is complete.\n"
    "\n"
    "  --module PATH   the MacPaint filter module (default: the one beside mpconv)\n"
    "  -h, --help      this text\n"
    "  --version       the version\n"
    "\n"
    "Exit status: 0 when every file converted, 1 when any failed, 2 for a usage error.\n";

std::string display(const fs::path& p) { return p.string(); }

void say(const fs::path& file, const std::string& message) {
    std::fprintf(stderr, "mpconv: %s: %s\n", display(file).c_str(), message.c_str());
}

int usage_error(const std::string& message) {
    std::fprintf(stderr, "mpconv: %s\n%s", message.c_str(), kUsage);
    return kExitUsage;
}

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Writes `bytes` to `target` so that the target is either left as it was or
// holds all of them: a temporary file beside it, renamed over it at the end.
bool write_replacing(const fs::path& target, const std::vector<uint8_t>& bytes, std::string& error) {
    fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
#if defined(_WIN32)
    fs::path temporary = folder / ("." + target.filename().string() + ".mpconv-tmp");
    FILE* f = _wfopen(temporary.wstring().c_str(), L"wb");
    if (!f) {
        error = "cannot create a file in " + display(folder);
        return false;
    }
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    ok = std::fclose(f) == 0 && ok;
    std::error_code ec;
    if (ok) fs::rename(temporary, target, ec);
    if (!ok || ec) {
        fs::remove(temporary, ec);
        error = "cannot write " + display(target);
        return false;
    }
    return true;
#else
    std::string pattern = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    int fd = mkstemp(name.data());
    if (fd < 0) {
        error = "cannot create a file in " + display(folder) + ": " + std::strerror(errno);
        return false;
    }
    // A new output gets the usual permissions, not mkstemp's private ones.
    mode_t mask = umask(0);
    umask(mask);
    bool ok = fchmod(fd, 0666 & ~mask) == 0;
    size_t done = 0;
    while (ok && done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ok = false;
        else done += static_cast<size_t>(n);
    }
    int saved = errno;
    ok = ok && fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    if (ok && std::rename(name.data(), target.c_str()) != 0) ok = false;
    if (!ok) {
        if (!saved) saved = errno;
        ::unlink(name.data());
        error = "cannot write " + display(target) + (saved ? std::string(": ") + std::strerror(saved) : "");
        return false;
    }
    return true;
#endif
}

struct Options {
    fs::path module;
    fs::path output;      // -o
    fs::path directory;   // -d
    std::string format;   // -f
    Dither dither = Dither::atkinson;
    std::vector<fs::path> inputs;
};

// The output for one input: -o as given, else in -d or beside the input, with
// the input's name and the extension.
fs::path output_for(const Options& o, const fs::path& input, const std::string& extension) {
    if (!o.output.empty()) return o.output;
    fs::path name = input.filename();
    name.replace_extension(extension);
    return o.directory.empty() ? input.parent_path() / name : o.directory / name;
}

// An input must be a file; says why not when it is not.
bool readable_input(const fs::path& input) {
    std::error_code ec;
    if (fs::is_regular_file(input, ec)) return true;
    say(input, fs::exists(input, ec) ? "not a regular file" : "no such file");
    return false;
}

// ---- Commands ---------------------------------------------------------------------

int command_info(const FilterModule& module, const Options& o) {
    int status = kExitOk;
    for (const fs::path& input : o.inputs) {
        if (!readable_input(input)) {
            status = kExitFailed;
            continue;
        }
        Probed p = probe_file(module, input);
        if (!p.opened) {
            say(input, "cannot open the file");
            status = kExitFailed;
            continue;
        }
        if (p.result != FLT_SUCCESS) {
            // The probe turns a file away with one of two codes.
            say(input, p.result == FLT_READ_FAILED
                           ? "not a MacPaint file (too short, or its picture data does not look like MacPaint's)"
                           : p.result == FLT_NOT_MACPAINT ? "not a MacPaint file (its header is not MacPaint's)"
                                                          : in_words(p.result));
            status = kExitFailed;
            continue;
        }
        std::string compression;
        for (char16_t c : p.info.compression) {
            if (!c) break;
            compression += c < 0x80 ? static_cast<char>(c) : '?';
        }
        uint64_t image_size;
        std::memcpy(&image_size, reinterpret_cast<const uint8_t*>(&p.info) + offsetof(FileInfoRecord, image_size),
                    sizeof image_size);
        std::printf("%s: MacPaint, %d x %d, %d bit per pixel, %s compression, %llu bytes decoded\n",
                    display(input).c_str(), p.info.width, p.info.height, p.info.bits_per_pixel,
                    compression.c_str(), static_cast<unsigned long long>(image_size));
    }
    return status;
}

int command_decode(const FilterModule& module, const Options& o) {
    int status = kExitOk;
    for (const fs::path& input : o.inputs) {
        std::string format = o.format;
        fs::path out = output_for(o, input, "." + (format.empty() ? std::string("png") : format));
        std::string ext = lower(out.extension().string());
        if (!o.output.empty()) format = ext == ".pbm" ? "pbm" : "png";
        if (!readable_input(input)) {
            status = kExitFailed;
            continue;
        }
        Decoded d = decode_file(module, input);
        if (d.result != FLT_SUCCESS) {
            std::string why = in_words(d.result);
            std::error_code ec;
            if (d.result == FLT_READ_FAILED && d.rows == 0 && fs::file_size(input, ec) < 640)
                why = "the file is too short to be a MacPaint picture";
            else if (d.result == FLT_READ_FAILED || d.result == FLT_CORRUPT_ROW)
                why += "; decoding stopped at row " + std::to_string(d.rows) + " of 720";
            say(input, why);
            status = kExitFailed;
            continue;
        }
        std::vector<uint8_t> bytes;
        std::string error;
        if (format == "pbm") {
            bytes = encode_pbm(d.bits);
        } else if (!encode_png(d.bits, bytes, error)) {
            say(input, error);
            status = kExitFailed;
            continue;
        }
        if (!write_replacing(out, bytes, error)) {
            say(input, error);
            status = kExitFailed;
            continue;
        }
        std::printf("%s -> %s\n", display(input).c_str(), display(out).c_str());
    }
    return status;
}

int command_encode(const FilterModule& module, const Options& o) {
    int status = kExitOk;
    for (const fs::path& input : o.inputs) {
        fs::path out = output_for(o, input, ".mac");
        if (!readable_input(input)) {
            status = kExitFailed;
            continue;
        }
        Image image;
        std::string error;
        if (!read_image(input, image, error)) {
            say(input, error);
            status = kExitFailed;
            continue;
        }
        Encoded e = encode_image(module, image, out.filename().u16string(), o.dither);
        if (e.result != FLT_SUCCESS) {
            say(input, in_words(e.result));
            status = kExitFailed;
            continue;
        }
        if (!write_replacing(out, e.file, error)) {
            say(input, error);
            status = kExitFailed;
            continue;
        }
        std::printf("%s -> %s\n", display(input).c_str(), display(out).c_str());
    }
    return status;
}

fs::path program_directory(const char* argv0) {
#if !defined(_WIN32)
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) return self.parent_path();
#endif
    return fs::absolute(argv0).parent_path();
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    std::string command;
    std::vector<std::string> args(argv + 1, argv + argc);
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        auto value = [&]() -> const std::string* { return i + 1 < args.size() ? &args[++i] : nullptr; };
        if (a == "-h" || a == "--help") {
            std::fputs(kUsage, stdout);
            return kExitOk;
        } else if (a == "--version") {
            std::printf("mpconv %s\n", MPCONV_VERSION);
            return kExitOk;
        } else if (a == "--module" || a == "-o" || a == "-d" || a == "-f" || a == "--dither") {
            const std::string* v = value();
            if (!v) return usage_error(a + " needs a value");
            if (a == "--module") o.module = *v;
            else if (a == "-o") o.output = *v;
            else if (a == "-d") o.directory = *v;
            else if (a == "-f") {
                if (*v != "png" && *v != "pbm") return usage_error("-f takes png or pbm, not '" + *v + "'");
                o.format = *v;
            } else {
                if (*v == "atkinson") o.dither = Dither::atkinson;
                else if (*v == "floyd-steinberg") o.dither = Dither::floyd_steinberg;
                else if (*v == "none") o.dither = Dither::none;
                else return usage_error("--dither takes atkinson, floyd-steinberg or none, not '" + *v + "'");
            }
        } else if (a.size() > 1 && a[0] == '-') {
            return usage_error("unknown option " + a);
        } else if (command.empty()) {
            command = a;
        } else {
            o.inputs.emplace_back(a);
        }
    }
    if (command.empty()) return usage_error("no command given");
    if (command != "info" && command != "decode" && command != "encode")
        return usage_error("unknown command '" + command + "'");
    if (o.inputs.empty()) return usage_error(command + " needs at least one file");
    if (command == "info" && (!o.output.empty() || !o.directory.empty()))
        return usage_error("info writes no files: -o and -d do not apply");
    if (!o.output.empty() && !o.directory.empty()) return usage_error("give -o or -d, not both");
    if (!o.output.empty() && o.inputs.size() > 1) return usage_error("-o takes one input; use -d for several");
    if (!o.directory.empty()) {
        std::error_code ec;
        if (!fs::is_directory(o.directory, ec)) return usage_error("no such folder: " + display(o.directory));
    }

    fs::path module_path = o.module.empty() ? program_directory(argv[0]) / module_file_name() : o.module;
    FilterModule module;
    std::string error;
    if (!module.open(module_path, error)) {
        std::fprintf(stderr, "mpconv: %s\n", error.c_str());
        return kExitFailed;
    }
    if (command == "info") return command_info(module, o);
    if (command == "decode") return command_decode(module, o);
    return command_encode(module, o);
}
