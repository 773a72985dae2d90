// mpconv: MacPaint pictures to PNG or PBM, and PNG, JPEG, GIF, WebP, TIFF and
// PBM/PGM/PPM/PAM pictures to MacPaint, through the MacPaint filter module, as
// an imaging host would use it.
#include "batch.h"
#include "macpaint_host.h"
#include "messages.h"
#include "output_file.h"
#include "readers/modules.h"
#include "readers/reader.h"
#include "writers.h"

#include <fcntl.h>
#include <getopt.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

// Sanitizer builds end through exit(), which runs their leak check.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define MPCONV_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define MPCONV_SANITIZED 1
#endif
#endif
#ifndef MPCONV_SANITIZED
#define MPCONV_SANITIZED 0
#endif

namespace {

using hostlib::Dither;
using hostlib::Library;
using macpaint::kRows;
using macpaint::kWidth;
using macpaint::Reason;

// The most of a file the module reads: all standard input can usefully hold.
constexpr size_t kMostMacPaintBytes = macpaint::kInputBufferBytes;

// Why a write to standard output failed before the final flush, when one did.
int standard_output_error = 0;

enum ExitStatus { kExitOk = 0, kExitFailed = 1, kExitUsage = 2 };

constexpr int kMostJobs = 1024;

// Flushes wait on the disk, not the processor, and a disk takes many at once:
// at least this many run side by side whatever -j says.
constexpr unsigned kFlushesAtOnce = 32;

// Options with a long name only.
enum LongOnly {
    kOptPngLevel = CHAR_MAX + 1,
    kOptDither,
    kOptName,
    kOptNoMacBinary,
    kOptJson,
    kOptModule,
    kOptRecover,
    kOptVersion,
    kOptForce,
    kOptMaxMemory,
    kOptFit,
    kOptNormalize,
    kOptBackground,
    kOptFrame,
};

const option kLongOptions[] = {
    {"output", required_argument, nullptr, 'o'},
    {"directory", required_argument, nullptr, 'd'},
    {"no-clobber", no_argument, nullptr, 'n'},
    {"force", no_argument, nullptr, kOptForce},
    {"jobs", required_argument, nullptr, 'j'},
    {"quiet", no_argument, nullptr, 'q'},
    {"verbose", no_argument, nullptr, 'v'},
    {"format", required_argument, nullptr, 'f'},
    {"png-level", required_argument, nullptr, kOptPngLevel},
    {"dither", required_argument, nullptr, kOptDither},
    {"name", required_argument, nullptr, kOptName},
    {"no-macbinary", no_argument, nullptr, kOptNoMacBinary},
    {"max-memory", required_argument, nullptr, kOptMaxMemory},
    {"fit", required_argument, nullptr, kOptFit},
    {"normalize", no_argument, nullptr, kOptNormalize},
    {"background", required_argument, nullptr, kOptBackground},
    {"frame", required_argument, nullptr, kOptFrame},
    {"json", no_argument, nullptr, kOptJson},
    {"module", required_argument, nullptr, kOptModule},
    {"recover", no_argument, nullptr, kOptRecover},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, kOptVersion},
    {nullptr, 0, nullptr, 0},
};
// A leading ':' has a missing value reported as ':' rather than '?'.
const char kShortOptions[] = ":o:d:nj:qvf:h";

// The options each command takes; --module, --help and --version go with all.
const char* const kInfoTakes = "j json recover";
const char* const kDecodeTakes = "o d n force j q v f png-level recover";
const char* const kEncodeTakes = "o d n force j q v dither fit normalize background frame name no-macbinary max-memory";

const char kHelp[] =
    "Usage: mpconv [OPTION]... COMMAND FILE...\n"
    "Converts MacPaint pictures to PNG or PBM, and pictures in\n"
    "%s to MacPaint, through the MacPaint\n"
    "filter module; tells what a MacPaint file holds.\n"
    "\n"
    "Commands:\n"
    "  info FILE...     describe each MacPaint file and load it to check it is whole\n"
    "  decode FILE...   MacPaint to PNG or PBM\n"
    "  encode FILE...   pictures to MacPaint: fitted onto the %d x %d page as\n"
    "                   --fit says, centred on white, grey and colour dithered\n"
    "                   to black and white; it reads\n"
    "                   %s, told by their content\n"
    "\n"
    "A FILE of '-' is standard input. Without -o or -d each output is written beside\n"
    "its input, named after it (standard input's output goes to standard output).\n"
    "\n"
    "Options for decode and encode:\n"
    "  -o, --output=FILE       write the one input's picture to FILE ('-': standard\n"
    "                          output); an existing FILE is replaced\n"
    "  -d, --directory=DIR     write each picture into DIR, named after its input;\n"
    "                          DIR and the folders above it are made when missing\n"
    "  -n, --no-clobber        never replace an existing file; skip that input\n"
    "      --force             let an output named after its input replace an\n"
    "                          existing file\n"
    "  -j, --jobs=N            convert N files at a time (default, or 0: one per\n"
    "                          core, and for encode no more than fit in the free\n"
    "                          memory at --max-memory each; info takes it too)\n"
    "  -q, --quiet             report errors only, and show no progress\n"
    "  -v, --verbose           report every file, as 'IN -> OUT'\n"
    "Options for decode:\n"
    "  -f, --format=FORMAT     png or pbm, in any case (default: from the extension\n"
    "                          of -o, else png)\n"
    "      --png-level=N       compression level of PNG output, 0 (fastest) to 9 (smallest);\n"
    "                          default %d\n"
    "Options for encode:\n"
    "      --dither=METHOD     atkinson (default), floyd-steinberg (or floyd, fs), or\n"
    "                          none (a threshold at middle grey), in any case\n"
    "      --fit=HOW           shrink (default): a larger picture scaled down to fit\n"
    "                          the page keeping its shape, a smaller one as it is;\n"
    "                          page: scaled up or down to fill the page keeping its\n"
    "                          shape; none: one pixel for one pixel, centred, what\n"
    "                          falls outside the page cropped. A file whose pixels\n"
    "                          are not square (its resolution says) is first\n"
    "                          stretched to look as meant (not with none)\n"
    "      --normalize         stretch the grey levels to the full range before\n"
    "                          dithering (the darkest 0.5%% black, the lightest\n"
    "                          0.5%% white), for dark or flat photos\n"
    "      --background=COLOUR white (default) or black: what shows through where a\n"
    "                          picture is transparent\n"
    "      --frame=N           the Nth frame of an animation (GIF, WebP) or page of a\n"
    "                          TIFF; default 1, the first (-v says how many there are)\n"
    "      --name=NAME         the name stored in the MacBinary header (default: the\n"
    "                          output's file name); not with --no-macbinary\n"
    "      --no-macbinary      write a plain MacPaint file, without the 128-byte\n"
    "                          MacBinary header\n"
    "      --max-memory=SIZE   the most memory the reading of one picture may take,\n"
    "                          and the most of standard input that is read: bytes,\n"
    "                          or a number with K, M or G (powers of 1024), at\n"
    "                          least 1M; default 256M\n"
    "Options for decode and info:\n"
    "      --recover           read what can be read of a file the module refuses:\n"
    "                          runs that cross row ends read as one stream, a file\n"
    "                          cut short kept up to its end (the rest white), and\n"
    "                          (decode) a version field that is not MacPaint's\n"
    "                          ignored when every row then decodes whole; each such\n"
    "                          file gets a warning saying how it was read\n"
    "Options for info:\n"
    "      --json              one JSON object per file, one per line, with the same\n"
    "                          keys every time (\"file\" is \"-\" for standard input;\n"
    "                          \"macpaint\" is null when the file cannot be read)\n"
    "Other options:\n"
    "      --module=PATH       the MacPaint filter module (default: mac.so beside\n"
    "                          mpconv, else in ../lib/macpaint-filter/)\n"
    "  -h, --help              show this help and exit\n"
    "      --version           show the version and exit\n"
    "\n"
    "The output's format comes from -f or from the extension of -o: .png or .pbm for\n"
    "decode; .mac, .pntg, .pnt or none for encode.\n"
    "\n"
    "An output named after its input never replaces an existing file unless --force\n"
    "is given: that input fails and the others still convert. An output named by -o\n"
    "replaces what is there (not with -n).\n"
    "An existing output is replaced only once the new file is complete and on disk,\n"
    "and keeps its permissions; new files are put on disk once, when the run ends.\n"
    "An output that is a symbolic link replaces the file it points to; a device or a\n"
    "pipe (/dev/stdout) is written into. A picture is never written to a terminal.\n"
    "An output that would replace an input, and outputs that two inputs would both\n"
    "write, are refused and nothing is written for them.\n"
    "Standard input is read up to the %zu bytes a MacPaint file can take (decode and\n"
    "info) or up to --max-memory (encode); a longer stream fails.\n"
    "decode and encode end a run of more than one file (or any run with -v) with a\n"
    "summary on standard error, such as '12 converted, 1 failed, 2 skipped'; on a\n"
    "terminal a line such as '412/2000 converted, 3 failed' shows how far they are.\n"
    "\n"
    "Exit status:\n"
    "  0  every file converted or was skipped (info: every file is a MacPaint picture\n"
    "     that loads whole, or was recovered with --recover)\n"
    "  1  a file failed or was refused\n"
    "  2  the command line is wrong, or a picture would go to a terminal; nothing was\n"
    "     read or written\n";

enum class Command { info, decode, encode };

struct Options {
    Command command = Command::info;
    fs::path module;
    std::optional<fs::path> output;  // -o
    std::optional<fs::path> directory;  // -d
    std::string format;  // -f, or what the extension of -o says
    bool no_clobber = false;
    bool force = false;  // --force: outputs named after their inputs replace what is there
    unsigned jobs = 0;
    uint64_t max_memory = kDefaultMemoryBudget;
    bool quiet = false, verbose = false;
    int png_level = kDefaultPngLevel;
    Dither dither = Dither::atkinson;
    hostlib::Fit fit = hostlib::Fit::shrink;
    bool normalize = false;  // --normalize: grey levels stretched to the full range
    Background background = Background::white;  // --background: under transparent pixels
    int frame = 0;  // --frame: the frame or page to read, 1 the first; 0 when not given
    std::optional<std::string> name;
    bool macbinary = true;
    bool json = false;
    bool recover = false;  // --recover: read what can be read of a file the module refuses
    std::vector<fs::path> inputs;
};

const fs::path kStandardStream = "-";

// ---- Usage errors -------------------------------------------------------------------

// Thrown nowhere: a usage error is a value that ends main.
struct UsageError {
    std::string message;
};

int report_usage(const UsageError& e) {
    std::fprintf(stderr, "mpconv: %s\nTry 'mpconv --help'.\n", e.message.c_str());
    return kExitUsage;
}

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool parse_number(const char* text, int low, int high, int& value) {
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(text, &end, 10);
    if (errno || end == text || *end || v < low || v > high) return false;
    value = static_cast<int>(v);
    return true;
}

// The smallest --max-memory: below it not even the page itself could be read.
constexpr uint64_t kLeastMemoryBudget = uint64_t{1} << 20;

// A size in bytes: digits, then K, M or G for powers of 1024 (either case), or nothing.
bool parse_size(const char* text, uint64_t& bytes) {
    if (!std::isdigit(static_cast<unsigned char>(*text))) return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(text, &end, 10);
    if (errno) return false;
    const char unit = static_cast<char>(std::tolower(static_cast<unsigned char>(*end)));
    const int shift = unit == 'k' ? 10 : unit == 'm' ? 20 : unit == 'g' ? 30 : 0;
    if (shift) ++end;
    // Far beyond any machine's memory, and safe from overflow.
    if (*end || v > (uint64_t{1} << (62 - shift))) return false;
    bytes = uint64_t{v} << shift;
    return true;
}

// Whole megabytes, rounded up, as the readers word their budget.
std::string megabytes(uint64_t bytes) { return std::to_string((bytes + (uint64_t{1} << 20) - 1) >> 20) + " MB"; }

// The memory the machine has free for new work, from MemAvailable in
// /proc/meminfo; 0 when it cannot be told.
uint64_t available_memory() {
    std::unique_ptr<std::FILE, FileCloser> meminfo(std::fopen("/proc/meminfo", "re"));
    if (!meminfo) return 0;
    char text[256];
    unsigned long long kilobytes = 0;
    while (std::fgets(text, sizeof text, meminfo.get()))
        if (std::sscanf(text, "MemAvailable: %llu kB", &kilobytes) == 1) return uint64_t{kilobytes} << 10;
    return 0;
}

// One job per core; for encode no more than the free memory holds at the
// budget each, however few that is, so that a folder of files made to take the
// whole budget cannot exhaust the machine.
unsigned default_jobs(const Options& o) {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const uint64_t free = o.command == Command::encode ? available_memory() : 0;
    if (free == 0) return std::min<unsigned>(cores, kMostJobs);
    return static_cast<unsigned>(std::clamp<uint64_t>(free / o.max_memory, 1, std::min<unsigned>(cores, kMostJobs)));
}

// The key of an option in the command tables above: its short letter, else its long name.
std::string option_key(int id) {
    if (id < CHAR_MAX) return std::string(1, static_cast<char>(id));
    for (const option& o : kLongOptions)
        if (o.name && o.val == id) return o.name;
    return {};
}

bool takes(const char* table, const std::string& key) {
    std::string list = std::string(" ") + table + " ";
    return list.find(" " + key + " ") != std::string::npos;
}

// The format a decode output's extension names, or empty when it names none.
std::string decode_format_of(const fs::path& output) {
    std::string ext = lower(output.extension().string());
    return ext == ".png" ? "png" : ext == ".pbm" ? "pbm" : "";
}

bool macpaint_extension(const fs::path& output) {
    std::string ext = lower(output.extension().string());
    return ext.empty() || ext == ".mac" || ext == ".pntg" || ext == ".pnt";
}

// Parses the command line into `o`; on a usage error returns it. `exit` is set
// when the command line asked only for help or the version.
std::optional<UsageError> parse(int argc, char** argv, Options& o, std::optional<int>& exit) {
    struct Given {
        int id;
        std::string spelling;
    };
    std::vector<Given> given;
    opterr = 0;
    for (;;) {
        int index = -1;
        int c = getopt_long(argc, argv, kShortOptions, kLongOptions, &index);
        if (c == -1) break;
        if (c == '?' || c == ':') {
            // Where getopt stopped: the argument it could not take.
            std::string arg = argv[optind - 1];
            bool long_form = arg.rfind("--", 0) == 0;
            std::string which = long_form ? arg.substr(0, arg.find('=')) : "-" + std::string(1, static_cast<char>(optopt));
            if (c == ':') return UsageError{"option " + which + " needs a value"};
            if (long_form && optopt) return UsageError{"option " + which + " takes no value"};
            return UsageError{"unknown option " + which};
        }
        std::string spelling = index >= 0 ? std::string("--") + kLongOptions[index].name
                                          : std::string("-") + static_cast<char>(c);
        if (c == 'h') {
            // The help is longer than stdio's buffer: a write that fails on the way says why here.
            const std::string formats = readable_formats();
            if (std::printf(kHelp, formats.c_str(), kWidth, kRows, formats.c_str(), kDefaultPngLevel, kMostMacPaintBytes) < 0)
                standard_output_error = errno;
            exit = kExitOk;
            return std::nullopt;
        }
        if (c == kOptVersion) {
            std::printf("mpconv %s\n", MPCONV_VERSION);
            exit = kExitOk;
            return std::nullopt;
        }
        bool has_value = false;
        for (const option& l : kLongOptions)
            if (l.name && l.val == c) has_value = l.has_arg == required_argument;
        for (const Given& g : given)
            if (g.id == c && has_value) return UsageError{spelling + " is given more than once"};
        given.push_back({c, spelling});
        switch (c) {
            case 'o':
                if (!*optarg) return UsageError{spelling + " takes a file name ('-' for standard output), not ''"};
                o.output = fs::path(optarg);
                break;
            case 'd':
                if (!*optarg) return UsageError{spelling + " takes a folder name, not ''"};
                o.directory = fs::path(optarg);
                break;
            case 'n': o.no_clobber = true; break;
            case kOptForce: o.force = true; break;
            case kOptMaxMemory:
                if (!parse_size(optarg, o.max_memory) || o.max_memory < kLeastMemoryBudget)
                    return UsageError{spelling + " takes a size of at least 1M, such as 64M or 2G, not '" +
                                      std::string(optarg) + "'"};
                break;
            case 'q': o.quiet = true; break;
            case 'v': o.verbose = true; break;
            case 'j': {
                int jobs;
                // 0 is the default said out loud: one job per core.
                if (!parse_number(optarg, 0, kMostJobs, jobs))
                    return UsageError{spelling + " takes a number of jobs from 1 to " + std::to_string(kMostJobs) +
                                      " (0: one per core), not '" + optarg + "'"};
                o.jobs = static_cast<unsigned>(jobs);
                break;
            }
            case 'f':
                o.format = lower(optarg);
                if (o.format != "png" && o.format != "pbm")
                    return UsageError{spelling + " takes png or pbm, not '" + std::string(optarg) + "'"};
                break;
            case kOptPngLevel:
                if (!parse_number(optarg, 0, 9, o.png_level))
                    return UsageError{spelling + " takes a level from 0 to 9, not '" + std::string(optarg) + "'"};
                break;
            case kOptDither: {
                const std::string v = lower(optarg);
                if (v == "atkinson") o.dither = Dither::atkinson;
                else if (v == "floyd-steinberg" || v == "floyd" || v == "fs") o.dither = Dither::floyd_steinberg;
                else if (v == "none") o.dither = Dither::none;
                else return UsageError{spelling + " takes atkinson, floyd-steinberg (or floyd, fs) or none, not '" +
                                       std::string(optarg) + "'"};
                break;
            }
            case kOptFit: {
                const std::string v = optarg;
                if (v == "shrink") o.fit = hostlib::Fit::shrink;
                else if (v == "page") o.fit = hostlib::Fit::page;
                else if (v == "none") o.fit = hostlib::Fit::none;
                else return UsageError{spelling + " takes shrink, page or none, not '" + v + "'"};
                break;
            }
            case kOptNormalize: o.normalize = true; break;
            case kOptBackground: {
                const std::string v = optarg;
                if (v == "white") o.background = Background::white;
                else if (v == "black") o.background = Background::black;
                else return UsageError{spelling + " takes white or black, not '" + v + "'"};
                break;
            }
            case kOptFrame:
                if (!parse_number(optarg, 1, INT_MAX, o.frame))
                    return UsageError{spelling + " takes a frame number from 1, not '" + std::string(optarg) + "'"};
                break;
            case kOptName:
                o.name = optarg;
                // The module keeps what follows the last of these as the name.
                if (o.name->find_first_of(":\\/") != std::string::npos)
                    return UsageError{spelling + " takes a name without ':', '\\' or '/'"};
                break;
            case kOptNoMacBinary: o.macbinary = false; break;
            case kOptJson: o.json = true; break;
            case kOptModule: o.module = optarg; break;
            case kOptRecover: o.recover = true; break;
            default: return UsageError{"unknown option " + spelling};
        }
    }

    if (optind >= argc) return UsageError{"no command given"};
    const std::string command = argv[optind++];
    const char* table = nullptr;
    if (command == "info") o.command = Command::info, table = kInfoTakes;
    else if (command == "decode") o.command = Command::decode, table = kDecodeTakes;
    else if (command == "encode") o.command = Command::encode, table = kEncodeTakes;
    else return UsageError{"unknown command '" + command + "'"};
    for (const Given& g : given)
        if (g.id != kOptModule && !takes(table, option_key(g.id)))
            return UsageError{command + " does not take " + g.spelling};
    for (int i = optind; i < argc; ++i) o.inputs.emplace_back(argv[i]);
    if (o.inputs.empty()) return UsageError{command + " needs at least one file"};
    if (o.quiet && o.verbose) return UsageError{"give -q or -v, not both"};
    if (o.no_clobber && o.force) return UsageError{"give -n or --force, not both"};
    // A plain MacPaint file has no MacBinary header to keep a name in.
    if (o.name && !o.macbinary) return UsageError{"give --name or --no-macbinary, not both"};
    // One file is one job: the machine's cores and memory need not be asked.
    if (o.jobs == 0) o.jobs = o.inputs.size() == 1 ? 1 : default_jobs(o);
    if (std::count(o.inputs.begin(), o.inputs.end(), kStandardStream) > 1)
        return UsageError{"standard input ('-') can be read only once"};
    if (o.command == Command::info) return std::nullopt;

    if (o.output && o.directory) return UsageError{"give -o or -d, not both"};
    if (o.output && o.inputs.size() > 1) return UsageError{"-o takes one input; use -d for several"};
    if (o.directory) {
        std::error_code ec;
        // A missing folder is made once the command line is known to be right.
        if (fs::exists(*o.directory, ec) && !fs::is_directory(*o.directory, ec))
            return UsageError{"not a folder: " + o.directory->string()};
        if (std::count(o.inputs.begin(), o.inputs.end(), kStandardStream))
            return UsageError{"standard input has no name to write into " + o.directory->string() + "; use -o"};
    }
    if (o.output && *o.output != kStandardStream) {
        if (o.command == Command::decode) {
            std::string by_name = decode_format_of(*o.output);
            if (by_name.empty() && o.format.empty())
                return UsageError{"cannot tell the format of '" + o.output->string() +
                                  "': decode writes .png or .pbm (or give -f)"};
            if (!by_name.empty() && !o.format.empty() && by_name != o.format)
                return UsageError{"-f " + o.format + " contradicts the name '" + o.output->string() + "'"};
            if (o.format.empty()) o.format = by_name;
        } else if (!macpaint_extension(*o.output)) {
            return UsageError{"encode writes MacPaint, not '" + o.output->extension().string() +
                              "': name the output .mac, .pntg or .pnt"};
        }
    }
    if (o.format.empty()) o.format = "png";
    const auto was_given = [&](int id) {
        return std::any_of(given.begin(), given.end(), [&](const Given& g) { return g.id == id; });
    };
    if (o.format == "pbm" && was_given(kOptPngLevel)) return UsageError{"--png-level is for PNG output, not PBM"};
    return std::nullopt;
}

// ---- Messages --------------------------------------------------------------------------

std::string display(const fs::path& p) { return p == kStandardStream ? "standard input" : p.string(); }

std::string line(const std::string& subject, const std::string& message) {
    return "mpconv: " + subject + ": " + message + "\n";
}

// ---- Names: bytes on disk, Unicode in JSON and in the kernel ------------------------------

// The code point of the UTF-8 sequence at s[i], and its length; 0 where the
// bytes there are not UTF-8 (cut short, overlong, a surrogate, past U+10FFFF).
size_t utf8_at(const std::string& s, size_t i, char32_t& c) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char lead = byte(i);
    const size_t n = lead < 0x80 ? 1 : (lead >> 5) == 6 ? 2 : (lead >> 4) == 14 ? 3 : (lead >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return 0;
    c = n == 1 ? lead : lead & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        c = c << 6 | (byte(i + k) & 0x3F);
    }
    constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < kLeast[n] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
    return n;
}

bool is_utf8(const std::string& s) {
    char32_t c;
    for (size_t i = 0, n; i < s.size(); i += n)
        if ((n = utf8_at(s, i, c)) == 0) return false;
    return true;
}

// File names are bytes; JSON wants UTF-8. Bytes that are not UTF-8 become U+FFFD.
std::string valid_utf8(const std::string& s) {
    std::string out;
    char32_t c;
    for (size_t i = 0; i < s.size();) {
        const size_t n = utf8_at(s, i, c);
        if (n) out.append(s, i, n), i += n;
        else out += "\xEF\xBF\xBD", ++i;
    }
    return out;
}

// A name in UTF-16, for the kernel; bytes that are not UTF-8 become U+FFFD.
std::u16string utf16_of(const std::string& s) {
    std::u16string out;
    char32_t c;
    for (size_t i = 0; i < s.size();) {
        const size_t n = utf8_at(s, i, c);
        if (n == 0) c = 0xFFFD, i += 1;
        else i += n;
        if (c < 0x10000) {
            out += static_cast<char16_t>(c);
        } else {
            out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
            out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
        }
    }
    return out;
}

// An input must be a file, and one the kernel can name when the module is to
// open it; says why not when it is not.
bool readable_input(const fs::path& input, bool module_opens, std::string& why) {
    if (input == kStandardStream) return true;
    std::error_code ec;
    if (!fs::is_regular_file(input, ec)) {
        why = fs::exists(input, ec) ? "not a regular file" : "no such file";
        return false;
    }
    // The kernel's names are UTF-16: a name that is not UTF-8 has no spelling there.
    if (module_opens && !is_utf8(input.string())) {
        why = "its name is not UTF-8, and the kernel opens files by UTF-8 names only";
        return false;
    }
    return true;
}

// The name standard input is known by to the kernel: one file in memory.


// ---- Where each output goes, and what is refused ---------------------------------------

struct Plan {
    fs::path input;
    fs::path output;  // as named; "-" for standard output
    Target target;
    std::string refusal;  // the message saying why it is refused (empty when another input's says it)
    bool refused = false;
    bool named = false;  // by -o; else mpconv made the name up from the input's
};

fs::path output_for(const Options& o, const fs::path& input) {
    if (o.output) return *o.output;
    if (input == kStandardStream) return kStandardStream;
    fs::path name = input.filename();
    name.replace_extension(o.command == Command::encode ? ".mac" : "." + o.format);
    return o.directory ? *o.directory / name : input.parent_path() / name;
}

std::string listed(const std::vector<std::string>& names) {
    std::string s;
    for (size_t i = 0; i < names.size(); ++i) s += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
    return s;
}

// Fewer inputs than this are looked up on one thread: starting others would cost more.
constexpr size_t kLookedUpAlone = 256;

// Compares every output with every input and with every other output, by what
// the names refer to, before anything is written.
std::vector<Plan> plan_outputs(const Options& o) {
    std::vector<Plan> plans(o.inputs.size());
    std::vector<std::optional<FileKey>> inputs(o.inputs.size());
    // Looked up side by side in a large batch, each thread with the folders it has seen.
    const unsigned lookers = o.inputs.size() < kLookedUpAlone ? 1 : o.jobs;
    std::vector<FolderKeys> folders(lookers);
    for_each_index(o.inputs.size(), lookers, [&](size_t i, unsigned worker) {
        plans[i].input = o.inputs[i];
        plans[i].output = output_for(o, o.inputs[i]);
        plans[i].named = o.output.has_value();
        if (plans[i].output != kStandardStream) plans[i].target = resolve_target(plans[i].output, &folders[worker]);
        inputs[i] = o.inputs[i] == kStandardStream ? standard_input_key() : existing_key(o.inputs[i]);
    });
    std::map<FileKey, size_t> input_at;
    for (size_t i = 0; i < inputs.size(); ++i)
        if (inputs[i]) input_at.emplace(*inputs[i], i);
    for (size_t i = 0; i < plans.size(); ++i) {
        Plan& p = plans[i];
        if (!p.target.key) continue;
        auto input = inputs[i] == p.target.key ? input_at.end() : input_at.find(*p.target.key);
        if (inputs[i] != p.target.key && input == input_at.end()) continue;
        p.refused = true;
        p.refusal = line(display(p.input), input == input_at.end()
                                               ? "its output " + p.output.string() + " is this input itself; not converted"
                                               : "its output " + p.output.string() + " is the input " +
                                                     display(plans[input->second].input) + "; not converted");
    }
    std::map<FileKey, std::vector<size_t>> writers;
    for (size_t i = 0; i < plans.size(); ++i)
        if (plans[i].target.key && !plans[i].refused) writers[*plans[i].target.key].push_back(i);
    for (const auto& [key, group] : writers) {
        if (group.size() < 2) continue;
        std::vector<std::string> names;
        for (size_t i : group) names.push_back(display(plans[i].input));
        for (size_t i : group) plans[i].refused = true, plans[i].refusal.clear();
        plans[group.front()].refusal = "mpconv: " + listed(names) + (group.size() == 2 ? " would both" : " would all") +
                                       " be written to " + plans[group.front()].output.string() +
                                       (group.size() == 2 ? "; neither is converted\n" : "; none is converted\n");
    }
    return plans;
}

// ---- One job, and the file descriptors it needs ----------------------------------------

// What one try at a job came to.
struct Try {
    Outcome outcome;
    // It failed for want of a file descriptor, or in a way such a want may
    // explain: tried again once no other job holds any.
    bool short_of_descriptors = false;
};

Try failed(const fs::path& input, const std::string& words, bool short_of_descriptors = false) {
    Try t;
    t.outcome.err = line(display(input), words);
    t.short_of_descriptors = short_of_descriptors;
    return t;
}
Try failed(const fs::path& input, const Failure& f) { return failed(input, f.words, short_of_descriptors(f)); }

// A job short of file descriptors while other jobs were running may have been
// short of theirs: it waits until no other job is running and tries again
// alone. Only a job that is short even alone fails for it. Each job is tried
// at most twice, so a batch always ends.
class DescriptorTurns {
  public:
    Outcome run(const std::function<Try()>& job) {
        uint64_t started_before;
        bool overlapped;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return !alone_ && waiting_ == 0; });
            overlapped = ++running_ > 1;
            started_before = started_++;
        }
        Try t = job();
        {
            std::lock_guard lock(mutex_);
            overlapped = overlapped || running_ > 1 || started_ != started_before + 1;
            --running_;
        }
        changed_.notify_all();
        if (!t.short_of_descriptors || !overlapped) return t.outcome;
        {
            std::unique_lock lock(mutex_);
            ++waiting_;
            changed_.wait(lock, [&] { return running_ == 0 && !alone_; });
            --waiting_;
            alone_ = true;
        }
        t = job();
        {
            std::lock_guard lock(mutex_);
            alone_ = false;
        }
        changed_.notify_all();
        return t.outcome;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    unsigned running_ = 0;  // jobs being tried side by side
    uint64_t started_ = 0;  // tries side by side begun so far
    unsigned waiting_ = 0;  // jobs waiting to be tried alone: no new job starts meanwhile
    bool alone_ = false;    // a job is being tried alone
};

// The module could not open `input`: why, as far as opening it here tells, in
// `words`. True when a shortage of descriptors is or may be the cause: when
// the file opens here, one that has passed is the likely one.
bool why_not_opened(const fs::path& input, std::string& words) {
    words = macpaint::words(Reason::cannot_open);
    const int fd = ::open(input.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ::close(fd);
        return true;
    }
    const int error = errno;
    words += ": " + system_words(error);
    return error == EMFILE || error == ENFILE;
}

const char kNotReplaced[] = "exists; not replaced (--force replaces it)";

// The outcome of a refused or skipped plan, or none when the work should go ahead.
std::optional<Try> before_work(const Options& o, const Plan& p) {
    Try t;
    if (p.refused) {
        t.outcome.err = p.refusal;
        return t;
    }
    std::string why;
    if (!readable_input(p.input, o.command != Command::encode, why)) return failed(p.input, why);
    if (o.no_clobber && p.target.exists) {
        t.outcome.kind = Outcome::skipped;
        if (!o.quiet) t.outcome.err = line(p.output.string(), "exists; not replaced (--no-clobber)");
        return t;
    }
    // A name mpconv made up never takes the place of a file (photo.mac back to photo.png).
    if (!p.named && !o.force && p.target.exists) {
        t.outcome.err = line(p.output.string(), kNotReplaced);
        return t;
    }
    return std::nullopt;
}

// Puts the bytes where the plan says.
Try deliver(const Options& o, const Plan& p, const std::vector<uint8_t>& bytes) {
    Try t;
    Failure failure;
    if (p.output == kStandardStream) {
        if (!write_standard_output(bytes, failure)) return failed(p.input, failure);
    } else {
        const Existing existing = o.no_clobber || (!p.named && !o.force) ? Existing::keep : Existing::replace;
        switch (write_file_safely(p.target, bytes, existing, failure)) {
            case Written::failed: return failed(p.input, failure);
            case Written::exists:
                // It appeared while the picture was converted.
                if (!o.no_clobber) {
                    t.outcome.err = line(p.output.string(), kNotReplaced);
                    return t;
                }
                t.outcome.kind = Outcome::skipped;
                if (!o.quiet) t.outcome.err = line(p.output.string(), "exists; not replaced (--no-clobber)");
                return t;
            case Written::done: break;
        }
    }
    t.outcome.kind = Outcome::converted;
    if (o.verbose)
        t.outcome.err =
            display(p.input) + " -> " + (p.output == kStandardStream ? "standard output" : p.output.string()) + "\n";
    return t;
}

// ---- Standard input, read once and no further than needed ---------------------------------

// Standard input as its job took it, kept however often the job is tried.
struct StandardInputCopy {
    bool taken = false;
    Failure failure;               // why it cannot be used, when it cannot
    std::vector<uint8_t> bytes;    // decode and info: the whole MacPaint file
    uint8_t head[kSniffBytes] = {};  // encode: the first bytes, sniffed before any is spooled
    size_t head_size = 0;
    bool head_taken = false;
    UniqueFile spool;              // encode: the whole picture
};

std::string longer_than_macpaint() {
    return "longer than the " + std::to_string(kMostMacPaintBytes) + " bytes a MacPaint file can take; not read further";
}

// Reads a MacPaint file from standard input, at most as long as one can be.
bool take_macpaint_input(StandardInputCopy& in, Failure& failure) {
    if (!in.taken) {
        in.taken = true;
        switch (read_standard_input(in.bytes, kMostMacPaintBytes, in.failure)) {
            case Got::whole: break;
            case Got::longer: in.failure = {longer_than_macpaint(), 0}; break;
            case Got::failed: break;
        }
    }
    failure = in.failure;
    return failure.words.empty();
}

// Reads a picture from standard input into a temporary file the readers can
// seek in: only when its first bytes are those of a format they read, and no
// more of it than the memory budget.
bool take_picture_input(StandardInputCopy& in, uint64_t budget, Failure& failure) {
    if (!in.taken) {
        if (!in.head_taken && !read_standard_head(in.head, sizeof in.head, in.head_size, in.failure)) in.taken = true;
        in.head_taken = true;
        if (!in.taken && !sniffs_as_readable(in.head, in.head_size)) {
            in.failure = {"not a picture mpconv reads (" + readable_formats() + ")", 0};
            in.taken = true;
        }
        if (!in.taken) {
            in.failure = {};
            switch (spool_standard_input(in.head, in.head_size, budget, in.spool, in.failure)) {
                case Got::whole: in.taken = true; break;
                case Got::longer:
                    in.failure = {"longer than --max-memory allows (" + megabytes(budget) +
                                      "); give it as a file, or a larger --max-memory",
                                  0};
                    in.taken = true;
                    break;
                // Short of a descriptor for the spool, nothing past the head has been read: it may be tried again.
                case Got::failed: in.taken = !short_of_descriptors(in.failure); break;
            }
        }
    }
    failure = in.failure;
    return in.taken && failure.words.empty();
}

// What the module makes of an input, through the host library; standard input
// as the job took it.
bool open_input(const Library& library, const fs::path& input, const hostlib::OpenOptions& options,
                StandardInputCopy& in, hostlib::Opened& opened, Failure& failure) {
    if (input != kStandardStream) {
        opened = library.open(input, options);
        return true;
    }
    if (!take_macpaint_input(in, failure)) return false;
    opened = library.open(in.bytes.data(), in.bytes.size(), in.bytes.size(), options);
    return true;
}

// Why a file did not load, and a hint when --recover would read it.
std::string why_not_loaded(const hostlib::Opened& opened) {
    if (opened.recoverable == macpaint::kRecoveredNone) return opened.words;
    return opened.words + "; --recover reads what it can";
}

std::string recovered_line(const fs::path& input, const hostlib::Opened& opened) {
    return line(display(input), "recovered: " + opened.how);
}

// ---- decode -------------------------------------------------------------------------

Try decode_one(const Library& library, const Options& o, const Plan& p, StandardInputCopy& in) {
    if (auto early = before_work(o, p)) return *early;
    hostlib::Opened d;
    Failure failure;
    // Who decodes a file holds it to be MacPaint.
    if (!open_input(library, p.input, hostlib::OpenOptions{o.recover, true}, in, d, failure))
        return failed(p.input, failure);
    if (d.reason == Reason::cannot_open && p.input != kStandardStream) {
        std::string why;
        const bool shortage = why_not_opened(p.input, why);
        return failed(p.input, why, shortage);
    }
    if (!d.picture()) return failed(p.input, why_not_loaded(d));
    std::vector<uint8_t> bytes;
    std::string error;
    if (o.format == "pbm") {
        bytes = encode_pbm(d.bits);
    } else if (!encode_png(d.bits, bytes, error, o.png_level)) {
        return failed(p.input, error);
    }
    Try t = deliver(o, p, bytes);
    if (d.recovered && t.outcome.kind == Outcome::converted) t.outcome.err = recovered_line(p.input, d) + t.outcome.err;
    return t;
}

// ---- encode -------------------------------------------------------------------------

// Which of a file's frames or pages was taken, for -v.
std::string frames_taken(const Image& image, const Options& o) {
    const std::string count = std::to_string(image.frames) + (image.pages ? " pages; " : " frames; ");
    if (o.frame <= 1) return count + "the first is taken (--frame N chooses another)";
    return count + (image.pages ? "page " : "frame ") + std::to_string(o.frame) + " is taken";
}

// The option that shows a picture that came out one colour, as a warning's ending.
std::string what_helps(hostlib::Warning warning, const Options& o) {
    switch (warning) {
        case hostlib::Warning::none: break;
        case hostlib::Warning::transparency_white: return " (--background black shows it)";
        case hostlib::Warning::transparency_black: return " (--background white shows it)";
        case hostlib::Warning::too_light:
        case hostlib::Warning::too_dark:
            if (!o.normalize) return " (--normalize stretches them)";
            break;
    }
    return "";
}

// Reads an open input; a reader whose module wanted a descriptor to load may
// have been short of one another job held.
bool read_opened_image(std::FILE* file, const ReadLimits& limits, Image& image, Failure& failure) {
    if (read_image(file, image, failure.words, limits)) return true;
    if (reader_wanted_a_descriptor()) failure.system_error = EMFILE;
    return false;
}

bool read_input_image(const fs::path& input, const Options& o, StandardInputCopy& in, Image& image,
                      Failure& failure) {
    ReadLimits limits;
    limits.memory_bytes = o.max_memory;
    limits.background = o.background;
    limits.frame = o.frame > 0 ? o.frame - 1 : 0;
    // One pixel for one pixel means the picture is read at its own size, never reduced.
    limits.reduce = o.fit != hostlib::Fit::none;
    if (input == kStandardStream)
        return take_picture_input(in, o.max_memory, failure) && read_opened_image(in.spool.get(), limits, image, failure);
    // Opened here rather than by the readers, so that a shortage of descriptors is told from the rest.
    UniqueFile file(std::fopen(input.c_str(), "rbe"));
    if (!file) {
        const int error = errno;
        failure = {error == ENOENT ? std::string("no such file") : "cannot be read: " + system_words(error), error};
        return false;
    }
    return read_opened_image(file.get(), limits, image, failure);
}

Try encode_one(const Library& library, const Options& o, const Plan& p, StandardInputCopy& in) {
    if (auto early = before_work(o, p)) return *early;
    Image image;
    Failure failure;
    if (!read_input_image(p.input, o, in, image, failure)) return failed(p.input, failure);
    std::string name;
    if (o.name) name = *o.name;
    else if (p.output != kStandardStream && !p.target.direct) name = p.output.filename().string();
    else if (p.input != kStandardStream) name = p.input.stem().string() + ".mac";
    const hostlib::Saved e = library.save(image, utf16_of(name), hostlib::SaveOptions{o.dither, o.fit, o.normalize});
    if (e.reason != Reason::ok) return failed(p.input, e.words);
    Try t = deliver(o, p, o.macbinary ? e.file : hostlib::data_fork(e.file));
    if (t.outcome.kind != Outcome::converted) return t;
    if (e.warning != hostlib::Warning::none)
        t.outcome.err = line(display(p.input), "warning: " + e.warning_words + what_helps(e.warning, o)) + t.outcome.err;
    if (o.verbose && image.frames > 1) t.outcome.err = line(display(p.input), frames_taken(image, o)) + t.outcome.err;
    return t;
}

// ---- info --------------------------------------------------------------------------------

std::string json_string(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') out += '\\', out += static_cast<char>(c);
        else if (c == '\n') out += "\\n";
        else if (c == '\t') out += "\\t";
        else if (c == '\r') out += "\\r";
        else if (c < 0x20 || c == 0x7F) {
            char u[8];
            std::snprintf(u, sizeof u, "\\u%04x", c);
            out += u;
        } else out += static_cast<char>(c);
    }
    return out + "\"";
}

Try info_one(const Library& library, const Options& o, const fs::path& input, StandardInputCopy& in) {
    Try t;
    Outcome& out = t.outcome;
    std::string error;  // why it is not a MacPaint picture, or why it does not load whole
    hostlib::Opened d;
    bool opened = false;
    try {
        Failure failure;
        // info looks at what a file is: the probe decides, so no version is ignored.
        if (!readable_input(input, true, error)) {
        } else if (!open_input(library, input, hostlib::OpenOptions{o.recover, false}, in, d, failure)) {
            error = failure.words;
        } else if ((d.probe == Reason::cannot_open || d.reason == Reason::cannot_open) && input != kStandardStream) {
            t.short_of_descriptors = why_not_opened(input, error);
        } else {
            opened = true;
        }
    } catch (const std::bad_alloc&) {
        error = "out of memory";
        opened = false;
    }
    if (!opened) d = hostlib::Opened{};
    const bool macpaint = opened && d.probe == Reason::ok;
    const bool whole = macpaint && d.reason == Reason::ok;
    const bool recovered = macpaint && d.recovered;
    // Whether the probe could tell at all: a file it read and turned away is known not to be MacPaint.
    const bool told = macpaint || (opened && (d.probe == Reason::header_not_macpaint ||
                                              d.probe == Reason::data_not_macpaint ||
                                              d.probe == Reason::not_macpaint || d.probe == Reason::too_short));
    if (opened && !macpaint) error = macpaint::words(d.probe);
    else if (macpaint && !whole) error = recovered ? d.words : why_not_loaded(d);
    out.kind = whole || recovered ? Outcome::converted : Outcome::failed;
    const hostlib::Layout& l = d.layout;
    if (o.json) {
        // The same keys on every line, in this order; what a file does not tell is null.
        const std::string null = "null";
        const auto flag = [](bool b) { return std::string(b ? "true" : "false"); };
        const auto fact = [&](const std::string& value) { return macpaint ? value : null; };
        std::string j = "{\"file\":" + json_string(valid_utf8(input.string()));
        j += ",\"macpaint\":" + (told ? flag(macpaint) : null);
        j += ",\"width\":" + fact(std::to_string(kWidth));
        j += ",\"height\":" + fact(std::to_string(kRows));
        j += ",\"bits_per_pixel\":" + fact(std::to_string(macpaint::kBitsPerPixel));
        j += ",\"macbinary\":" + fact(flag(l.macbinary));
        j += ",\"name\":" + (macpaint && l.macbinary ? json_string(l.name) : null);
        j += ",\"version\":" + fact(std::to_string(l.version));
        j += ",\"patterns_zero\":" + fact(flag(l.patterns_zero));
        j += ",\"loads\":" + fact(flag(whole));
        j += ",\"rows\":" + fact(std::to_string(d.rows));
        j += ",\"data_bytes\":" + fact(std::to_string(l.data_bytes));
        j += ",\"bytes_after\":" + (whole ? std::to_string(l.bytes_after) : null);
        j += ",\"recovered\":" + (recovered ? json_string(d.how) : null);
        j += ",\"error\":" + (error.empty() ? null : json_string(error)) + "}\n";
        out.out = j;
        if (recovered) out.err = recovered_line(input, d);
        return t;
    }
    if (!macpaint) {
        out.err = line(display(input), error);
        return t;
    }
    std::string s = display(input) + ": MacPaint, " + std::to_string(kWidth) + " x " + std::to_string(kRows) +
                    ", 1 bit per pixel, Run Length compression; ";
    s += l.macbinary ? "MacBinary, named \"" + l.name + "\"" : std::string("plain (no MacBinary header)");
    s += "; version " + std::to_string(l.version);
    s += l.patterns_zero ? "; patterns all zero" : "; patterns set";
    if (whole) {
        s += "; rows take " + std::to_string(l.data_bytes) + " bytes, " + std::to_string(l.bytes_after) +
             " bytes follow row " + std::to_string(kRows) + "; loads whole\n";
    } else {
        s += "; " + std::to_string(d.rows) + " rows take " + std::to_string(l.data_bytes) +
             " bytes; does not load: " + error + (recovered ? "; recovered: " + d.how : "") + "\n";
    }
    out.out = s;
    if (recovered) out.err = recovered_line(input, d);
    return t;
}

// ---- The program ---------------------------------------------------------------------------

fs::path program_directory(const char* argv0) {
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) return self.parent_path();
    return fs::absolute(argv0).parent_path();
}

// The module beside the program, as in the build tree, else where an installed
// tree keeps it (lib/macpaint-filter/ beside bin/).
fs::path default_module_path(const char* argv0) {
    const fs::path here = program_directory(argv0);
    fs::path beside = here / hostlib::module_file_name();
#ifdef MPCONV_MODULE_DIR
    std::error_code ec;
    if (!fs::exists(beside, ec)) return here / MPCONV_MODULE_DIR / hostlib::module_file_name();
#endif
    return beside;
}

// The readers' modules, found as the module is: readers/ beside the program in
// the build tree, else in the installed tree's private folder.
fs::path default_reader_folder(const char* argv0) {
    const fs::path here = program_directory(argv0);
    fs::path beside = here / "readers";
#ifdef MPCONV_MODULE_DIR
    std::error_code ec;
    if (!fs::exists(beside, ec)) return here / MPCONV_MODULE_DIR / "readers";
#endif
    return beside;
}

// Whether a picture goes to standard output: -o -, or standard input's without -o or -d.
bool writes_standard_output(const Options& o) {
    if (o.command == Command::info) return false;
    if (o.output) return *o.output == kStandardStream;
    return !o.directory && std::count(o.inputs.begin(), o.inputs.end(), kStandardStream) > 0;
}

// Runs the command; `library` is the module, loaded here and kept by the caller.
int run(const Options& o, const char* argv0, std::unique_ptr<Library>& library) {
    // As gzip does: a picture's bytes on a terminal are of no use to anyone and may upset it.
    if (writes_standard_output(o) && ::isatty(STDOUT_FILENO)) {
        std::fprintf(stderr, "mpconv: a %s picture is not written to a terminal; redirect standard output or give -o FILE\n",
                     o.command == Command::encode ? "MacPaint" : o.format == "pbm" ? "PBM" : "PNG");
        return kExitUsage;
    }
    std::vector<Plan> plans;
    if (o.command != Command::info) {
        Failure failure;
        std::error_code ec;
        if (o.directory && !fs::is_directory(*o.directory, ec) && !make_folders(*o.directory, failure)) {
            std::fprintf(stderr, "mpconv: %s\n", failure.words.c_str());
            return kExitFailed;
        }
        plans = plan_outputs(o);
        remove_temporaries_on_interrupt();
    }

    fs::path module_path = o.module.empty() ? default_module_path(argv0) : o.module;
    if (o.command == Command::encode) set_reader_folder(default_reader_folder(argv0));
    std::string error;
    library = Library::load(module_path, error);
    if (!library) {
        std::fprintf(stderr, "mpconv: %s\n", error.c_str());
        return kExitFailed;
    }
    // Only one input can be standard input, and it goes alone when it writes to
    // standard output, so jobs never share either stream.
    DescriptorTurns turns;
    const bool progress = o.command != Command::info && !o.quiet && o.inputs.size() > 1 && ::isatty(STDERR_FILENO);
    Tally tally = run_batch(o.inputs.size(), o.jobs, [&](size_t i) {
        StandardInputCopy standard_input;
        return turns.run([&]() -> Try {
            try {
                switch (o.command) {
                    case Command::info: return info_one(*library, o, o.inputs[i], standard_input);
                    case Command::decode: return decode_one(*library, o, plans[i], standard_input);
                    case Command::encode: return encode_one(*library, o, plans[i], standard_input);
                }
            } catch (const std::bad_alloc&) {
                return failed(o.inputs[i], "out of memory");
            }
            return Try{};
        });
    }, progress);
    bool unflushed = false;
    for (const Unflushable& u : flush_outputs(std::max(o.jobs, kFlushesAtOnce))) {
        std::fprintf(stderr, "mpconv: %s\n", u.failure.words.c_str());
        unflushed = true;
        // A file, not a folder: it counts as failed.
        if (std::any_of(plans.begin(), plans.end(), [&](const Plan& p) { return p.target.path == u.path; }) &&
            tally.converted > 0)
            --tally.converted, ++tally.failed;
    }
    if (o.command != Command::info && !o.quiet && (o.inputs.size() > 1 || o.verbose))
        std::fprintf(stderr, "%zu converted, %zu failed, %zu skipped\n", tally.converted, tally.failed, tally.skipped);
    return tally.failed || unflushed ? kExitFailed : kExitOk;
}

// What went to standard output through stdio (info's lines, the help) is
// flushed here: text that could not be written makes the run a failure.
int flush_standard_output(int status) {
    const bool flushed = std::fflush(stdout) == 0;
    if (flushed && !std::ferror(stdout)) return status;
    const int error = flushed ? standard_output_error : errno;
    const std::string why = error ? std::string(": ") + std::strerror(error) : "";
    std::fprintf(stderr, "mpconv: cannot write to standard output%s\n", why.c_str());
    return kExitFailed;
}

}  // namespace

int main(int argc, char** argv) {
    hold_standard_descriptors();
    Options o;
    std::optional<int> exit;
    if (std::optional<UsageError> e = parse(argc, argv, o, exit)) return report_usage(*e);
    if (exit) return flush_standard_output(*exit);
    std::unique_ptr<Library> library;
    const int status = flush_standard_output(run(o, argv[0], library));
#if !MPCONV_SANITIZED
    // Everything is written, flushed to disk and closed; unloading the module
    // and the destructors of static state change nothing outside the process.
    std::fflush(stderr);
    ::_exit(status);
#endif
    return status;
}
