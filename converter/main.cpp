// mpconv: MacPaint pictures to and from PNG and PBM, through the MacPaint filter
// module, as an imaging host would use it.
#include "batch.h"
#include "host.h"
#include "krn_stand_in.h"
#include "macpaint_layout.h"
#include "messages.h"
#include "module.h"
#include "output_file.h"
#include "readers/reader.h"
#include "writers.h"

#include <getopt.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

enum ExitStatus { kExitOk = 0, kExitFailed = 1, kExitUsage = 2 };

constexpr int kMostJobs = 1024;

// Options with a long name only.
enum LongOnly {
    kOptPngLevel = CHAR_MAX + 1,
    kOptDither,
    kOptName,
    kOptNoMacBinary,
    kOptJson,
    kOptModule,
    kOptVersion,
};

const option kLongOptions[] = {
    {"output", required_argument, nullptr, 'o'},
    {"directory", required_argument, nullptr, 'd'},
    {"no-clobber", no_argument, nullptr, 'n'},
    {"jobs", required_argument, nullptr, 'j'},
    {"quiet", no_argument, nullptr, 'q'},
    {"verbose", no_argument, nullptr, 'v'},
    {"format", required_argument, nullptr, 'f'},
    {"png-level", required_argument, nullptr, kOptPngLevel},
    {"dither", required_argument, nullptr, kOptDither},
    {"name", required_argument, nullptr, kOptName},
    {"no-macbinary", no_argument, nullptr, kOptNoMacBinary},
    {"json", no_argument, nullptr, kOptJson},
    {"module", required_argument, nullptr, kOptModule},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, kOptVersion},
    {nullptr, 0, nullptr, 0},
};
// A leading ':' has a missing value reported as ':' rather than '?'.
const char kShortOptions[] = ":o:d:nj:qvf:h";

// The options each command takes; --module, --help and --version go with all.
const char* const kInfoTakes = "j json";
const char* const kDecodeTakes = "o d n j q v f png-level";
const char* const kEncodeTakes = "o d n j q v dither name no-macbinary";

const char kHelp[] =
    "Usage: mpconv [OPTION]... COMMAND FILE...\n"
    "Converts MacPaint pictures to and from PNG and PBM through the MacPaint filter\n"
    "module, and tells what a MacPaint file holds.\n"
    "\n"
    "Commands:\n"
    "  info FILE...     describe each MacPaint file and load it to check it is whole\n"
    "  decode FILE...   MacPaint to PNG or PBM\n"
    "  encode FILE...   pictures to MacPaint: larger ones are scaled down to fit\n"
    "                   576 x 720, smaller ones centred on a white page, grey and\n"
    "                   colour dithered to black and white; it reads\n"
    "                   %s, told by their content\n"
    "\n"
    "A FILE of '-' is standard input. Without -o or -d each output is written beside\n"
    "its input, named after it (standard input's output goes to standard output).\n"
    "\n"
    "Options for decode and encode:\n"
    "  -o, --output=FILE       write the one input's picture to FILE ('-': standard\n"
    "                          output)\n"
    "  -d, --directory=DIR     write each picture into DIR, named after its input\n"
    "  -n, --no-clobber        never replace an existing file; skip that input\n"
    "  -j, --jobs=N            convert N files at a time (default: one per core;\n"
    "                          info takes it too)\n"
    "  -q, --quiet             report errors only\n"
    "  -v, --verbose           report every file, as 'IN -> OUT'\n"
    "Options for decode:\n"
    "  -f, --format=FORMAT     png or pbm (default: from the extension of -o, else png)\n"
    "      --png-level=N       zlib level of PNG output, 0 (fastest) to 9 (smallest);\n"
    "                          default %d\n"
    "Options for encode:\n"
    "      --dither=METHOD     atkinson (default), floyd-steinberg, or none (a threshold\n"
    "                          at middle grey)\n"
    "      --name=NAME         the name stored in the MacBinary header (default: the\n"
    "                          output's file name)\n"
    "      --no-macbinary      write a plain MacPaint file, without the 128-byte\n"
    "                          MacBinary header\n"
    "Options for info:\n"
    "      --json              one JSON object per file, one per line\n"
    "Other options:\n"
    "      --module=PATH       the MacPaint filter module (default: mac.so beside\n"
    "                          mpconv, else in ../lib/macpaint-filter/)\n"
    "  -h, --help              show this help and exit\n"
    "      --version           show the version and exit\n"
    "\n"
    "The output's format comes from -f or from the extension of -o: .png or .pbm for\n"
    "decode; .mac, .pntg, .pnt or none for encode.\n"
    "\n"
    "An existing output is replaced only once the new file is complete, and keeps its\n"
    "permissions; an output that is a symbolic link replaces the file it points to.\n"
    "An output that would replace an input, and outputs that two inputs would both\n"
    "write, are refused and nothing is written for them.\n"
    "decode and encode end a run of more than one file (or any run with -v) with a\n"
    "summary on standard error, such as '12 converted, 1 failed, 2 skipped'.\n"
    "\n"
    "Exit status:\n"
    "  0  every file converted or was skipped (info: every file is a MacPaint picture\n"
    "     that loads whole)\n"
    "  1  a file failed or was refused\n"
    "  2  the command line is wrong; nothing was read or written\n";

enum class Command { info, decode, encode };

struct Options {
    Command command = Command::info;
    fs::path module;
    std::optional<fs::path> output;  // -o
    std::optional<fs::path> directory;  // -d
    std::string format;  // -f, or what the extension of -o says
    bool no_clobber = false;
    unsigned jobs = 0;
    bool quiet = false, verbose = false;
    int png_level = kDefaultPngLevel;
    Dither dither = Dither::atkinson;
    std::optional<std::string> name;
    bool macbinary = true;
    bool json = false;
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
            std::printf(kHelp, readable_formats().c_str(), kDefaultPngLevel);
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
            case 'o': o.output = fs::path(optarg); break;
            case 'd': o.directory = fs::path(optarg); break;
            case 'n': o.no_clobber = true; break;
            case 'q': o.quiet = true; break;
            case 'v': o.verbose = true; break;
            case 'j': {
                int jobs;
                if (!parse_number(optarg, 1, kMostJobs, jobs))
                    return UsageError{spelling + " takes a number of jobs from 1 to " + std::to_string(kMostJobs) +
                                      ", not '" + optarg + "'"};
                o.jobs = static_cast<unsigned>(jobs);
                break;
            }
            case 'f':
                o.format = optarg;
                if (o.format != "png" && o.format != "pbm")
                    return UsageError{spelling + " takes png or pbm, not '" + o.format + "'"};
                break;
            case kOptPngLevel:
                if (!parse_number(optarg, 0, 9, o.png_level))
                    return UsageError{spelling + " takes a level from 0 to 9, not '" + std::string(optarg) + "'"};
                break;
            case kOptDither: {
                std::string v = optarg;
                if (v == "atkinson") o.dither = Dither::atkinson;
                else if (v == "floyd-steinberg") o.dither = Dither::floyd_steinberg;
                else if (v == "none") o.dither = Dither::none;
                else return UsageError{spelling + " takes atkinson, floyd-steinberg or none, not '" + v + "'"};
                break;
            }
            case kOptName:
                o.name = optarg;
                // The module keeps what follows the last of these as the name.
                if (o.name->find_first_of(":\\") != std::string::npos)
                    return UsageError{spelling + " takes a name without ':' or '\\'"};
                break;
            case kOptNoMacBinary: o.macbinary = false; break;
            case kOptJson: o.json = true; break;
            case kOptModule: o.module = optarg; break;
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
    if (o.jobs == 0) o.jobs = std::max(1u, std::thread::hardware_concurrency());
    if (std::count(o.inputs.begin(), o.inputs.end(), kStandardStream) > 1)
        return UsageError{"standard input ('-') can be read only once"};
    if (o.command == Command::info) return std::nullopt;

    if (o.output && o.directory) return UsageError{"give -o or -d, not both"};
    if (o.output && o.inputs.size() > 1) return UsageError{"-o takes one input; use -d for several"};
    if (o.directory) {
        std::error_code ec;
        if (!fs::is_directory(*o.directory, ec)) return UsageError{"no such folder: " + o.directory->string()};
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
const char16_t kStandardInputName[] = u"mpconv:standard input";

// ---- Where each output goes, and what is refused ---------------------------------------

struct Plan {
    fs::path input;
    fs::path output;  // as named; "-" for standard output
    Target target;
    std::string refusal;  // the message saying why it is refused (empty when another input's says it)
    bool refused = false;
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

// Compares every output with every input and with every other output, by what
// the names refer to, before anything is written.
std::vector<Plan> plan_outputs(const Options& o) {
    std::vector<Plan> plans(o.inputs.size());
    std::vector<std::optional<FileKey>> inputs(o.inputs.size());
    for (size_t i = 0; i < o.inputs.size(); ++i) {
        plans[i].input = o.inputs[i];
        plans[i].output = output_for(o, o.inputs[i]);
        if (plans[i].output != kStandardStream) plans[i].target = resolve_target(plans[i].output);
        inputs[i] = o.inputs[i] == kStandardStream ? standard_input_key() : existing_key(o.inputs[i]);
    }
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

// The outcome of a refused or skipped plan, or none when the work should go ahead.
std::optional<Outcome> before_work(const Options& o, const Plan& p) {
    Outcome out;
    if (p.refused) {
        out.err = p.refusal;
        return out;
    }
    std::string why;
    if (!readable_input(p.input, o.command != Command::encode, why)) {
        out.err = line(display(p.input), why);
        return out;
    }
    if (o.no_clobber && p.target.exists) {
        out.kind = Outcome::skipped;
        if (!o.quiet) out.err = line(p.output.string(), "exists; not replaced (--no-clobber)");
        return out;
    }
    return std::nullopt;
}

// Puts the bytes where the plan says.
Outcome deliver(const Options& o, const Plan& p, const std::vector<uint8_t>& bytes) {
    Outcome out;
    std::string error;
    if (p.output == kStandardStream) {
        if (!write_standard_output(bytes, error)) {
            out.err = line(display(p.input), error);
            return out;
        }
    } else {
        switch (write_file_safely(p.target, bytes, o.no_clobber, error)) {
            case Written::failed: out.err = line(display(p.input), error); return out;
            case Written::exists:
                out.kind = Outcome::skipped;
                if (!o.quiet) out.err = line(p.output.string(), "exists; not replaced (--no-clobber)");
                return out;
            case Written::done: break;
        }
    }
    out.kind = Outcome::converted;
    if (o.verbose)
        out.err = display(p.input) + " -> " + (p.output == kStandardStream ? "standard output" : p.output.string()) + "\n";
    return out;
}

// Standard input held in memory under the kernel name above, for the module to load.
struct StandardInputFile {
    bool registered = false;
    bool read(size_t limit, bool count_rest, std::vector<uint8_t>& bytes, uint64_t& total, std::string& error) {
        if (!read_standard_input(bytes, limit, count_rest, total, error)) return false;
        krnMemFileAdd(kStandardInputName, bytes.data(), static_cast<uint32_t>(bytes.size()));
        registered = true;
        return true;
    }
    ~StandardInputFile() {
        if (registered) krnMemFileRemove(kStandardInputName);
    }
};

std::string why_not_decoded(const Decoded& d, uint64_t file_size) {
    if (d.result == FLT_READ_FAILED && d.rows == 0 && file_size < 640)
        return "the file is too short to be a MacPaint picture";
    std::string why = in_words(d.result);
    if (d.result == FLT_READ_FAILED || d.result == FLT_CORRUPT_ROW)
        why += "; decoding stopped at row " + std::to_string(d.rows) + " of 720";
    return why;
}

uint64_t size_of(const fs::path& p) {
    std::error_code ec;
    uintmax_t n = fs::file_size(p, ec);
    return ec ? 0 : n;
}

// ---- decode -------------------------------------------------------------------------

Outcome decode_one(const FilterEntries& module, const Options& o, const Plan& p) {
    if (auto early = before_work(o, p)) return *early;
    Outcome out;
    StandardInputFile standard_input;
    fs::path source = p.input;
    uint64_t file_size = 0;
    if (p.input == kStandardStream) {
        std::vector<uint8_t> bytes;
        std::string error;
        if (!standard_input.read(kMostMacPaintBytes, false, bytes, file_size, error)) {
            out.err = line(display(p.input), error);
            return out;
        }
        source = fs::path(std::u16string(kStandardInputName));
    }
    Decoded d = decode_file(module, source);
    if (d.result != FLT_SUCCESS) {
        // A file's size matters only to the message, so it is looked up only here.
        if (p.input != kStandardStream) file_size = size_of(p.input);
        out.err = line(display(p.input), why_not_decoded(d, file_size));
        return out;
    }
    std::vector<uint8_t> bytes;
    std::string error;
    if (o.format == "pbm") {
        bytes = encode_pbm(d.bits);
    } else if (!encode_png(d.bits, bytes, error, o.png_level)) {
        out.err = line(display(p.input), error);
        return out;
    }
    return deliver(o, p, bytes);
}

// ---- encode -------------------------------------------------------------------------

bool read_input_image(const fs::path& input, Image& image, std::string& error) {
    if (input != kStandardStream) return read_image(input, image, error);
    // Readers may seek: standard input is copied into a temporary file first.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> spool(std::tmpfile(), std::fclose);
    if (!spool) {
        error = std::string("cannot make a temporary file for standard input: ") + std::strerror(errno);
        return false;
    }
    return copy_standard_input(spool.get(), error) && read_image(spool.get(), image, error);
}

Outcome encode_one(const FilterEntries& module, const Options& o, const Plan& p, size_t index) {
    if (auto early = before_work(o, p)) return *early;
    Outcome out;
    Image image;
    std::string error;
    if (!read_input_image(p.input, image, error)) {
        out.err = line(display(p.input), error);
        return out;
    }
    std::string name;
    if (o.name) name = *o.name;
    else if (p.output != kStandardStream) name = p.output.filename().string();
    else if (p.input != kStandardStream) name = p.input.stem().string() + ".mac";
    // The module keeps the part after the last '\' as the name; the part before
    // keeps the in-memory files of jobs running side by side apart.
    std::u16string key = u"job" + utf16_of(std::to_string(index)) + u"\\" + utf16_of(name);
    Encoded e = encode_image(module, image, key, o.dither);
    if (e.result != FLT_SUCCESS) {
        out.err = line(display(p.input), in_words(e.result));
        return out;
    }
    return deliver(o, p, o.macbinary ? e.file : data_fork(e.file));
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

struct Described {
    bool macpaint = false;
    std::string error;  // why it is not a MacPaint picture, or why it does not load whole
    MacPaintLayout layout;
    Decoded loaded;
};

Described describe(const FilterEntries& module, const fs::path& input) {
    Described d;
    std::string why;
    if (!readable_input(input, true, why)) {
        d.error = why;
        return d;
    }
    StandardInputFile standard_input;
    fs::path source = input;
    std::vector<uint8_t> bytes;
    uint64_t file_size = 0;
    if (input == kStandardStream) {
        if (!standard_input.read(kMostMacPaintBytes, true, bytes, file_size, d.error)) return d;
        source = fs::path(std::u16string(kStandardInputName));
    } else {
        std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(input.c_str(), "rb"), std::fclose);
        if (!f) {
            d.error = "cannot open the file";
            return d;
        }
        bytes.resize(kMostMacPaintBytes);
        bytes.resize(std::fread(bytes.data(), 1, bytes.size(), f.get()));
        file_size = size_of(input);
    }
    Probed p = probe_file(module, source);
    if (!p.opened) {
        d.error = "cannot open the file";
        return d;
    }
    if (p.result != FLT_SUCCESS) {
        // The probe turns a file away with one of two codes.
        d.error = p.result == FLT_READ_FAILED
                      ? "not a MacPaint file (too short, or its picture data does not look like MacPaint's)"
                  : p.result == FLT_NOT_MACPAINT ? "not a MacPaint file (its header is not MacPaint's)"
                                                 : in_words(p.result);
        return d;
    }
    d.macpaint = true;
    d.layout = describe_layout(bytes.data(), bytes.size(), file_size);
    // The loader is the judge of whether the picture loads; its bitmap is dropped.
    d.loaded = decode_file(module, source);
    if (d.loaded.result != FLT_SUCCESS) d.error = why_not_decoded(d.loaded, file_size);
    d.loaded.bits = {};
    return d;
}

Outcome info_one(const FilterEntries& module, const Options& o, const fs::path& input) {
    Described d = describe(module, input);
    Outcome out;
    const bool whole = d.macpaint && d.loaded.result == FLT_SUCCESS;
    out.kind = whole ? Outcome::converted : Outcome::failed;
    const MacPaintLayout& l = d.layout;
    if (o.json) {
        std::string j = "{\"file\":" + json_string(valid_utf8(display(input))) +
                        ",\"macpaint\":" + (d.macpaint ? "true" : "false");
        if (d.macpaint) {
            j += ",\"width\":576,\"height\":720,\"bits_per_pixel\":1";
            j += std::string(",\"macbinary\":") + (l.macbinary ? "true" : "false");
            j += ",\"name\":" + (l.macbinary ? json_string(l.name) : std::string("null"));
            j += ",\"version\":" + std::to_string(l.version);
            j += std::string(",\"patterns_zero\":") + (l.patterns_zero ? "true" : "false");
            j += std::string(",\"loads\":") + (whole ? "true" : "false");
            j += ",\"rows\":" + std::to_string(d.loaded.rows);
            j += ",\"data_bytes\":" + std::to_string(l.data_bytes);
            j += ",\"bytes_after\":" + (whole ? std::to_string(l.bytes_after) : std::string("null"));
        }
        j += ",\"error\":" + (d.error.empty() ? std::string("null") : json_string(d.error)) + "}\n";
        out.out = j;
        return out;
    }
    if (!d.macpaint) {
        out.err = line(display(input), d.error);
        return out;
    }
    std::string s = display(input) + ": MacPaint, 576 x 720, 1 bit per pixel, Run Length compression; ";
    s += l.macbinary ? "MacBinary, named \"" + l.name + "\"" : std::string("plain (no MacBinary header)");
    s += "; version " + std::to_string(l.version);
    s += l.patterns_zero ? "; patterns all zero" : "; patterns set";
    if (whole) {
        s += "; rows take " + std::to_string(l.data_bytes) + " bytes, " + std::to_string(l.bytes_after) +
             " bytes follow row 720; loads whole\n";
    } else {
        s += "; " + std::to_string(d.loaded.rows) + " rows take " + std::to_string(l.data_bytes) +
             " bytes; does not load: " + d.error + "\n";
    }
    out.out = s;
    return out;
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
    fs::path beside = here / module_file_name();
#ifdef MPCONV_MODULE_DIR
    std::error_code ec;
    if (!fs::exists(beside, ec)) return here / MPCONV_MODULE_DIR / module_file_name();
#endif
    return beside;
}

int run(const Options& o, const char* argv0) {
    std::vector<Plan> plans;
    if (o.command != Command::info) {
        plans = plan_outputs(o);
        remove_temporaries_on_interrupt();
    }

    fs::path module_path = o.module.empty() ? default_module_path(argv0) : o.module;
    FilterModule module;
    std::string error;
    if (!module.open(module_path, error)) {
        std::fprintf(stderr, "mpconv: %s\n", error.c_str());
        return kExitFailed;
    }
    // Only one input can be standard input, and it goes alone when it writes to
    // standard output, so jobs never share either stream.
    Tally tally = run_batch(o.inputs.size(), o.jobs, [&](size_t i) {
        switch (o.command) {
            case Command::info: return info_one(module, o, o.inputs[i]);
            case Command::decode: return decode_one(module, o, plans[i]);
            case Command::encode: return encode_one(module, o, plans[i], i);
        }
        return Outcome{};
    });
    if (o.command != Command::info && !o.quiet && (o.inputs.size() > 1 || o.verbose))
        std::fprintf(stderr, "%zu converted, %zu failed, %zu skipped\n", tally.converted, tally.failed, tally.skipped);
    return tally.failed ? kExitFailed : kExitOk;
}

// What went to standard output through stdio (info's lines, the help) is
// flushed here: text that could not be written makes the run a failure.
int flush_standard_output(int status) {
    const bool flushed = std::fflush(stdout) == 0;
    if (flushed && !std::ferror(stdout)) return status;
    const std::string why = flushed ? "" : std::string(": ") + std::strerror(errno);
    std::fprintf(stderr, "mpconv: cannot write to standard output%s\n", why.c_str());
    return kExitFailed;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    std::optional<int> exit;
    if (std::optional<UsageError> e = parse(argc, argv, o, exit)) return report_usage(*e);
    if (exit) return flush_standard_output(*exit);
    return flush_standard_output(run(o, argv[0]));
}
