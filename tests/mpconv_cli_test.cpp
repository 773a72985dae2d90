// mpconv as a Unix tool: the command line, what it refuses to overwrite, how it
// replaces files, standard input and output, parallel jobs, `info`, and the
// man page beside --help. Every case runs the built program in a temporary folder.
#include "files.h"
#include "mac_rows.h"
#include "mpconv_run.h"
#include "pictures.h"
#include "readers/reader.h"
#include "writers.h"

#include "writers.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <termios.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <csignal>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Splits at newlines and drops them. A last line that lacks its newline is kept but marked, so
// that a message cut short cannot pass for a whole one: "a\nb" gives "a" and "b<no newline>",
// while empty text gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    if (start < text.size()) lines.push_back(text.substr(start) + "<no newline>");
    return lines;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The keys of every line of info --json, in their order, as the man page lists them.
const std::vector<std::string> kInfoKeys = {"file",          "macpaint", "width", "height",     "bits_per_pixel",
                                            "macbinary",     "name",     "version", "patterns_zero", "loads",
                                            "rows",          "data_bytes", "bytes_after", "recovered", "error"};

// The line info --json gives for a file it could not read: every fact null.
std::string unreadable_json(const std::string& file, const std::string& error) {
    // The first and the last key are written by hand because they carry values; the loop from 1 to
    // size - 2 gives the 13 keys between them null, in the order of kInfoKeys. Neither argument is
    // escaped, so callers must pass text without quotes, backslashes or control characters.
    std::string line = "{\"file\":\"" + file + "\"";
    for (size_t i = 1; i + 1 < kInfoKeys.size(); ++i) line += ",\"" + kInfoKeys[i] + "\":null";
    return line + ",\"error\":\"" + error + "\"}\n";
}

// `text` as one word of a shell command line.
std::string shell_word(const std::string& text) {
    // Inside single quotes the shell takes everything literally except the quote itself. That one
    // is written by closing the word, adding an escaped quote and opening it again, so it's
    // becomes 'it'\''s'.
    std::string word = "'";
    for (char c : text) word += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return word + "'";
}

// Runs a bash command line inside `dir`, where $MPCONV names the built program;
// with pipefail, a pipeline fails when mpconv does. Standard input is
// /dev/null and the two outputs land in .stdout and .stderr, as with mpconv(),
// unless the line redirects them itself.
Ran shell(const std::string& command_line, const TempDir& dir) {
    const fs::path out = dir.file(".stdout"), err = dir.file(".stderr");
    // pipefail is set before anything else so that it covers the whole line, and the && keeps the
    // line from running in the wrong folder when cd fails.
    const std::string script = "set -o pipefail; cd " + quoted(dir.path) + " && " + command_line;
    // Two shells read this string: the one std::system starts, and the bash it runs. shell_word
    // makes the script a single argument, so the outer shell leaves $MPCONV alone and bash expands
    // it from the environment variable set in front of the command.
    const std::string command = std::string("MPCONV='") + MPCONV_PATH + "' bash -c " + shell_word(script) +
                                " < /dev/null > " + quoted(out) + " 2> " + quoted(err);
    const int raw = std::system(command.c_str());
    // std::system gives a wait status, not an exit code. A shell that was ended by a signal has no
    // exit code and is reported as -1, which matches no status the cases expect.
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, text_of(out), text_of(err)};
}

// Runs mpconv inside `dir` allowed only `descriptors` file descriptors (its
// RLIMIT_NOFILE), the three standard ones included and no other inherited;
// standard input is `input`, a name in `dir`, else /dev/null.
Ran with_descriptors(rlim_t descriptors, const std::vector<std::string>& args, const TempDir& dir,
                     const std::string& input = "/dev/null") {
    // argv holds pointers into these strings, so words must be complete before the loop that takes
    // them and must outlive the call to execv. execv also needs the closing null pointer to know
    // where the arguments end.
    std::vector<std::string> words = {MPCONV_PATH};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    // Made into strings before the fork, so that the child has little left to do but system calls
    // on its way to execv.
    const std::string out = dir.file(".stdout").string(), err = dir.file(".stderr").string();
    const pid_t child = fork();
    if (child == 0) {
        // The two outputs are opened before the chdir, by the path the parent will use to read
        // them back; the input is opened after it, so that a bare name such as in/p0.pbm is looked
        // up inside the folder.
        const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // The child leaves by _exit, not exit: exit would run the test program's own exit handlers
        // and flush its copied output buffers a second time. 126 stands for a failed preparation
        // and 127 for a failed execv, so neither looks like mpconv's own 0, 1 or 2.
        if (o < 0 || e < 0 || ::chdir(dir.path.c_str()) != 0) _exit(126);
        const int in = ::open(input.c_str(), O_RDONLY);
        if (in < 0) _exit(126);
        if (::dup2(in, 0) < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0) _exit(126);
        ::close_range(3, ~0u, 0);
        // Set last, after the files are opened and the spare descriptors closed, so the
        // preparation itself is not short of descriptors. Soft and hard limit are equal, so the
        // program cannot raise its allowance again.
        const rlimit limit{descriptors, descriptors};
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(126);
        ::execv(argv[0], argv.data());
        _exit(127);
    }
    int raw = 0;
    // A negative child means fork failed and there is nobody to wait for; the order of the two
    // tests keeps waitpid from being called with -1, which would wait for some other child.
    if (child < 0 || ::waitpid(child, &raw, 0) != child) return {-1, "", "fork or wait failed"};
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, text_of(out), text_of(err)};
}

// Where a run's streams go when one of them is a terminal.
enum class Terminal { standard_output, standard_error };

// Runs mpconv inside `dir` with standard output or standard error on a new
// pseudo-terminal (raw, so what mpconv writes arrives as it is), the other
// output in .stdout or .stderr, standard input from `input`. The terminal's
// bytes come back in the Ran's field for that stream.
Ran on_terminal(Terminal which, const std::vector<std::string>& args, const TempDir& dir,
                const std::string& input = "/dev/null", off_t* read_of_input = nullptr) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    // The terminal's other end can be opened once grantpt and unlockpt have run, hence the order.
    // Failures here come back as status -1 with a reason in the error text rather than as a test
    // skip.
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return {-1, "", "no pseudo-terminal"};
    // Opened here, so that the terminal has a user from the start and reading it ends only when the child is done.
    const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios raw;
    if (slave < 0 || ::tcgetattr(slave, &raw) != 0) return {-1, "", "no pseudo-terminal"};
    ::cfmakeraw(&raw);
    // Without raw mode the terminal would turn each newline into a carriage return and a newline,
    // and the comparisons of what was written would fail.
    if (::tcsetattr(slave, TCSANOW, &raw) != 0) return {-1, "", "cannot make the terminal raw"};
    std::vector<std::string> words = {MPCONV_PATH};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    // The stream that is not on the terminal goes to the same file name the other runners use, and
    // is read back from there once the child has ended.
    const std::string other = dir.file(which == Terminal::standard_output ? ".stderr" : ".stdout").string();
    // Shared with the child, so that how far it read shows in the offset afterwards.
    const int in = ::open(input.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return {-1, "", "cannot open " + input};
    const pid_t child = fork();
    if (child == 0) {
        const int file = ::open(other.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (file < 0 || ::chdir(dir.path.c_str()) != 0) _exit(126);
        const bool out_on_terminal = which == Terminal::standard_output;
        // Standard input, output and error are put in place in one go; the flag decides which of
        // the two outputs gets the terminal and which the file. The originals lie above 2 and are
        // closed next, so the program starts with three descriptors and nothing else.
        if (::dup2(in, 0) < 0 || ::dup2(out_on_terminal ? slave : file, 1) < 0 ||
            ::dup2(out_on_terminal ? file : slave, 2) < 0)
            _exit(126);
        ::close_range(3, ~0u, 0);
        ::execv(argv[0], argv.data());
        _exit(127);
    }
    ::close(slave);
    // What reaches the terminal, until the child's end closes it (read then fails with EIO).
    std::string seen;
    char buffer[4096];
    // Reading goes on before the wait below. A terminal buffers a limited amount, so a child with
    // much to say would block on its write while the parent waited for it to end. With a failed
    // fork the loop is not entered.
    for (ssize_t n; child > 0 && (n = ::read(master, buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        seen.append(buffer, static_cast<size_t>(n));
    }
    ::close(master);
    int status = 0;
    const bool waited = child > 0 && ::waitpid(child, &status, 0) == child;
    // Parent and child share one open file, and with it one position, so the place the child's
    // reads stopped at can be asked for here. An offset of 0 means that nothing was read.
    if (read_of_input) *read_of_input = ::lseek(in, 0, SEEK_CUR);
    ::close(in);
    if (!waited) return {-1, "", "fork or wait failed"};
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    const std::string captured = text_of(other);
    // Puts the terminal's bytes in the field of the stream that was on it and the file's text in
    // the other, so callers read out and err as with the other runners.
    return which == Terminal::standard_output ? Ran{code, seen, captured} : Ran{code, captured, seen};
}

// What a person sees of `bytes` on a terminal: a carriage return goes back
// to the start of the line, and what follows writes over what is there.
std::string screen_of(const std::string& bytes) {
    // Keeps the screen as lines of text and a column. Starting with one empty line means
    // lines.back() is valid from the first character on.
    std::vector<std::string> lines(1);
    size_t column = 0;
    for (char c : bytes) {
        if (c == '\r') {
            column = 0;
        } else if (c == '\n') {
            lines.emplace_back();
            column = 0;
        } else {
            std::string& l = lines.back();
            // Writing over a character replaces it, and writing at the end of the line adds to it.
            // Text left of what is written later survives: "12/12\rok" shows "ok/12", so a
            // progress line has to be blanked out to vanish.
            if (column < l.size()) l[column] = c;
            else l += c;
            ++column;
        }
    }
    std::string text;
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string l = lines[i];
        // Blanks at the end of a line cannot be seen, and they are what remains of a line erased
        // with spaces. For a line of nothing but blanks find_last_not_of gives npos, and adding 1
        // makes that 0, so the whole line goes.
        l.erase(l.find_last_not_of(' ') + 1);
        // The lines before the last were ended by a newline and get it back. Something left on the
        // last line is marked, in the same words lines_of uses, so a progress line that was not
        // cleared shows up in the comparison.
        if (i + 1 < lines.size()) text += l + "\n";
        else if (!l.empty()) text += l + "<no newline>";
    }
    return text;
}

// A MacPaint file with the MacBinary fields that depend on when it was saved
// (the dates, and the header's checksum over them) zeroed, for comparing
// files saved at different moments.
std::vector<uint8_t> timeless(std::vector<uint8_t> file) {
    // The size is tested first, so that a short file is not read past its end. The type PNTG at
    // byte 65 marks a MacBinary header; other bytes, such as a PNG or a plain MacPaint file, come
    // back unchanged, so callers can pass whatever a command wrote.
    if (file.size() >= 128 && std::string(file.begin() + 65, file.begin() + 69) == "PNTG") {
        // Two dates of four bytes each fill 91 to 98, and the checksum takes 124 and 125. The
        // checksum has to go as well, since it changes with the dates it covers.
        std::fill(file.begin() + 91, file.begin() + 99, 0);
        std::fill(file.begin() + 124, file.begin() + 126, 0);
    }
    return file;
}

// A folder holding a MacPaint picture, its PNG and its PBM.
struct Pictures {
    TempDir dir;
    // Made with a MacBinary header, so its rows start at byte 640: 128 bytes of MacBinary and 512
    // of MacPaint header.
    std::vector<uint8_t> mac = macpaint_file(drawn_picture(), true);
    std::vector<uint8_t> png;
    // The PNG comes from the program itself, so comparisons with it show that two ways of running
    // mpconv agree, not that the pixels are right. The check is an EXPECT because an ASSERT
    // returns from its function and cannot be used in a constructor. After this pic.mac, pic.pbm
    // and pic.png exist, so commands that make up one of these names meet an existing file.
    Pictures() {
        write_file(dir.file("pic.mac"), mac);
        write_file(dir.file("pic.pbm"), to_pbm(drawn_picture()));
        Ran r = mpconv("decode pic.mac -o pic.png", dir);
        EXPECT_EQ(r.status, 0) << r.err;
        png = read_file(dir.file("pic.png"));
    }
};

// ---- Usage errors -----------------------------------------------------------------------

TEST(MpconvCommandLine, UsageErrorsSayOneLineAndWriteNothing) {
    struct Case {
        const char* args;
        const char* message;  // the first line, after "mpconv: "
    };
    // The message quotes an option as it was typed, so -o and --output without a value differ in
    // it. Limits are tried at their edges: 1023K is one K below the least size of 1M, 1025 jobs is
    // one above the most, and compression level 10 is one above 9.
    const Case cases[] = {
        {"", "no command given"},
        {"convert pic.mac", "unknown command 'convert'"},
        {"decode", "decode needs at least one file"},
        {"--bogus info pic.mac", "unknown option --bogus"},
        {"decode -x pic.mac", "unknown option -x"},
        {"decode pic.mac -o", "option -o needs a value"},
        {"decode pic.mac --output", "option --output needs a value"},
        {"info --json=yes pic.mac", "option --json takes no value"},
        {"decode pic.mac -o x.gif", "cannot tell the format of 'x.gif': decode writes .png or .pbm (or give -f)"},
        {"decode pic.mac -o out", "cannot tell the format of 'out': decode writes .png or .pbm (or give -f)"},
        {"decode pic.mac -f pbm -o x.png", "-f pbm contradicts the name 'x.png'"},
        {"decode pic.mac -f gif", "-f takes png or pbm, not 'gif'"},
        {"decode pic.mac -o a.png -o b.png", "-o is given more than once"},
        {"decode pic.mac --output=a.png -o b.png", "-o is given more than once"},
        {"decode pic.mac pic.pbm -o c.png", "-o takes one input; use -d for several"},
        {"decode pic.mac -o a.png -d .", "give -o or -d, not both"},
        {"decode pic.mac -d pic.pbm", "not a folder: pic.pbm"},
        {"decode pic.mac -o ''", "-o takes a file name ('-' for standard output), not ''"},
        {"decode pic.mac --output=", "--output takes a file name ('-' for standard output), not ''"},
        {"encode pic.pbm -d ''", "-d takes a folder name, not ''"},
        {"decode -n --force pic.mac", "give -n or --force, not both"},
        {"info --force pic.mac", "info does not take --force"},
        {"decode --max-memory=1G pic.mac", "decode does not take --max-memory"},
        {"encode --max-memory=0 pic.pbm", "--max-memory takes a size of at least 1M, such as 64M or 2G, not '0'"},
        {"encode --max-memory=1023K pic.pbm", "--max-memory takes a size of at least 1M, such as 64M or 2G, not '1023K'"},
        {"encode --max-memory=12X pic.pbm", "--max-memory takes a size of at least 1M, such as 64M or 2G, not '12X'"},
        {"encode --max-memory=-5M pic.pbm", "--max-memory takes a size of at least 1M, such as 64M or 2G, not '-5M'"},
        {"encode --max-memory=M pic.pbm", "--max-memory takes a size of at least 1M, such as 64M or 2G, not 'M'"},
        {"encode --max-memory=99999999999G pic.pbm",
         "--max-memory takes a size of at least 1M, such as 64M or 2G, not '99999999999G'"},
        {"encode --max-memory=1M --max-memory=2M pic.pbm", "--max-memory is given more than once"},
        {"decode pic.mac --dither none", "decode does not take --dither"},
        {"decode pic.mac --name x", "decode does not take --name"},
        {"decode pic.mac --no-macbinary", "decode does not take --no-macbinary"},
        {"decode pic.mac --png-level 10", "--png-level takes a level from 0 to 9, not '10'"},
        {"decode pic.mac -j -1", "-j takes a number of jobs from 1 to 1024 (0: one per core), not '-1'"},
        {"decode pic.mac -j 1025", "-j takes a number of jobs from 1 to 1024 (0: one per core), not '1025'"},
        {"decode pic.mac --jobs=many", "--jobs takes a number of jobs from 1 to 1024 (0: one per core), not 'many'"},
        {"decode -qv pic.mac", "give -q or -v, not both"},
        {"decode - - -o x.png", "standard input ('-') can be read only once"},
        {"decode - -d .", "standard input has no name to write into .; use -o"},
        {"encode pic.pbm -o x.png", "encode writes MacPaint, not '.png': name the output .mac, .pntg or .pnt"},
        {"encode pic.pbm -f pbm", "encode does not take -f"},
        {"encode pic.pbm --png-level=3", "encode does not take --png-level"},
        {"encode pic.pbm --dither ordered", "--dither takes atkinson, floyd-steinberg (or floyd, fs) or none, not 'ordered'"},
        {"encode pic.pbm --dither Floyd_Steinberg", "--dither takes atkinson, floyd-steinberg (or floyd, fs) or none, not 'Floyd_Steinberg'"},
        {"decode pic.mac -f GIF", "-f takes png or pbm, not 'GIF'"},
        {"decode pic.mac -f PBM -o x.png", "-f pbm contradicts the name 'x.png'"},
        // Options that would be dropped without a word.
        {"encode pic.pbm --no-macbinary --name Sunset", "give --name or --no-macbinary, not both"},
        {"encode --name=Sunset --no-macbinary pic.pbm -o x.mac", "give --name or --no-macbinary, not both"},
        {"decode pic.mac -f pbm --png-level 9", "--png-level is for PNG output, not PBM"},
        {"decode pic.mac --png-level=1 -o x.pbm", "--png-level is for PNG output, not PBM"},
        {"decode pic.mac --png-level=1 -f PBM -o -", "--png-level is for PNG output, not PBM"},
        {"encode pic.pbm --name a:b", "--name takes a name without ':', '\\' or '/'"},
        {"encode pic.pbm --name a/b", "--name takes a name without ':', '\\' or '/'"},
        {"encode pic.pbm --json", "encode does not take --json"},
        {"info pic.mac -o y", "info does not take -o"},
        {"info pic.mac -d .", "info does not take -d"},
        {"info -n pic.mac", "info does not take -n"},
        {"info -v pic.mac", "info does not take -v"},
    };
    // One folder serves all the cases, since a usage error must leave it as it was; the listing
    // taken here is compared again after each run, so the first command that writes something is
    // named.
    Pictures p;
    const std::vector<std::string> before = listing(p.dir);
    for (const Case& c : cases) {
        Ran r = mpconv(c.args, p.dir);
        // Status 2 is kept for a command line that makes no sense; a command that was understood
        // but failed on a file gives 1, as the later tests show.
        EXPECT_EQ(r.status, 2) << c.args;
        // Compared whole, not in part: the message line, the hint line and nothing after them.
        EXPECT_EQ(r.err, std::string("mpconv: ") + c.message + "\nTry 'mpconv --help'.\n") << c.args;
        EXPECT_EQ(r.out, "") << c.args;
        EXPECT_EQ(listing(p.dir), before) << c.args << ": nothing is written";
    }
}

// ---- The forms getopt_long allows -----------------------------------------------------

TEST(MpconvCommandLine, OptionSpellingsAllWork) {
    // Here the command line matters, not the conversion: each spelling must lead to the named
    // file, in the named format, with the drawn picture in it.
    struct Case {
        const char* args;
        const char* output;  // the file it must write
        const char* format;  // "png", "pbm" or "mac"
    };
    // Names already taken need --force when mpconv makes them up: pic.mac and pic.pbm are in the
    // folder before the run, which is why the two cases writing them without -o carry it. What
    // follows -- is a file even when it starts with a dash, and short options may be joined, as in
    // -nqo out.pbm.
    const Case cases[] = {
        {"decode pic.mac -o out.png", "out.png", "png"},
        {"decode pic.mac --output=out.png", "out.png", "png"},
        {"decode pic.mac --output out.pbm", "out.pbm", "pbm"},
        {"decode -fpbm pic.mac -o out", "out", "pbm"},
        {"decode --format=pbm -o out.PBM pic.mac", "out.PBM", "pbm"},
        {"-q decode pic.mac -o out.png", "out.png", "png"},
        {"decode -nqo out.pbm pic.mac", "out.pbm", "pbm"},
        {"decode -j2 -o out.png -- -dash.mac", "out.png", "png"},
        {"decode --png-level=9 pic.mac -o out.png", "out.png", "png"},
        {"encode --dither=none pic.pbm -o out.mac", "out.mac", "mac"},
        {"encode pic.pbm -o out.pntg", "out.pntg", "mac"},
        {"encode pic.pbm -o Untitled", "Untitled", "mac"},
        {"encode --force -v -- pic.pbm", "pic.mac", "mac"},
        {"encode --max-memory=64M pic.pbm -o out.mac", "out.mac", "mac"},
        {"encode --max-memory 1048576 pic.pbm -o out.mac", "out.mac", "mac"},
        {"encode --max-memory=2g pic.pbm -o out.mac", "out.mac", "mac"},
        {"encode --max-memory=4096k pic.pbm -o out.mac", "out.mac", "mac"},
        {"decode --force pic.mac -f pbm", "pic.pbm", "pbm"},
        // Names of formats and ditherings in any case, the short names of Floyd-Steinberg, and -j 0.
        {"decode pic.mac -f PBM -o out", "out", "pbm"},
        {"decode pic.mac --format=Png -o out.png", "out.png", "png"},
        {"decode pic.mac -f PNG --png-level 1 -o OUT.PNG", "OUT.PNG", "png"},
        {"decode -j 0 pic.mac -o out.pbm", "out.pbm", "pbm"},
        {"decode --jobs=0 -f pbm -d sub pic.mac -- -dash.mac", "sub/-dash.pbm", "pbm"},
        {"encode --dither=ATKINSON pic.pbm -o out.mac", "out.mac", "mac"},
        {"encode --dither=fs pic.pbm -o out.mac", "out.mac", "mac"},
        {"encode --dither Floyd pic.pbm -o out.mac", "out.mac", "mac"},
        {"encode --dither=Floyd-Steinberg pic.pbm -o out.mac", "out.mac", "mac"},
        {"encode --dither=None --no-macbinary pic.pbm -o out.mac", "out.mac", "plain mac"},
    };
    for (const Case& c : cases) {
        // A fresh folder for each case, because many of them write the same out.png or out.mac,
        // and a file left from the case before could hide one that was not written.
        Pictures p;
        write_file(p.dir.file("-dash.mac"), p.mac);
        Ran r = mpconv(c.args, p.dir);
        ASSERT_EQ(r.status, 0) << c.args << "\n" << r.err;
        std::vector<uint8_t> out = read_file(p.dir.file(c.output));
        std::string format = c.format;
        if (format == "pbm") {
            EXPECT_EQ(from_pbm(out), drawn_picture()) << c.args;
        }
        if (format == "png") {
            Image image;
            std::string error;
            ASSERT_TRUE(read_image(p.dir.file(c.output), image, error)) << c.args << ": " << error;
            EXPECT_EQ(image.width, 576) << c.args;
        }
        // "plain mac" is a file without the MacBinary header, whose rows start at 512 instead of
        // 640. Only the rows are compared; the header holds a date and a name, and bytes may
        // follow the rows. The size is asserted first because the iterators below must not run
        // past the end.
        if (format == "mac" || format == "plain mac") {
            const size_t header = format == "mac" ? 640 : 512;
            std::vector<uint8_t> rows = encoded_rows(drawn_picture());
            ASSERT_GE(out.size(), header + rows.size()) << c.args;
            EXPECT_EQ(std::vector<uint8_t>(out.begin() + static_cast<long>(header),
                                           out.begin() + static_cast<long>(header + rows.size())),
                      rows)
                << c.args;
        }
    }
}

// ---- Never lose the user's data ----------------------------------------------------------

// Each case makes files in a folder, runs one command there, and checks that
// the inputs are untouched and what the command said.
TEST(MpconvDataSafety, AnOutputThatIsAnInputIsRefused) {
    struct Case {
        const char* args;
        const char* message;
    };
    // What counts is which file a name leads to, not how it is spelled: ./pic.mac, sub/../pic.mac,
    // a hard link and a symbolic link all reach pic.mac. decode mac.png makes up the output name
    // mac.png from its input and so meets itself, and encode png.mac does the same the other way
    // round.
    const Case cases[] = {
        {"decode -f pbm pic.mac -o pic.mac", "mpconv: pic.mac: its output pic.mac is this input itself; not converted"},
        {"decode -f pbm pic.mac -o ./pic.mac", "mpconv: pic.mac: its output ./pic.mac is this input itself; not converted"},
        {"decode -f pbm ./pic.mac -o sub/../pic.mac", "mpconv: ./pic.mac: its output sub/../pic.mac is this input itself"},
        {"decode -f pbm pic.mac -o hard.mac", "mpconv: pic.mac: its output hard.mac is this input itself"},
        {"decode -f pbm pic.mac -o link.mac", "mpconv: pic.mac: its output link.mac is this input itself"},
        {"decode mac.png", "mpconv: mac.png: its output mac.png is this input itself"},
        {"encode png.mac", "mpconv: png.mac: its output png.mac is this input itself"},
        {"encode pic.pbm pic.mac", "mpconv: pic.pbm: its output pic.mac is the input pic.mac; not converted"},
        {"decode -f pbm - -o pic.mac", "mpconv: standard input: its output pic.mac is this input itself"},
    };
    for (const Case& c : cases) {
        Pictures p;
        // The folder has to exist, or sub/../pic.mac would lead nowhere and the case would fail
        // for another reason.
        fs::create_directory(p.dir.file("sub"));
        fs::create_hard_link(p.dir.file("pic.mac"), p.dir.file("hard.mac"));
        fs::create_symlink("pic.mac", p.dir.file("link.mac"));
        write_file(p.dir.file("mac.png"), p.mac);  // MacPaint under a PNG's name
        write_file(p.dir.file("png.mac"), p.png);  // and the other way round
        const std::vector<uint8_t> pbm = read_file(p.dir.file("pic.pbm"));
        // Standard input is pic.mac in every case, though the last one alone reads it: there the
        // output is the very file that standard input was opened from.
        Ran r = mpconv(c.args, p.dir, p.dir.file("pic.mac"));
        EXPECT_EQ(r.status, 1) << c.args;
        // A part is enough, since with two inputs more lines follow the message.
        EXPECT_TRUE(contains(r.err, c.message)) << c.args << "\nhave: " << r.err << "want: " << c.message;
        EXPECT_EQ(read_file(p.dir.file("pic.mac")), p.mac) << c.args;
        EXPECT_EQ(read_file(p.dir.file("mac.png")), p.mac) << c.args;
        EXPECT_EQ(read_file(p.dir.file("png.mac")), p.png) << c.args;
        EXPECT_EQ(read_file(p.dir.file("pic.pbm")), pbm) << c.args;
        // Reading link.mac's content would not tell a link from a copy put in its place, so the
        // link itself is looked at.
        EXPECT_TRUE(fs::is_symlink(p.dir.file("link.mac"))) << c.args;
    }
}

// Three inputs in one run: other.pbm would write other.mac, which is an input; other.mac would
// write itself; pic.pbm writes pic.mac, which is not an input and is replaced because of --force.
// So one is converted and two fail, and --force does not lift the protection of an input.
TEST(MpconvDataSafety, TheOtherInputsStillConvertBesideARefusedOne) {
    Pictures p;
    const std::vector<uint8_t> other = macpaint_file(noise_picture(3), false);
    write_file(p.dir.file("other.mac"), other);
    write_file(p.dir.file("other.pbm"), to_pbm(noise_picture(5)));
    write_file(p.dir.file("pic.mac"), {'o', 'l', 'd'});  // not an input: replaced, as --force says
    Ran r = mpconv("encode --force other.pbm pic.pbm other.mac", p.dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "mpconv: other.pbm: its output other.mac is the input other.mac; not converted\n")) << r.err;
    EXPECT_TRUE(contains(r.err, "mpconv: other.mac: its output other.mac is this input itself; not converted\n")) << r.err;
    EXPECT_TRUE(contains(r.err, "1 converted, 2 failed, 0 skipped\n")) << r.err;
    EXPECT_EQ(read_file(p.dir.file("other.mac")), other);
    // The refused input is still whole as well: its pixels are those written at the start.
    EXPECT_EQ(from_pbm(read_file(p.dir.file("other.pbm"))), noise_picture(5));
    std::vector<uint8_t> written = read_file(p.dir.file("pic.mac"));
    std::vector<uint8_t> rows = encoded_rows(drawn_picture());
    ASSERT_GE(written.size(), 640 + rows.size());
    EXPECT_EQ(std::vector<uint8_t>(written.begin() + 640, written.begin() + 640 + static_cast<long>(rows.size())), rows);
}

TEST(MpconvDataSafety, TwoInputsForOneOutputAreBothRefused) {
    struct Case {
        const char* args;
        std::vector<std::string> refused;  // outputs that must not exist
        std::vector<std::string> written;
        const char* message;
    };
    // A clash is told with the names as the user typed them, two joined with "both" and "neither",
    // three with "all" and "none". Giving one file twice is a clash too, and a folder reached
    // through link-to-out is named that way in the message although the files would land in out.
    const Case cases[] = {
        {"encode a/pic.png b/pic.png c.png -d out", {"out/pic.mac"}, {"out/c.mac"},
         "mpconv: a/pic.png and b/pic.png would both be written to out/pic.mac; neither is converted\n"},
        {"encode a/pic.png ./a/pic.png a/../b/pic.png -d out", {"out/pic.mac"}, {},
         "mpconv: a/pic.png, ./a/pic.png and a/../b/pic.png would all be written to out/pic.mac; none is converted\n"},
        {"decode a/x.mac b/x.mac -d out -f pbm", {"out/x.pbm"}, {}, "would both be written to out/x.pbm"},
        {"decode a/x.mac a/x.mac -d out", {"out/x.png"}, {}, "would both be written to out/x.png"},
        {"decode a/x.mac b/x.mac -d link-to-out", {"out/x.png"}, {}, "would both be written to link-to-out/x.png"},
    };
    for (const Case& c : cases) {
        Pictures p;
        for (const char* d : {"a", "b", "out"}) fs::create_directory(p.dir.file(d));
        // A link to the folder, so that the clash has to be found in a path that is not the
        // folder's own name.
        fs::create_directory_symlink("out", p.dir.file("link-to-out"));
        write_file(p.dir.file("a/pic.png"), p.png);
        write_file(p.dir.file("b/pic.png"), p.png);
        write_file(p.dir.file("c.png"), p.png);
        write_file(p.dir.file("a/x.mac"), p.mac);
        write_file(p.dir.file("b/x.mac"), p.mac);
        Ran r = mpconv(c.args, p.dir);
        EXPECT_EQ(r.status, 1) << c.args;
        EXPECT_TRUE(contains(r.err, c.message)) << c.args << "\nhave: " << r.err;
        // Two lines whatever the number of inputs that clash: the message names them together and
        // the summary follows. In the first case c.png converts beside them without a line of its
        // own.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << c.args << ": one message and the summary\n" << r.err;
        for (const std::string& f : c.refused) EXPECT_FALSE(fs::exists(p.dir.file(f))) << c.args << ": " << f;
        for (const std::string& f : c.written) EXPECT_TRUE(fs::exists(p.dir.file(f))) << c.args << ": " << f;
        EXPECT_EQ(read_file(p.dir.file("a/pic.png")), p.png);
        EXPECT_EQ(read_file(p.dir.file("b/x.mac")), p.mac);
    }
}

TEST(MpconvDataSafety, NoClobberSkipsWhatExists) {
    struct Case {
        const char* args;
        const char* existing;
        const char* message;
    };
    // The option in its short and long form, with a name the user gave and with one made up in a
    // folder. The message names the option, which tells it from the refusal without -n, where
    // --force is suggested.
    const Case cases[] = {
        {"encode -n pic.pbm -o old.mac", "old.mac", "mpconv: old.mac: exists; not replaced (--no-clobber)\n"},
        {"decode --no-clobber pic.mac -o old.png", "old.png", "mpconv: old.png: exists; not replaced (--no-clobber)\n"},
        {"decode -n pic.mac -o link.png", "link.png", "mpconv: link.png: exists; not replaced (--no-clobber)\n"},
        {"decode -n -f pbm pic.mac -d sub", "sub/pic.pbm", "mpconv: sub/pic.pbm: exists; not replaced (--no-clobber)\n"},
    };
    for (const Case& c : cases) {
        Pictures p;
        const std::vector<uint8_t> old = {'o', 'l', 'd', '\n'};
        fs::create_directory(p.dir.file("sub"));
        write_file(p.dir.file(c.existing), old);
        // The file written just above is a plain one; for this case it is taken away and a link to
        // target.png put there. Reading link.png afterwards follows the link, so the comparison
        // shows whether target.png was changed.
        if (std::string(c.existing) == "link.png") {
            fs::remove(p.dir.file("link.png"));
            write_file(p.dir.file("target.png"), old);
            fs::create_symlink("target.png", p.dir.file("link.png"));
        }
        Ran r = mpconv(c.args, p.dir);
        // With -n a file already there is what the user expected, so the run succeeds; the same
        // situation without -n gives status 1.
        EXPECT_EQ(r.status, 0) << c.args << ": a skipped file is no failure";
        EXPECT_EQ(r.err, c.message) << c.args;
        EXPECT_EQ(read_file(p.dir.file(c.existing)), old) << c.args;
        EXPECT_EQ(read_file(p.dir.file("pic.mac")), p.mac) << c.args;
    }
    // What does not exist yet is still written.
    Pictures p;
    // /dev/null exists already, and a name given with -o is normally replaced by renaming a new
    // file over it. For a device that would put a plain file in its place, hence the look at its
    // type on the next lines.
    Ran null = mpconv("decode pic.mac -f pbm -o /dev/null", p.dir);
    EXPECT_EQ(null.status, 0) << "a device is written to, not replaced: " << null.err;
    EXPECT_TRUE(fs::is_character_file("/dev/null"));
    // The other half of -n: a name not yet taken is written as without the option.
    Ran r = mpconv("encode -n pic.pbm -o new.mac", p.dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::exists(p.dir.file("new.mac")));
}

// A colour photograph as a user has it: PNG, RGB, nothing a MacPaint round trip keeps.
std::vector<uint8_t> colour_png() {
    Image photo;
    photo.width = 64;
    photo.height = 48;
    photo.channels = 3;
    // Three values for each pixel, side by side: with x = 10 and y = 2 they are 40, 50 and 60.
    // Larger sums wrap around at 256, which gives sharp edges beside the smooth slopes.
    for (int y = 0; y < photo.height; ++y)
        for (int x = 0; x < photo.width; ++x)
            for (int c = 0; c < 3; ++c) photo.pixels.push_back(static_cast<uint8_t>(x * 4 + y * 5 * c));
    std::vector<uint8_t> png;
    std::string error;
    // An EXPECT, since an ASSERT returns without a value and this function has to return the
    // bytes.
    EXPECT_TRUE(encode_png(photo, png, error)) << error;
    return png;
}

// Each spelling of a dithering gives the very file its canonical name gives,
// and the three canonical ones differ on a colour photograph.
TEST(MpconvCommandLine, DitheringNamesInAnyCaseDitherAlike) {
    struct Case {
        const char* spelling;
        const char* canonical;
    };
    const Case cases[] = {
        {"ATKINSON", "atkinson"}, {"Atkinson", "atkinson"},  {"fs", "floyd-steinberg"},
        {"FS", "floyd-steinberg"}, {"floyd", "floyd-steinberg"}, {"Floyd-Steinberg", "floyd-steinberg"},
        {"NONE", "none"},
    };
    TempDir dir;
    write_file(dir.file("photo.png"), colour_png());
    // Files are compared byte for byte here, and a MacPaint file carries the time it was saved. A
    // fixed SOURCE_DATE_EPOCH keeps that time the same over all the runs below.
    ScopedEnvironment fixed("SOURCE_DATE_EPOCH", kFixedSaveTime);
    // The reference files by canonical name; each spelling is later held against one of them.
    std::map<std::string, std::vector<uint8_t>> made;
    for (const char* name : {"atkinson", "floyd-steinberg", "none"}) {
        Ran r = mpconv(std::string("encode --dither ") + name + " photo.png -o " + name + ".mac", dir);
        ASSERT_EQ(r.status, 0) << name << ": " << r.err;
        made[name] = read_file(dir.file(std::string(name) + ".mac"));
    }
    // Without these three, spellings that were all taken for the same dithering would pass the
    // loop below.
    EXPECT_NE(made["atkinson"], made["floyd-steinberg"]);
    EXPECT_NE(made["atkinson"], made["none"]);
    EXPECT_NE(made["floyd-steinberg"], made["none"]);
    for (const Case& c : cases) {
        // The output goes to standard output, which has no file name to store. --name supplies the
        // one the reference file got from its -o, such as atkinson.mac; otherwise the two headers
        // would differ.
        Ran r = mpconv(std::string("encode --dither=") + c.spelling + " photo.png -o - --name " + c.canonical + ".mac", dir);
        ASSERT_EQ(r.status, 0) << c.spelling << ": " << r.err;
        // Compared inside EXPECT_TRUE, so that a difference gives one line instead of two files
        // printed byte by byte.
        EXPECT_TRUE(std::vector<uint8_t>(r.out.begin(), r.out.end()) == made[c.canonical])
            << c.spelling << " dithers as " << c.canonical << " does";
    }
}

// encode makes photo.mac from photo.png, and decoding that makes up the name photo.png again,
// where the colour original still is. The second step must refuse, because what it would write has
// one bit per pixel and the colours would be gone.
TEST(MpconvDataSafety, ARoundTripLeavesTheOriginalAsItWas) {
    TempDir dir;
    const std::vector<uint8_t> photo = colour_png();
    write_file(dir.file("photo.png"), photo);
    Ran r = mpconv("encode photo.png", dir);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(fs::exists(dir.file("photo.mac")));
    r = mpconv("decode photo.mac", dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "mpconv: photo.png: exists; not replaced (--force replaces it)\n");
    EXPECT_EQ(read_file(dir.file("photo.png")), photo) << "the colour original is kept byte for byte";
    // The whole folder is compared, so a temporary file left by the refused run would show as a
    // third name.
    EXPECT_EQ(listing(dir), (std::vector<std::string>{"photo.mac", "photo.png"})) << "nothing else is written";
    // Asked for, it is replaced by the page the MacPaint file holds.
    r = mpconv("decode --force -f pbm photo.mac -o page.pbm", dir);
    // The same page as a PBM first; it is the reference for the PNG that the next command puts in
    // the original's place.
    ASSERT_EQ(r.status, 0) << r.err;
    r = mpconv("decode --force photo.mac", dir);
    ASSERT_EQ(r.status, 0) << r.err;
    Image page;
    std::string error;
    ASSERT_TRUE(read_image(dir.file("photo.png"), page, error)) << error;
    EXPECT_EQ(page.width, 576);
    // One channel instead of three shows that the photograph was really replaced.
    EXPECT_EQ(page.channels, 1);
    const Picture want = from_pbm(read_file(dir.file("page.pbm")));
    // Asserted before the loop, which indexes this buffer by pixel number.
    ASSERT_EQ(want.size(), kPictureBytes);
    // The PNG's pixels take a byte each, with 0 for black; the PBM's take a bit each, first pixel
    // highest, with 1 for black. Pixel 10 is bit 0x20 of byte 1. A row of 576 pixels fills 72
    // bytes exactly, so one running index works across rows.
    for (size_t i = 0; i < page.pixels.size(); ++i)
        ASSERT_EQ(page.pixels[i] == 0, (want[i / 8] & (0x80 >> (i % 8))) != 0) << "pixel " << i;
}

// Outputs whose names mpconv makes up from their inputs' never replace a file
// unless --force says so; a name the user gives with -o does (unless -n).
TEST(MpconvDataSafety, NamesMpconvMakesUpNeverReplaceAFile) {
    struct Case {
        const char* args;
        std::vector<std::string> existing;  // files holding "old" beforehand
        int status;
        std::string err;
        std::vector<std::string> kept;     // still "old" afterwards
        std::vector<std::string> written;  // holding the new picture afterwards
    };
    const std::string refused = ": exists; not replaced (--force replaces it)\n";
    // Who chose the name decides: "decode -f pbm pic.mac" makes up pic.pbm and is refused, while
    // "decode pic.mac -o pic.pbm" replaces it without --force. A link as input gives its own name
    // to the output, so link.mac leads to link.pbm, and through that link to target.pbm.
    const Case cases[] = {
        {"decode -f pbm pic.mac", {"pic.pbm"}, 1, "mpconv: pic.pbm" + refused, {"pic.pbm"}, {}},
        {"decode -f pbm pic.mac -d out", {"out/pic.pbm"}, 1, "mpconv: out/pic.pbm" + refused, {"out/pic.pbm"}, {}},
        {"encode drawing.pbm", {"drawing.mac"}, 1, "mpconv: drawing.mac" + refused, {"drawing.mac"}, {}},
        {"encode --force drawing.pbm", {"drawing.mac"}, 0, "", {}, {"drawing.mac"}},
        {"decode -f pbm link.mac", {"target.pbm"}, 1, "mpconv: link.pbm" + refused, {"target.pbm"}, {}},
        {"decode -f pbm pic.mac other.mac", {"pic.pbm"}, 1,
         "mpconv: pic.pbm" + refused + "1 converted, 1 failed, 0 skipped\n", {"pic.pbm"}, {"other.pbm"}},
        {"decode -f pbm --force pic.mac", {"pic.pbm"}, 0, "", {}, {"pic.pbm"}},
        {"decode -f pbm --force pic.mac -d out", {"out/pic.pbm"}, 0, "", {}, {"out/pic.pbm"}},
        {"decode -f pbm --force link.mac", {"target.pbm"}, 0, "", {}, {"target.pbm"}},
        {"decode pic.mac -o pic.pbm", {"pic.pbm"}, 0, "", {}, {"pic.pbm"}},
        {"decode -n pic.mac -o pic.pbm", {"pic.pbm"}, 0, "mpconv: pic.pbm: exists; not replaced (--no-clobber)\n",
         {"pic.pbm"}, {}},
        {"decode -n -f pbm pic.mac", {"pic.pbm"}, 0, "mpconv: pic.pbm: exists; not replaced (--no-clobber)\n",
         {"pic.pbm"}, {}},
    };
    const std::vector<uint8_t> old = {'o', 'l', 'd', '\n'};
    for (const Case& c : cases) {
        Pictures p;
        fs::create_directory(p.dir.file("out"));
        write_file(p.dir.file("other.mac"), p.mac);
        write_file(p.dir.file("drawing.pbm"), to_pbm(drawn_picture()));
        fs::create_symlink("pic.mac", p.dir.file("link.mac"));
        fs::create_symlink("target.pbm", p.dir.file("link.pbm"));  // where link.mac's made-up name points
        // Written after the links are made, and over the pic.pbm that Pictures put there. Without
        // this the file would hold the right picture from the start, and a command that wrote
        // nothing would still pass.
        for (const std::string& f : c.existing) write_file(p.dir.file(f), old);
        Ran r = mpconv(c.args, p.dir);
        EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.err;
        EXPECT_EQ(r.err, c.err) << c.args;
        for (const std::string& f : c.kept) EXPECT_EQ(read_file(p.dir.file(f)), old) << c.args << ": " << f;
        for (const std::string& f : c.written) {
            const std::vector<uint8_t> bytes = read_file(p.dir.file(f));
            // A MacPaint file is checked by its rows from byte 640, a PBM by its pixels. The
            // asserted size keeps std::equal inside the file.
            if (contains(f, ".mac")) {
                const std::vector<uint8_t> rows = encoded_rows(drawn_picture());
                ASSERT_GE(bytes.size(), 640 + rows.size()) << c.args;
                EXPECT_TRUE(std::equal(rows.begin(), rows.end(), bytes.begin() + 640)) << c.args << ": " << f;
            } else {
                EXPECT_EQ(from_pbm(bytes), drawn_picture()) << c.args << ": " << f;
            }
        }
        EXPECT_EQ(read_file(p.dir.file("pic.mac")), p.mac) << c.args;
        // Replacing through a link must change the file it points to and leave the link itself.
        EXPECT_TRUE(fs::is_symlink(p.dir.file("link.pbm"))) << c.args;
        std::vector<std::string> names = listing(p.dir);
        // Temporary names begin with a dot; one in a folder shows as "/." inside the listed path,
        // one at the top as its first character.
        EXPECT_EQ(std::count_if(names.begin(), names.end(), [](const std::string& n) { return contains(n, "/.") || n[0] == '.'; }), 0)
            << c.args << ": no temporary file is left";
    }
}

TEST(MpconvDataSafety, AFolderForDIsMadeWithTheFoldersAboveIt) {
    struct Case {
        const char* args;
        int status;
        const char* output;   // written, when status is 0
        const char* message;  // standard error, when it is not
    };
    // Folders above the named one are made as needed, and a slash at the end changes nothing. In
    // the last case a file stands where a folder should be, so no folder can be made below it.
    const Case cases[] = {
        {"decode -f pbm pic.mac -d new", 0, "new/pic.pbm", ""},
        {"decode -f pbm pic.mac -d a/b/c", 0, "a/b/c/pic.pbm", ""},
        {"decode -f pbm pic.mac -d deep/er/", 0, "deep/er/pic.pbm", ""},
        {"encode pic.pbm -d out/mac", 0, "out/mac/pic.mac", ""},
        {"decode -f pbm pic.mac -d pic.pbm/sub", 1, nullptr, "mpconv: cannot create the folder pic.pbm/sub: Not a directory\n"},
    };
    for (const Case& c : cases) {
        Pictures p;
        const std::vector<std::string> before = listing(p.dir);
        Ran r = mpconv(c.args, p.dir);
        EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.err;
        EXPECT_EQ(r.err, c.message) << c.args;
        // No output name marks the case that fails. Nothing else is left to read there, so the
        // folder is compared with its state before the run and the rest is skipped.
        if (!c.output) {
            EXPECT_EQ(listing(p.dir), before) << c.args << ": nothing is made";
            continue;
        }
        const std::vector<uint8_t> out = read_file(p.dir.file(c.output));
        if (contains(c.output, ".pbm")) {
            EXPECT_EQ(from_pbm(out), drawn_picture()) << c.args;
        } else {
            const std::vector<uint8_t> rows = encoded_rows(drawn_picture());
            ASSERT_GE(out.size(), 640 + rows.size()) << c.args;
            EXPECT_TRUE(std::equal(rows.begin(), rows.end(), out.begin() + 640)) << c.args;
        }
    }
}

TEST(MpconvDataSafety, AReplacedFileKeepsItsModeAndALinkStays) {
    struct Case {
        const char* name;
        mode_t mode;
    };
    // The read-only file is replaced as well: a rename needs the right to write to the folder, not
    // to the old file. Its new content must come out with mode 0400 again.
    for (const Case& c : {Case{"private", 0600}, Case{"group", 0640}, Case{"everyone", 0644}, Case{"read-only", 0400}}) {
        Pictures p;
        write_file(p.dir.file("out.pbm"), {'o', 'l', 'd'});
        ASSERT_EQ(::chmod(p.dir.file("out.pbm").c_str(), c.mode), 0);
        Ran r = mpconv("decode pic.mac -o out.pbm", p.dir);
        ASSERT_EQ(r.status, 0) << c.name << ": " << r.err;
        struct stat s;
        ASSERT_EQ(::stat(p.dir.file("out.pbm").c_str(), &s), 0);
        // The mask keeps the permission bits with set-user-ID, set-group-ID and sticky, and drops
        // the file type that st_mode holds as well.
        EXPECT_EQ(s.st_mode & 07777, c.mode) << c.name;
        EXPECT_EQ(from_pbm(read_file(p.dir.file("out.pbm"))), drawn_picture()) << c.name;
        EXPECT_EQ(read_file(p.dir.file("pic.mac")), p.mac);
    }
    // Links, relative and absolute, one deep and two deep, to a file and to a name not yet there.
    struct LinkCase {
        const char* name;
        // A leading @ stands for the test's folder, whose path is not known when the table is
        // written; other targets are stored as they are. A relative target counts from the folder
        // the link is in: sub/link.pbm to real.pbm leads to sub/real.pbm.
        std::vector<std::pair<std::string, std::string>> links;  // link -> where it points
        const char* target;
        bool target_exists;
    };
    for (const LinkCase& c : {LinkCase{"relative", {{"out.pbm", "sub/real.pbm"}}, "sub/real.pbm", true},
                              LinkCase{"absolute", {{"out.pbm", "@/sub/real.pbm"}}, "sub/real.pbm", true},
                              LinkCase{"chain", {{"out.pbm", "mid.pbm"}, {"mid.pbm", "sub/real.pbm"}}, "sub/real.pbm", true},
                              LinkCase{"inside a folder", {{"out.pbm", "sub/link.pbm"}, {"sub/link.pbm", "real.pbm"}}, "sub/real.pbm", true},
                              LinkCase{"dangling", {{"out.pbm", "sub/new.pbm"}}, "sub/new.pbm", false}}) {
        Pictures p;
        fs::create_directory(p.dir.file("sub"));
        // In the dangling case the target is left out on purpose: writing through the link has to
        // create sub/new.pbm.
        if (c.target_exists) {
            write_file(p.dir.file(c.target), {'o', 'l', 'd'});
            ::chmod(p.dir.file(c.target).c_str(), 0600);
        }
        for (const auto& [link, to] : c.links) {
            std::string where = to[0] == '@' ? (p.dir.path.string() + to.substr(1)) : to;
            fs::create_symlink(where, p.dir.file(link));
        }
        Ran r = mpconv("decode pic.mac -o out.pbm", p.dir);
        ASSERT_EQ(r.status, 0) << c.name << ": " << r.err;
        // Every link of a chain must still be one, not just the first: replacing mid.pbm with a
        // file would give the right picture under out.pbm and leave sub/real.pbm old.
        for (const auto& [link, to] : c.links) EXPECT_TRUE(fs::is_symlink(p.dir.file(link))) << c.name << ": " << link;
        EXPECT_EQ(from_pbm(read_file(p.dir.file(c.target))), drawn_picture()) << c.name;
        if (c.target_exists) {
            struct stat s;
            ASSERT_EQ(::stat(p.dir.file(c.target).c_str(), &s), 0);
            // The mode comes from the file at the end of the links, not from a link on the way.
            EXPECT_EQ(s.st_mode & 07777, 0600u) << c.name;
        }
        std::vector<std::string> names = listing(p.dir);
        EXPECT_EQ(std::count_if(names.begin(), names.end(), [](const std::string& n) { return contains(n, "XXXX") || n.find("/.") != std::string::npos || n[0] == '.'; }), 0)
            << c.name << ": no temporary file is left";
    }
}

// What mpconv asks of the disk, as strace sees it: a replaced file is flushed
// before its rename; new names, and the folders that gained them, once each
// at the end, files first; standard output and info never.
TEST(MpconvDataSafety, OnlyWhatACrashCouldLoseIsFlushedAndOnce) {
    if (std::system("strace -V > /dev/null 2>&1") != 0) GTEST_SKIP() << "no strace here (scripts/setup installs it)";
    struct Case {
        const char* args;
        // In order: "sync NAME" (NAME: a file or folder, or ".NAME" a temporary file), "rename NAME", "link NAME".
        std::vector<std::string> calls;
    };
    // A replaced file is flushed under its temporary name before the rename, so that the name
    // never leads to content not yet on the disk. A new file gets its name first and is flushed at
    // the end. For made/deeper three folders follow: the top one gained made, made gained deeper,
    // and deeper gained the picture. -j 1 keeps the links in the order of the inputs.
    const Case cases[] = {
        {"decode -f pbm -j 1 pic.mac other.mac -d out",
         {"link out/pic.pbm", "link out/other.pbm", "sync out/other.pbm", "sync out/pic.pbm", "sync out"}},
        {"decode -f pbm pic.mac -o old.pbm", {"sync .old.pbm", "rename old.pbm", "sync ."}},
        {"decode -f pbm pic.mac -o new.pbm", {"link new.pbm", "sync new.pbm", "sync ."}},
        {"decode -f pbm -j 1 pic.mac -d made/deeper",
         {"link made/deeper/pic.pbm", "sync made/deeper/pic.pbm", "sync .", "sync made", "sync made/deeper"}},
        {"encode --force pic.pbm", {"sync .pic.mac", "rename pic.mac", "sync ."}},
        {"decode -f pbm pic.mac -o -", {}},
        {"decode -f pbm pic.mac -o /dev/null", {}},
        {"info pic.mac other.mac", {}},
    };
    for (const Case& c : cases) {
        Pictures p;
        fs::create_directory(p.dir.file("out"));
        write_file(p.dir.file("other.mac"), p.mac);
        write_file(p.dir.file("old.pbm"), {'o', 'l', 'd'});
        // strace prints the path the kernel knows, with links resolved, so the prefix to cut off
        // must be resolved too. The slash keeps a folder whose name merely starts the same from
        // matching.
        const std::string root = fs::canonical(p.dir.path).string() + "/";
        // LeakSanitizer cannot run under ptrace.
        const std::string line = "ASAN_OPTIONS=detect_leaks=0 strace -f -qq -y -o trace -e "
                                 "trace=fsync,fdatasync,syncfs,rename,renameat,renameat2,link,linkat \"$MPCONV\" " +
                                 std::string(c.args) + " > /dev/null";
        Ran r = shell(line, p.dir);
        ASSERT_EQ(r.status, 0) << c.args << "\n" << r.err;
        // "PID fsync(3</path>) = 0", "PID link(\"from\", \"to\") = 0", each perhaps split into unfinished and resumed.
        std::vector<std::string> calls;
        // The second group is the path that -y adds in angle brackets after the descriptor's
        // number; a flush is given a descriptor and no name.
        const std::regex sync(R"re(\b(fsync|fdatasync|syncfs)\(\d+<([^>]*)>)re");
        // rename(FROM, TO), link(FROM, TO), or linkat(DIR, FROM, DIR, TO, FLAGS) of an unnamed file.
        const std::regex named(R"re(\b(rename|link)(?:at)?\((?:[^",]*, )?"[^"]*", (?:[^",]*, )?"([^"]*)")re");
        for (const std::string& l : lines_of(text_of(p.dir.file("trace")))) {
            std::smatch m;
            if (std::regex_search(l, m, sync)) {
                std::string path = m[2];
                // The test's folder itself becomes ".", a path below it loses the prefix, and a
                // path elsewhere stays whole and so fails the comparison visibly.
                path = path + "/" == root ? "." : path.rfind(root, 0) == 0 ? path.substr(root.size()) : path;
                const fs::path f(path);
                const std::string leaf = f.filename().string();
                // A temporary file, ".NAME.XXXXXX", as ".NAME".
                if (leaf.size() > 8 && leaf[0] == '.' && leaf[leaf.size() - 7] == '.')
                    path = (f.parent_path() / leaf.substr(0, leaf.size() - 7)).string();
                // By now a temporary .old.pbm.Ab12Cd has been cut to .old.pbm: the random part
                // changes from run to run, and its seven characters with the dot are dropped.
                calls.push_back("sync " + path);
            } else if (std::regex_search(l, m, named)) {
                calls.push_back(std::string(m[1]) + " " + std::string(m[2]));
            }
        }
        // The new files are flushed side by side at the end, in no set order
        // among themselves: each run of them is taken by name. Then the folders
        // follow, by name.
        const auto is_file_sync = [&](const std::string& call) {
            // A call counts as a file's flush when that name is a regular file after the run. A
            // temporary name is gone by then and a folder is no regular file, so both keep their
            // place in the order.
            return call.rfind("sync ", 0) == 0 && fs::is_regular_file(p.dir.file(call.substr(5)));
        };
        // Sorts each unbroken run of file flushes and leaves the rest alone. In "link b, sync b,
        // sync a, sync ." the link gives an empty run and is stepped over, the next two become
        // "sync a, sync b", and the folder is stepped over. Moving on by one when the run is empty
        // keeps the loop from standing still.
        for (auto at = calls.begin(); at != calls.end();) {
            auto end = std::find_if_not(at, calls.end(), is_file_sync);
            std::sort(at, end);
            at = end == at ? end + 1 : end;
        }
        // The complete list is compared, so a flush done twice fails just as one left out does.
        EXPECT_EQ(calls, c.calls) << c.args << "\n" << text_of(p.dir.file("trace"));
    }
}

// ---- Standard input and output, the name, the header ---------------------------------------

TEST(MpconvStreams, StandardInputAndOutputGiveTheSameBytesAsFiles) {
    struct Case {
        const char* with_files;
        const char* with_streams;  // reads pic.* from standard input when it names '-'
        const char* stdin_file;
        const char* file_output;
    };
    // With '-' as input and no -o the result goes to standard output, so "decode -" equals "decode
    // - -o -". Where a MacPaint file is made from standard input, --name gives the name that the
    // file version takes from its output, since both headers store it.
    const Case cases[] = {
        {"decode pic.mac -o f.png", "decode - -o -", "pic.mac", "f.png"},
        {"decode pic.mac -o f.png", "decode -", "pic.mac", "f.png"},
        {"decode pic.mac -o f.pbm", "decode -f pbm pic.mac -o -", "", "f.pbm"},
        {"decode pic.mac -o f.pbm", "decode -f pbm - -o -", "pic.mac", "f.pbm"},
        {"encode pic.pbm -o pic.mac", "encode pic.pbm -o -", "", "pic.mac"},
        {"encode pic.png -o f.mac", "encode --name f.mac - -o -", "pic.png", "f.mac"},
        {"encode pic.png -o f.mac", "encode --name=f.mac -", "pic.png", "f.mac"},
    };
    for (const Case& c : cases) {
        Pictures p;
        // The run with files comes first and its result is read into memory; the run with streams
        // then writes no file at all.
        ASSERT_EQ(mpconv(c.with_files, p.dir).status, 0) << c.with_files;
        std::vector<uint8_t> want = read_file(p.dir.file(c.file_output));
        fs::path input = *c.stdin_file ? p.dir.file(c.stdin_file) : fs::path("/dev/null");
        Ran r = mpconv(c.with_streams, p.dir, input);
        ASSERT_EQ(r.status, 0) << c.with_streams << ": " << r.err;
        // The two runs happen at different moments, so the dates and the checksum are blanked on
        // both sides. For PNG and PBM timeless changes nothing.
        EXPECT_EQ(timeless(std::vector<uint8_t>(r.out.begin(), r.out.end())), timeless(want)) << c.with_streams;
        EXPECT_EQ(r.err, "") << c.with_streams;
    }
    // A file read from standard input writes to a named output as well.
    Pictures p;
    Ran r = mpconv("decode - -o s.pbm", p.dir, p.dir.file("pic.mac"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(from_pbm(read_file(p.dir.file("s.pbm"))), drawn_picture());
    // What fails on standard input says so.
    write_file(p.dir.file("junk"), {'j', 'u', 'n', 'k'});
    r = mpconv("decode - -o j.png", p.dir, p.dir.file("junk"));
    EXPECT_EQ(r.status, 1);
    // There is no file name to report, so the message says "standard input" where it would name
    // the file.
    EXPECT_EQ(r.err, "mpconv: standard input: the file is too short to be a MacPaint picture\n");
}

TEST(MpconvStreams, NameAndPlainFiles) {
    struct Case {
        const char* args;
        const char* output;
        std::string name;  // as stored, in Mac OS Roman bytes
        const char* plain;  // the same without the header (--name has nowhere to go there)
    };
    // An accented letter takes two bytes in UTF-8 and one in Mac OS Roman: C3 A9 is stored as 8E,
    // and the stored length counts four letters, not five bytes. Through a link the header takes
    // the link's name, although the bytes land in sub/target.mac.
    const Case cases[] = {
        {"encode pic.pbm -o 'Page One.mac'", "Page One.mac", "Page One.mac", "encode pic.pbm -o 'Page One.mac'"},
        {"encode pic.pbm -o out.mac --name Sunset", "out.mac", "Sunset", "encode pic.pbm -o out.mac"},
        {"encode pic.pbm -o out.mac --name='Caf\xC3\xA9'", "out.mac", "Caf\x8E", "encode pic.pbm -o out.mac"},
        {"encode pic.pbm -d sub", "sub/pic.mac", "pic.mac", "encode pic.pbm -d sub"},
        {"encode pic.pbm -o link.mac", "sub/target.mac", "link.mac", "encode pic.pbm -o link.mac"},  // the name the user gave
    };
    for (const Case& c : cases) {
        Pictures p;
        fs::create_directory(p.dir.file("sub"));
        fs::create_symlink("sub/target.mac", p.dir.file("link.mac"));
        Ran r = mpconv(c.args, p.dir);
        ASSERT_EQ(r.status, 0) << c.args << ": " << r.err;
        std::vector<uint8_t> file = read_file(p.dir.file(c.output));
        ASSERT_GE(file.size(), 640u) << c.args;
        // The name is a length byte at offset 1 followed by that many characters from offset 2,
        // without a terminator.
        EXPECT_EQ(file[1], c.name.size()) << c.args;
        EXPECT_EQ(std::string(file.begin() + 2, file.begin() + 2 + static_cast<long>(c.name.size())), c.name) << c.args;

        // The plain file is the data fork: what follows the MacBinary header, as
        // long as the header says (all of it when the header gives no length).
        std::string plain_args = std::string(c.plain) + " --no-macbinary";
        // Removed first, so that the second run has to make the file anew; the case with -d makes
        // up its name and would be refused if the old file were still there.
        fs::remove(p.dir.file(c.output));
        r = mpconv(plain_args, p.dir);
        ASSERT_EQ(r.status, 0) << plain_args << ": " << r.err;
        std::vector<uint8_t> plain = read_file(p.dir.file(c.output));
        // The data fork's length is four bytes from offset 83, highest first. Each byte is widened
        // to size_t before the shift, so that the top one does not reach the sign bit of an int.
        size_t length = (size_t{file[83]} << 24) | (size_t{file[84]} << 16) | (size_t{file[85]} << 8) | file[86];
        if (length == 0) length = file.size() - 128;
        // Byte for byte the same content: leaving out the MacBinary header must not change
        // anything of the MacPaint file behind it.
        EXPECT_EQ(plain, std::vector<uint8_t>(file.begin() + 128, file.begin() + 128 + static_cast<long>(length))) << plain_args;
        // In the plain file the rows start right after the 512-byte header; with the 128 bytes of
        // MacBinary in front it would be 640.
        EXPECT_EQ(std::vector<uint8_t>(plain.begin() + 512, plain.begin() + 512 + static_cast<long>(encoded_rows(drawn_picture()).size())),
                  encoded_rows(drawn_picture()));
        // netpbm reads the plain file as it is.
        std::string check = "macptopbm " + quoted(p.dir.file(c.output)) + " > " + quoted(p.dir.file("netpbm.pbm")) + " 2>/dev/null";
        ASSERT_EQ(std::system(check.c_str()), 0) << plain_args;
        EXPECT_EQ(from_pbm(read_file(p.dir.file("netpbm.pbm"))), drawn_picture()) << plain_args;
        fs::remove(p.dir.file("netpbm.pbm"));
    }
}

TEST(MpconvStreams, TextThatCannotBeWrittenIsAFailure) {
    if (!fs::is_character_file("/dev/full")) GTEST_SKIP() << "no /dev/full here";
    struct Case {
        const char* args;
        const char* message;
    };
    const Case cases[] = {
        {"info pic.mac", "mpconv: cannot write to standard output: No space left on device\n"},
        {"info --json pic.mac", "mpconv: cannot write to standard output: No space left on device\n"},
        {"--help", "mpconv: cannot write to standard output: No space left on device\n"},
        {"--version", "mpconv: cannot write to standard output: No space left on device\n"},
        {"decode pic.mac -o -", "mpconv: pic.mac: cannot write to standard output: No space left on device\n"},
    };
    Pictures p;
    for (const Case& c : cases) {
        const fs::path err = p.dir.file(".stderr");
        // Built by hand, because standard output must go to /dev/full, a device on which each
        // write fails as if the disk were full. Standard error goes to a file, where the message
        // is read back.
        std::string command = "cd " + quoted(p.dir.path) + " && '" + MPCONV_PATH + "' " + c.args +
                              " < /dev/null > /dev/full 2> " + quoted(err);
        int raw = std::system(command.c_str());
        int status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        // Output is often buffered and written at the end, so a program that does not check that
        // last write would end with 0 here and the lost text would go unnoticed.
        EXPECT_EQ(status, 1) << c.args << "\nhave " << status << ", want 1";
        EXPECT_EQ(text_of(err), c.message) << c.args;
    }
}

// A picture is never written to a terminal: one line says so, the status is
// 2 and nothing is read or written. What is not a picture still goes there.
TEST(MpconvStreams, PicturesAreNotWrittenToATerminal) {
    const std::string refused = " picture is not written to a terminal; redirect standard output or give -o FILE\n";
    struct Case {
        std::vector<std::string> args;
        const char* input;  // standard input, a file in the folder, or none
        int status;
        std::string err;
        const char* written;  // a file it must write, if any
    };
    // The message names the format that would have been written, PNG when nothing was said. Both
    // ways to reach standard output are covered: -o - and an input of '-' without -o. The last
    // three name a file or a folder and must work although standard output is a terminal.
    const Case cases[] = {
        {{"decode", "pic.mac", "-o", "-"}, nullptr, 2, "mpconv: a PNG" + refused, nullptr},
        {{"decode", "-f", "PBM", "pic.mac", "-o", "-"}, nullptr, 2, "mpconv: a PBM" + refused, nullptr},
        {{"decode", "-"}, "pic.mac", 2, "mpconv: a PNG" + refused, nullptr},
        {{"decode", "--recover", "-f", "pbm", "-"}, "pic.mac", 2, "mpconv: a PBM" + refused, nullptr},
        {{"encode", "pic.pbm", "-o", "-"}, nullptr, 2, "mpconv: a MacPaint" + refused, nullptr},
        {{"encode", "-"}, "pic.png", 2, "mpconv: a MacPaint" + refused, nullptr},
        // To a file, the terminal is not written to and nothing is refused.
        {{"decode", "pic.mac", "-o", "out.png"}, nullptr, 0, "", "out.png"},
        {{"encode", "-", "-o", "out.mac"}, "pic.png", 0, "", "out.mac"},
        {{"decode", "-f", "pbm", "pic.mac", "-d", "sub"}, nullptr, 0, "", "sub/pic.pbm"},
    };
    for (const Case& c : cases) {
        Pictures p;
        std::string label;
        for (const std::string& a : c.args) label += a + " ";
        const std::vector<std::string> before = listing(p.dir);
        off_t read = 0;
        // Asks for the input's position as well, which is the one trace of whether the program
        // read anything before it refused.
        Ran r = on_terminal(Terminal::standard_output, c.args, p.dir, c.input ? p.dir.file(c.input).string() : "/dev/null",
                            &read);
        EXPECT_EQ(r.status, c.status) << label << "\n" << r.err;
        if (c.input) {
            // Both sides are truth values: a refused run must leave the position at 0, and a
            // successful one must have moved it.
            EXPECT_EQ(read > 0, c.status == 0) << label << ": standard input is read only when the picture is written";
        }
        EXPECT_EQ(r.err, c.err) << label;
        EXPECT_EQ(r.out, "") << label << ": the terminal gets nothing";
        if (!c.written) {
            EXPECT_EQ(listing(p.dir), before) << label << ": nothing is written";
            continue;
        }
        EXPECT_TRUE(fs::exists(p.dir.file(c.written))) << label;
    }
    // info and --version are text: they go to a terminal as to anything else.
    Pictures p;
    // A refusal for terminals in general would break these two; their text has to arrive.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"info", "pic.mac"},
                                                 std::vector<std::string>{"--version"}}) {
        Ran r = on_terminal(Terminal::standard_output, args, p.dir);
        EXPECT_EQ(r.status, 0) << args[0] << "\n" << r.err;
        EXPECT_FALSE(r.out.empty()) << args[0];
    }
}

// Standard input that cannot be read says why, whichever command reads it.
TEST(MpconvStreams, StandardInputThatCannotBeReadSaysWhy) {
    const char* const commands[] = {"encode - -o x.mac", "decode - -o x.png", "info -"};
    for (const char* args : commands) {
        Pictures p;
        // A folder opens for reading, and each read of it fails.
        Ran r = mpconv(args, p.dir, p.dir.path);
        // The same status and the same sentence for all three commands, though each reads its
        // input for a different purpose.
        EXPECT_EQ(r.status, 1) << args;
        EXPECT_EQ(r.err, "mpconv: standard input: cannot read standard input: Is a directory\n") << args;
        EXPECT_FALSE(fs::exists(p.dir.file("x.mac")) || fs::exists(p.dir.file("x.png"))) << args;
    }
}

// A stream that never ends, or goes on past what could be used, is read no
// further than that and refused in words, whichever command reads it.
TEST(MpconvStreams, StandardInputIsReadOnlyAsFarAsItCanBeUsed) {
    const std::string longer_than_macpaint =
        "mpconv: standard input: longer than the 104320 bytes a MacPaint file can take; not read further\n";
    const std::string longer_than_budget =
        "mpconv: standard input: longer than --max-memory allows (1 MB); give it as a file, or a larger --max-memory\n";
    // The inputs here have no end, so a command that read until the end of its input would hang or
    // fill the disk instead of failing a comparison.
    struct Case {
        const char* args;
        const char* start;  // what comes before the zeros that never end: nothing, or a file made below
        std::string out, err;
    };
    // Zeros alone are no picture to encode, so it refuses for the format and the budget does not
    // come up. With the start of a PNG in front the input looks like a picture, and reading goes
    // on until the 1 MB is used up. decode and info have a fixed bound instead, whatever the
    // stream starts with.
    const Case cases[] = {
        {"encode --max-memory=1M - -o x.mac", "", "",
         "mpconv: standard input: not a picture mpconv reads (" + readable_formats() + ")\n"},
        {"encode --max-memory=1M - -o x.mac", "png.start", "", longer_than_budget},
        {"encode --max-memory=1M -", "png.start", "", longer_than_budget},
        {"decode - -o x.png", "", "", longer_than_macpaint},
        {"decode -f pbm -", "mac.start", "", longer_than_macpaint},
        {"info -", "", "", longer_than_macpaint},
        {"info -", "mac.start", "", longer_than_macpaint},
        {"info --json -", "mac.start",
         unreadable_json("-", "longer than the 104320 bytes a MacPaint file can take; not read further"), ""},
    };
    for (const Case& c : cases) {
        Pictures p;
        fs::create_directory(p.dir.file("spool"));
        // The headers a reader would take for a picture: a PNG's signature and IHDR, a MacBinary header.
        write_file(p.dir.file("png.start"), std::vector<uint8_t>(p.png.begin(), p.png.begin() + 33));
        // The first 128 bytes are the MacBinary header and nothing of the MacPaint file behind it.
        write_file(p.dir.file("mac.start"), std::vector<uint8_t>(p.mac.begin(), p.mac.begin() + 128));
        // With no start file cat gets /dev/zero alone. The relative TMPDIR lies in the test's
        // folder, where the line runs, so the spooled copy can be looked for afterwards.
        const std::string line = std::string("cat ") + c.start + " /dev/zero | TMPDIR=spool \"$MPCONV\" " + c.args;
        Ran r = shell(line, p.dir);
        // cat fails too, as its pipe closes under it, but pipefail takes the status of the last
        // command in the line that failed, which is mpconv.
        EXPECT_EQ(r.status, 1) << line;
        EXPECT_EQ(r.out, c.out) << line;
        EXPECT_EQ(r.err, c.err) << line;
        EXPECT_FALSE(fs::exists(p.dir.file("x.mac")) || fs::exists(p.dir.file("x.png"))) << line;
        EXPECT_TRUE(fs::is_empty(p.dir.file("spool"))) << line << ": the spooled copy is never left behind";
    }
}

// The bounds are exact: a stream as long as they allow is read and converted,
// one byte more is refused.
TEST(MpconvStreams, StandardInputAsLongAsTheBoundAllowsConverts) {
    struct Case {
        const char* args;
        const char* input;  // "mac" or "png", padded with zeros to `size` bytes
        size_t size;
        int status;
        const char* message;  // part of standard error, when it fails
    };
    // Each bound is tried with the last size that fits and the first that does not: 104320 and
    // 104321, 1048576 and 1048577. The last case repeats the refused size with 2M allowed, which
    // shows that the option sets the bound.
    const Case cases[] = {
        {"decode -f pbm - -o x.pbm", "mac", 104320, 0, ""},
        {"decode -f pbm - -o x.pbm", "mac", 104321, 1, "longer than the 104320 bytes a MacPaint file can take"},
        {"info -", "mac", 104320, 0, ""},
        {"info -", "mac", 104321, 1, "longer than the 104320 bytes a MacPaint file can take"},
        {"encode --max-memory=1M - -o x.mac", "png", 1048576, 0, ""},
        {"encode --max-memory=1M - -o x.mac", "png", 1048577, 1, "longer than --max-memory allows (1 MB)"},
        {"encode --max-memory=2M - -o x.mac", "png", 1048577, 0, ""},
    };
    for (const Case& c : cases) {
        Pictures p;
        fs::create_directory(p.dir.file("spool"));
        std::vector<uint8_t> input = std::string(c.input) == "mac" ? p.mac : p.png;
        // Resizing must add zeros; if the picture were already longer, it would be cut and the
        // case would test a damaged file.
        ASSERT_LT(input.size(), c.size);
        input.resize(c.size, 0);
        write_file(p.dir.file("stream"), input);
        const std::string line = std::string("TMPDIR=spool \"$MPCONV\" ") + c.args + " < stream";
        Ran r = shell(line, p.dir);
        EXPECT_EQ(r.status, c.status) << line << " (" << c.size << " bytes)\n" << r.err;
        // For cases that succeed the expected part is empty, and an empty string is found in any
        // text, so the check bites on failures alone.
        EXPECT_TRUE(contains(r.err, c.message)) << line << "\nhave: " << r.err << "want: " << c.message;
        if (c.status == 0 && contains(c.args, "x.pbm")) {
            EXPECT_EQ(from_pbm(read_file(p.dir.file("x.pbm"))), drawn_picture()) << line;
        }
        if (c.status == 0 && contains(c.args, "x.mac")) {
            const std::vector<uint8_t> made = read_file(p.dir.file("x.mac"));
            const std::vector<uint8_t> rows = encoded_rows(drawn_picture());
            ASSERT_GE(made.size(), 640 + rows.size()) << line;
            EXPECT_TRUE(std::equal(rows.begin(), rows.end(), made.begin() + 640)) << line;
        }
        // Reading stops one byte too late to convert, so a refused stream must not leave a partial
        // output either.
        if (c.status != 0) {
            EXPECT_FALSE(fs::exists(p.dir.file("x.pbm")) || fs::exists(p.dir.file("x.mac"))) << line;
        }
        EXPECT_TRUE(fs::is_empty(p.dir.file("spool"))) << line;
    }
}

// encode copies standard input into $TMPDIR, and only there.
TEST(MpconvStreams, EncodeSpoolsStandardInputInTmpdir) {
    struct Case {
        const char* tmpdir;  // relative to the test's folder
        int status;
        const char* err;
    };
    // The folder has to exist: it is not made, and there is no other place tried in its stead. The
    // second and third case differ in why it cannot be used, and the system's own words say which.
    const Case cases[] = {
        {"spool", 0, ""},
        {"missing", 1, "mpconv: standard input: cannot make a temporary file in missing for standard input: No such file or directory\n"},
        {"pic.mac", 1, "mpconv: standard input: cannot make a temporary file in pic.mac for standard input: Not a directory\n"},
    };
    for (const Case& c : cases) {
        Pictures p;
        fs::create_directory(p.dir.file("spool"));
        Ran r = shell(std::string("TMPDIR=") + c.tmpdir + " \"$MPCONV\" encode - -o x.mac < pic.png", p.dir);
        EXPECT_EQ(r.status, c.status) << c.tmpdir << "\n" << r.err;
        EXPECT_EQ(r.err, c.err) << c.tmpdir;
        EXPECT_EQ(fs::exists(p.dir.file("x.mac")), c.status == 0) << c.tmpdir;
        // After success as after failure the named folder is empty again, so the copy lives no
        // longer than the run.
        EXPECT_TRUE(fs::is_empty(p.dir.file("spool"))) << c.tmpdir;
    }
}

// A standard stream closed when mpconv starts is never taken by a file mpconv
// opens: reading or writing it fails, and says so.
TEST(MpconvStreams, ClosedStandardStreamsSayWhy) {
    const std::string closed = "cannot read standard input: it is closed";
    struct Case {
        const char* line;  // after "$MPCONV"
        int status;
        std::string out, err;
        const char* written;  // the file it must write, if any
    };
    // "<&-" and ">&-" start the program without that stream. The next file opened would then get
    // the free number 0 or 1, and reading "standard input" could read that file. The two cases
    // with a named input and output show that a closed stream nobody needs does no harm.
    const Case cases[] = {
        {"encode - -o x.mac <&-", 1, "", "mpconv: standard input: " + closed + "\n", nullptr},
        {"decode - -o x.png <&-", 1, "", "mpconv: standard input: " + closed + "\n", nullptr},
        {"info - <&-", 1, "", "mpconv: standard input: " + closed + "\n", nullptr},
        {"info --json - <&-", 1, unreadable_json("-", closed), "", nullptr},
        {"encode pic.pbm -o x.mac <&-", 0, "", "", "x.mac"},
        {"decode pic.mac -o x.png <&-", 0, "", "", "x.png"},
        {"decode pic.mac -o - >&-", 1, "", "mpconv: pic.mac: cannot write to standard output: Bad file descriptor\n",
         nullptr},
        {"info pic.mac >&-", 1, "", "mpconv: cannot write to standard output: Bad file descriptor\n", nullptr},
        {"encode - -o x.mac <&- >&-", 1, "", "mpconv: standard input: " + closed + "\n", nullptr},
    };
    for (const Case& c : cases) {
        Pictures p;
        const std::string line = std::string("\"$MPCONV\" ") + c.line;
        Ran r = shell(line, p.dir);
        EXPECT_EQ(r.status, c.status) << line << "\n" << r.err;
        EXPECT_EQ(r.out, c.out) << line;
        EXPECT_EQ(r.err, c.err) << line;
        // Either name counts, so a case that must write nothing fails on any output, and one that
        // must write something needs one to be there.
        EXPECT_EQ(fs::exists(p.dir.file("x.mac")) || fs::exists(p.dir.file("x.png")), c.written != nullptr) << line;
        if (c.written && std::string(c.written) == "x.png") {
            // Equal to the PNG made with the input open, so the missing stream left no mark on the
            // result.
            EXPECT_EQ(read_file(p.dir.file("x.png")), p.png) << line;
        }
        if (c.written && std::string(c.written) == "x.mac") {
            const std::vector<uint8_t> made = read_file(p.dir.file("x.mac"));
            const std::vector<uint8_t> rows = encoded_rows(drawn_picture());
            ASSERT_GE(made.size(), 640 + rows.size()) << line;
            EXPECT_TRUE(std::equal(rows.begin(), rows.end(), made.begin() + 640)) << line;
        }
    }
}

// An output that is a pipe or a device is written into, not replaced: -o
// /dev/stdout works into a pipe as into a file.
TEST(MpconvStreams, OutputToDevStdout) {
    struct Case {
        const char* line;  // after "$MPCONV"; the picture lands in got
        const char* reference;  // mpconv arguments writing the same bytes to standard output
        const char* err;
    };
    // In the fifth case /dev/stdout is a plain file through the redirection, in the others a pipe.
    // The last one shows that the lines of -v go to standard error and do not end up among the
    // picture's bytes.
    const Case cases[] = {
        {"decode -f pbm pic.mac -o /dev/stdout | cat > got", "decode -f pbm pic.mac -o -", ""},
        {"decode -f png pic.mac -o /dev/stdout | cat > got", "decode pic.mac -o -", ""},
        {"encode pic.pbm -o /dev/stdout | cat > got", "encode pic.pbm -o -", ""},
        {"encode --no-macbinary pic.png -o /dev/stdout | cat > got", "encode --no-macbinary pic.png -o -", ""},
        {"decode -f pbm pic.mac -o /dev/stdout > got", "decode -f pbm pic.mac -o -", ""},
        {"decode -v -f pbm pic.mac -o /dev/stdout | cat > got", "decode -f pbm pic.mac -o -",
         "pic.mac -> /dev/stdout\n1 converted, 0 failed, 0 skipped\n"},
    };
    for (const Case& c : cases) {
        Pictures p;
        // Two separate runs are compared byte for byte, and the MacPaint ones carry the time of
        // saving; it is fixed here for both.
        ScopedEnvironment fixed("SOURCE_DATE_EPOCH", kFixedSaveTime);
        Ran want = mpconv(c.reference, p.dir);
        ASSERT_EQ(want.status, 0) << c.reference << "\n" << want.err;
        const std::string line = std::string("\"$MPCONV\" ") + c.line;
        Ran r = shell(line, p.dir);
        EXPECT_EQ(r.status, 0) << line << "\n" << r.err;
        EXPECT_EQ(r.err, c.err) << line;
        const std::string got = text_of(p.dir.file("got"));
        // On a difference the two sizes are printed, not the binary content.
        EXPECT_TRUE(got == want.out) << line << ": have " << got.size() << " bytes, want the " << want.out.size()
                                     << " bytes of " << c.reference;
        // Two empty outputs would be equal as well, so the reference must have some bytes.
        EXPECT_FALSE(want.out.empty()) << c.reference;
        std::vector<std::string> names = listing(p.dir);
        EXPECT_EQ(std::count_if(names.begin(), names.end(), [](const std::string& n) { return n[0] == '.'; }), 0)
            << line << ": no temporary file is left";
    }
}

// Names on disk are bytes. The kernel names files in UTF-16, so a name that is
// not UTF-8 is refused where the module would open it, and only there.
TEST(MpconvStreams, NamesThatAreNotUtf8) {
    const std::string refused = ": its name is not UTF-8, and the kernel opens files by UTF-8 names only\n";
    struct Case {
        const char* args;
        int status;
        std::string out;  // all of standard output; with --json, the start of its line
        std::string err;
    };
    // E9 announces a longer UTF-8 sequence that the dot after it breaks off. ED A0 80 has the
    // shape of a sequence but stands for a surrogate, which UTF-8 does not allow, so it becomes
    // three replacement characters. On standard error the names appear with their raw bytes.
    const Case cases[] = {
        {"decode 'caf\xE9.mac'", 1, "", "mpconv: caf\xE9.mac" + refused},
        {"decode -j 2 'caf\xE9.mac' pic.mac -d out", 1, "",
         "mpconv: caf\xE9.mac" + refused + "1 converted, 1 failed, 0 skipped\n"},
        {"info 'caf\xE9.mac'", 1, "", "mpconv: caf\xE9.mac" + refused},
        // JSON gets U+FFFD for each byte that is not UTF-8, a surrogate's three included.
        {"info --json 'caf\xE9.mac'", 1, "{\"file\":\"caf\xEF\xBF\xBD.mac\",\"macpaint\":null,\"width\":null,", ""},
        {"info --json '\xED\xA0\x80.mac'", 1, "{\"file\":\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD.mac\",", ""},
        // encode reads the input itself; the MacBinary name gets '?' for what is not UTF-8.
        {"encode 'p\xE9.pbm' -v", 0, "", "p\xE9.pbm -> p\xE9.mac\n1 converted, 0 failed, 0 skipped\n"},
    };
    for (const Case& c : cases) {
        Pictures p;
        // The files exist under these very names, so a refusal comes from the name and not from a
        // file that is not there.
        write_file(p.dir.file("caf\xE9.mac"), p.mac);
        write_file(p.dir.file("\xED\xA0\x80.mac"), p.mac);
        write_file(p.dir.file("p\xE9.pbm"), read_file(p.dir.file("pic.pbm")));
        fs::create_directory(p.dir.file("out"));
        Ran r = mpconv(c.args, p.dir);
        EXPECT_EQ(r.status, c.status) << c.args << ": " << r.err;
        if (std::string(c.args).find("--json") != std::string::npos)
            EXPECT_EQ(r.out.rfind(c.out, 0), 0u) << c.args << "\nhave " << r.out << "\nwant a start of " << c.out;
        else
            EXPECT_EQ(r.out, c.out) << c.args;
        EXPECT_EQ(r.err, c.err) << c.args;
    }
    Pictures p;
    write_file(p.dir.file("p\xE9.pbm"), read_file(p.dir.file("pic.pbm")));
    ASSERT_EQ(mpconv("encode 'p\xE9.pbm'", p.dir).status, 0);
    std::vector<uint8_t> made = read_file(p.dir.file("p\xE9.mac"));
    ASSERT_GE(made.size(), 8u);
    // The length byte and the name together: 06, then the six characters of p?.mac. One replaced
    // byte gives one '?', so the length is that of the name on disk.
    EXPECT_EQ(std::string(made.begin() + 1, made.begin() + 8), "\x06p?.mac");
}

// ---- PNG output ------------------------------------------------------------------------

TEST(MpconvPng, EveryLevelGivesThePixelsNetpbmReadsBack) {
    Pictures p;
    // Sizes by level, for the comparisons after the loop; each round writes over the same l.png.
    std::map<int, size_t> sizes;
    for (int level = 0; level <= 9; ++level) {
        const std::string args = "decode --png-level " + std::to_string(level) + " pic.mac -o l.png";
        Ran r = mpconv(args, p.dir);
        ASSERT_EQ(r.status, 0) << args << ": " << r.err;
        sizes[level] = fs::file_size(p.dir.file("l.png"));
        // pngtopnm reads a 1-bit grey PNG as a PBM.
        std::string check = "pngtopnm " + quoted(p.dir.file("l.png")) + " > " + quoted(p.dir.file("l.pbm"));
        ASSERT_EQ(std::system(check.c_str()), 0) << args;
        // Read back by another program's decoder, so a mistake shared by mpconv's own reading and
        // writing would not stay hidden.
        EXPECT_EQ(from_pbm(read_file(p.dir.file("l.pbm"))), drawn_picture()) << args;
    }
    EXPECT_LT(sizes[9], sizes[0]) << "level 9 compresses, level 0 stores";
    // Stored rows plus the PNG's own framing take more than the bare rows, so a smaller file would
    // mean that level 0 compresses.
    EXPECT_GT(sizes[0], kPictureBytes) << "level 0 stores the rows as they are";
    Ran r = mpconv("decode pic.mac -o default.png", p.dir);
    ASSERT_EQ(r.status, 0) << r.err;
    // The default is told from the other levels by its size, as the file itself does not say which
    // level made it.
    EXPECT_EQ(fs::file_size(p.dir.file("default.png")), sizes[kDefaultPngLevel])
        << "the default level is " << kDefaultPngLevel << ", as --help says";
    EXPECT_EQ(read_file(p.dir.file("default.png")), p.png);
}

TEST(MpconvPng, CorpusPicturesDecodeToNetpbmsPixels) {
    const fs::path corpus = corpus_directory();
    if (corpus.empty()) GTEST_SKIP() << "no corpus folder beside the project (../shared/corpus)";
    TempDir dir;
    for (const auto& e : fs::directory_iterator(corpus)) {
        const std::string name = e.path().filename().string();
        // Not a picture, and the two whose runs cross row ends: decode without --recover fails on
        // those, and the info test below covers them.
        if (name == "README.md" || contains(name, "DonHo") || contains(name, "pixarpict")) continue;
        Ran r = mpconv("decode " + quoted(e.path()) + " -o out.png", dir);
        ASSERT_EQ(r.status, 0) << name << ": " << r.err;
        std::string ours = "pngtopnm out.png > ours.pbm", theirs = "macptopbm " + quoted(e.path()) + " > theirs.pbm 2>/dev/null";
        // Both converters' outputs are made in one shell line, where && stops at the first
        // failure, so an old file from the round before is not compared by mistake.
        ASSERT_EQ(std::system(("cd " + quoted(dir.path) + " && " + ours + " && " + theirs).c_str()), 0) << name;
        EXPECT_EQ(from_pbm(read_file(dir.file("ours.pbm"))), from_pbm(read_file(dir.file("theirs.pbm")))) << name;
        // Two files that from_pbm could not read would both give an empty picture and count as
        // equal; this rules that out.
        EXPECT_FALSE(from_pbm(read_file(dir.file("ours.pbm"))).empty()) << name;
    }
}

// ---- Messages, the summary and parallel jobs ------------------------------------------------

TEST(MpconvBatch, QuietVerboseAndTheSummary) {
    struct Case {
        const char* args;
        int status;
        const char* err;
    };
    // One file without -v says nothing when it works; several files get a summary as soon as one
    // fails or is skipped, and -v adds a line for each file and the summary in all cases. -q takes
    // away the summary and the notes on skipped files but leaves the errors. Without -n a file in
    // the way counts as failed, with it as skipped.
    const Case cases[] = {
        {"decode -f pbm pic.mac -d out", 0, ""},
        {"decode -f pbm -v pic.mac -d out", 0, "pic.mac -> out/pic.pbm\n1 converted, 0 failed, 0 skipped\n"},
        {"decode -f pbm pic.mac bad.mac -d out", 1,
         "mpconv: bad.mac: the file is too short to be a MacPaint picture\n1 converted, 1 failed, 0 skipped\n"},
        {"decode -f pbm -q pic.mac bad.mac -d out", 1, "mpconv: bad.mac: the file is too short to be a MacPaint picture\n"},
        {"decode -f pbm -n pic.mac old.mac -d out", 0,
         "mpconv: out/old.pbm: exists; not replaced (--no-clobber)\n1 converted, 0 failed, 1 skipped\n"},
        {"decode -f pbm -nq pic.mac old.mac -d out", 0, ""},
        {"decode -f pbm -v pic.mac bad.mac old.mac -d out", 1,
         "pic.mac -> out/pic.pbm\nmpconv: bad.mac: the file is too short to be a MacPaint picture\n"
         "mpconv: out/old.pbm: exists; not replaced (--force replaces it)\n1 converted, 2 failed, 0 skipped\n"},
        {"decode -f pbm -v --force pic.mac bad.mac old.mac -d out", 1,
         "pic.mac -> out/pic.pbm\nmpconv: bad.mac: the file is too short to be a MacPaint picture\nold.mac -> out/old.pbm\n"
         "2 converted, 1 failed, 0 skipped\n"},
    };
    for (const Case& c : cases) {
        Pictures p;
        fs::create_directory(p.dir.file("out"));
        // Three bytes, too short for a header, so this input fails wherever it is used.
        write_file(p.dir.file("bad.mac"), {1, 2, 3});
        write_file(p.dir.file("old.mac"), p.mac);
        write_file(p.dir.file("out/old.pbm"), {'o', 'l', 'd'});
        Ran r = mpconv(c.args, p.dir);
        EXPECT_EQ(r.status, c.status) << c.args;
        // The full text is compared, which also fixes the order: messages come in the order of the
        // inputs, the summary last.
        EXPECT_EQ(r.err, c.err) << c.args;
    }
}

// On a terminal a batch shows one line saying how far it has come. It gives
// way to every message and is gone at the end, so what stays on the screen is
// what standard error holds when it is a file; -q and a single file show none.
TEST(MpconvBatch, ProgressOnATerminalLeavesMessagesWhole) {
    struct Case {
        std::vector<std::string> args;
        bool progress;
        size_t files;
    };
    std::vector<std::string> inputs;
    // Twelve names, with a damaged file at place 4 and one whose output exists at place 9, so
    // messages have to come out in the middle of the progress line.
    for (int i = 0; i < 12; ++i) inputs.push_back(i == 4 ? "bad.mac" : i == 9 ? "old.mac" : "p" + std::to_string(i) + ".mac");
    const auto with = [&](std::vector<std::string> args) {
        args.insert(args.end(), inputs.begin(), inputs.end());
        return args;
    };
    // The two single files show that -v alone does not bring up progress. The last case has two
    // inputs that would write the same out/pic.mac; even then, with nothing converted, the line is
    // shown.
    const Case cases[] = {
        {with({"decode", "-f", "pbm", "-j", "1", "-d", "out"}), true, 12},
        {with({"decode", "-f", "pbm", "-j", "4", "-d", "out"}), true, 12},
        {with({"decode", "-v", "-j", "3", "-d", "out"}), true, 12},
        {with({"decode", "-n", "-f", "pbm", "-d", "out"}), true, 12},
        {with({"decode", "-q", "-f", "pbm", "-d", "out"}), false, 12},
        {{"decode", "-v", "-f", "pbm", "p0.mac", "-d", "out"}, false, 1},
        {{"decode", "-v", "-f", "pbm", "bad.mac", "-d", "out"}, false, 1},
        {{"encode", "pic.pbm", "pic.png", "-d", "out"}, true, 2},
    };
    for (const Case& c : cases) {
        std::string label;
        for (const std::string& a : c.args) label += a + " ";
        // Makes the same folder twice, one for each run: the second would otherwise find the first
        // one's outputs and refuse to replace them.
        const auto setup = [] {
            auto p = std::make_unique<Pictures>();
            fs::create_directory(p->dir.file("out"));
            for (int i = 0; i < 12; ++i) write_file(p->dir.file("p" + std::to_string(i) + ".mac"), p->mac);
            write_file(p->dir.file("bad.mac"), {1, 2, 3});
            write_file(p->dir.file("old.mac"), p->mac);
            write_file(p->dir.file("out/old.pbm"), {'o', 'l', 'd'});
            write_file(p->dir.file("out/old.png"), {'o', 'l', 'd'});
            return p;
        };
        // Standard error as a file first: the words that must stay on the screen.
        std::unique_ptr<Pictures> file = setup();
        std::string command;
        // mpconv() takes one line of text and on_terminal a list, so the same arguments are quoted
        // one by one to arrive alike.
        for (const std::string& a : c.args) command += shell_word(a) + " ";
        Ran plain = mpconv(command, file->dir);
        std::unique_ptr<Pictures> tty = setup();
        Ran r = on_terminal(Terminal::standard_error, c.args, tty->dir);
        EXPECT_EQ(r.status, plain.status) << label;
        // Were there nothing to say, the comparison of the two texts below would prove little;
        // each case has at least one message.
        EXPECT_FALSE(plain.err.empty()) << label;
        // After all the carriage returns have been played through, the screen must hold exactly
        // the text of the file, without a rest of the progress line.
        EXPECT_EQ(screen_of(r.err), plain.err) << label << "\nhave on the terminal: " << r.err;
        // The line as it is drawn: a return to the start, then the number done out of the number
        // of files, here 12, 1 or 2.
        const std::regex drawn("\r[0-9]+/" + std::to_string(c.files) + " converted, [0-9]+ failed");
        std::smatch m;
        const bool shown = std::regex_search(r.err, m, drawn);
        EXPECT_EQ(shown, c.progress) << label << "\nhave: " << r.err;
        // Where no progress is wanted there must be no carriage return at all, not even one that
        // clears an empty line.
        EXPECT_EQ(r.err.find('\r') != std::string::npos, c.progress) << label;
        EXPECT_EQ(listing(tty->dir), listing(file->dir)) << label << ": the same files either way";
    }
}

// A batch with every kind of outcome: pictures that decode, damaged files,
// files that are no picture, a missing file, a clash and a refused output.
struct MixedBatch {
    TempDir dir;
    std::string decode_inputs, encode_inputs;
    MixedBatch() {
        fs::create_directory(dir.file("in"));
        fs::create_directory(dir.file("in/other"));
        std::vector<std::string> names;
        for (int i = 0; i < 24; ++i) {
            const std::string n = "in/p" + std::to_string(i);
            // Every third picture is the drawn one, the rest are noise from their own number, so
            // outputs written under each other's names would be noticed.
            const Picture picture = i % 3 == 0 ? drawn_picture() : noise_picture(static_cast<uint32_t>(i));
            std::vector<uint8_t> f = macpaint_file(picture, i % 2 == 0);
            // The first rule that fits decides. Numbers 1, 6, 11, 16 and 21 are cut in half; 2, 9
            // and 23 get a bad byte at row 10, while 16, which fits as well, is already cut; 3 and
            // 14 become plain text.
            if (i % 5 == 1) f.resize(f.size() / 2);  // cut short
            else if (i % 7 == 2) f[row_offset(picture, i % 2 == 0, 10)] = 0x80;  // corrupt at row 10
            else if (i % 11 == 3) f = {'t', 'e', 'x', 't'};
            write_file(dir.file(n + ".mac"), f);
            decode_inputs += " " + n + ".mac";
            // A name that leads to nothing and a folder, placed between good files so that their
            // messages have to keep that place.
            if (i == 6) decode_inputs += " in/missing.mac in/other";
            write_file(dir.file(n + ".pbm"), to_pbm(i % 4 ? drawn_picture() : noise_picture(static_cast<uint32_t>(i))));
            encode_inputs += " " + n + ".pbm";
            // For 4, 13 and 22 the .mac stands beside the .pbm, and both would be written to the
            // same .mac in the output folder.
            if (i % 9 == 4) encode_inputs += " " + n + ".mac";  // not a picture encode reads, and a clash
        }
        write_file(dir.file("in/other/p3.mac"), macpaint_file(blank_picture(), true));
        decode_inputs += " in/other/p3.mac";  // clashes with in/p3.mac
    }
};

TEST(MpconvBatch, ParallelJobsGiveTheSameFilesAndMessagesAsOne) {
    MixedBatch b;
    // The inputs for decode serve two formats; for encode another list is used, as it reads the
    // .pbm files.
    for (const std::string command : {"decode -f pbm", "decode", "encode"}) {
        const std::string& inputs = command == "encode" ? b.encode_inputs : b.decode_inputs;
        std::map<std::string, std::vector<uint8_t>> first;
        std::string first_err;
        // One job comes first and sets the reference. The odd number 3 divides the files
        // differently from 8.
        for (const char* jobs : {"1", "8", "3"}) {
            fs::path out = b.dir.file(std::string("out") + jobs);
            fs::create_directory(out);
            Ran r = mpconv(command + " -v -j " + jobs + inputs + " -d out" + jobs, b.dir);
            EXPECT_EQ(r.status, 1) << command << " -j " << jobs;
            std::map<std::string, std::vector<uint8_t>> files;
            // Each run saves at another time, so the dates in MacPaint files are blanked before
            // the comparison.
            for (const auto& e : fs::directory_iterator(out)) files[e.path().filename().string()] = timeless(read_file(e.path()));
            // The runs write to out1, out8 and out3; the number is taken out of the messages, or
            // they would differ by that alone.
            std::string err = std::regex_replace(r.err, std::regex("out" + std::string(jobs) + "/"), "out/");
            for (const std::string& l : lines_of(err))
                EXPECT_TRUE(l.rfind("mpconv: ", 0) == 0 || contains(l, " -> out/") || contains(l, " converted, "))
                    << command << " -j " << jobs << ": a line cut or run together: " << l;
            // The first round stores its result and goes on. More than five files and a reported
            // clash make sure that the reference is not the outcome of a run that failed at once.
            if (first.empty()) {
                first = files;
                first_err = err;
                EXPECT_GT(files.size(), 5u) << command;
                EXPECT_TRUE(contains(err, "would both be written")) << err;
                continue;
            }
            EXPECT_EQ(files, first) << command << " -j " << jobs;
            EXPECT_EQ(err, first_err) << command << " -j " << jobs;
        }
        // Cleared for the next command, whose files would otherwise be collected together with
        // these.
        for (const char* jobs : {"1", "8", "3"}) fs::remove_all(b.dir.file(std::string("out") + jobs));
    }
}

// A batch of hundreds of files has its outputs looked up on several threads:
// the same clashes and refusals are found, in the same words, as on one.
TEST(MpconvBatch, ALargeBatchIsPlannedAsASmallOne) {
    TempDir dir;
    for (const char* d : {"a", "b", "out"}) fs::create_directory(dir.file(d));
    const std::vector<uint8_t> mac = macpaint_file(blank_picture(), false);
    std::string inputs;
    for (int i = 0; i < 300; ++i) {
        // Every tenth name is in both folders, so both inputs would write one output.
        const std::string name = "p" + std::to_string(i) + ".mac";
        write_file(dir.file("a/" + name), mac);
        inputs += " a/" + name;
        if (i % 10 == 0) {
            write_file(dir.file("b/" + name), mac);
            inputs += " b/" + name;
        }
    }
    write_file(dir.file("out/p7.pbm"), {'o', 'l', 'd'});  // made-up names never replace a file
    inputs += " out/p7.pbm";                           // and an input that would be its own output
    std::string first;
    for (const char* jobs : {"1", "8", "15"}) {
        // A fresh folder for each number of jobs; files from the run before would turn every
        // conversion into a refusal.
        fs::remove_all(dir.file("out"));
        fs::create_directory(dir.file("out"));
        write_file(dir.file("out/p7.pbm"), {'o', 'l', 'd'});
        Ran r = mpconv(std::string("decode -f pbm -j ") + jobs + inputs + " -d out", dir);
        EXPECT_EQ(r.status, 1) << jobs;
        // Thirty clashes, one line each; two lines for p7, whose output is taken, once for
        // a/p7.mac and once for out/p7.pbm itself; and the summary: 33 in all.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 30 + 2 + 1) << jobs << "\n" << r.err;
        EXPECT_TRUE(contains(r.err, "mpconv: a/p290.mac and b/p290.mac would both be written to out/p290.pbm; neither is converted\n"))
            << jobs;
        EXPECT_TRUE(contains(r.err, "mpconv: out/p7.pbm: its output out/p7.pbm is this input itself; not converted\n")) << jobs;
        // There are 300 inputs in a, 30 in b and out/p7.pbm, 331 together. The clashes cost 60 and
        // the two around p7 are refused, so 62 fail and 269 remain.
        EXPECT_TRUE(contains(r.err, "269 converted, 62 failed, 0 skipped\n")) << jobs << "\n" << r.err;
        EXPECT_EQ(read_file(dir.file("out/p7.pbm")), (std::vector<uint8_t>{'o', 'l', 'd'})) << jobs;
        if (first.empty()) first = r.err;
        EXPECT_EQ(r.err, first) << "-j " << jobs << " says what -j 1 says";
    }
}

TEST(MpconvBatch, AnInterruptedBatchLeavesNoTemporaryFile) {
    // New names are written unnamed; files replaced go through temporary files beside them.
    struct Case {
        int signal;
        bool replacing;
    };
    // Both ways of writing are stopped by more than one signal, since each handles its unfinished
    // files differently.
    const Case cases[] = {{SIGTERM, false}, {SIGINT, false}, {SIGTERM, true}, {SIGINT, true}, {SIGHUP, true}};
    constexpr size_t kFiles = 400;
    const std::vector<uint8_t> old = {'o', 'l', 'd'};
    TempDir dir;
    const std::vector<uint8_t> mac = macpaint_file(noise_picture(9), true);
    // The paths are whole because the program is started directly, without changing into the
    // folder. --force lets the same arguments serve the cases in which the outputs exist.
    std::vector<std::string> args = {MPCONV_PATH, "decode", "-q", "-j", "4", "--png-level", "0", "--force", "-d",
                                     dir.file("out").string()};
    for (size_t i = 0; i < kFiles; ++i) {
        write_file(dir.file("p" + std::to_string(i) + ".mac"), mac);
        args.push_back(dir.file("p" + std::to_string(i) + ".mac").string());
    }
    for (const Case& c : cases) {
        const std::string label = std::string(c.replacing ? "replacing" : "new names") + ", signal " + std::to_string(c.signal);
        fs::remove_all(dir.file("out"));
        fs::create_directory(dir.file("out"));
        if (c.replacing)
            for (size_t i = 0; i < kFiles; ++i) write_file(dir.file("out/p" + std::to_string(i) + ".png"), old);
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // A signal that is ignored stays ignored across execv, for instance under nohup.
            // Setting the default again makes the outcome independent of how the tests were
            // started.
            for (int s : {SIGINT, SIGTERM, SIGHUP}) ::signal(s, SIG_DFL);
            execv(argv[0], argv.data());
            _exit(127);
        }
        // Pictures written so far: files that are no temporary and no longer the old bytes.
        auto written = [&] {
            // The old files hold three bytes, and no picture is that short, so the size tells new
            // from old without reading the content. Names with a dot in front are files still
            // being written.
            size_t n = 0;
            for (const auto& e : fs::directory_iterator(dir.file("out")))
                n += e.path().filename().string()[0] != '.' && fs::file_size(e.path()) != old.size();
            return n;
        };
        // Some outputs written, most still to come: stop it there.
        while (written() < 20) usleep(1000);
        // At this point at least 20 of the 400 pictures are there, so the signal meets a batch in
        // full work.
        kill(child, c.signal);
        int status = 0;
        waitpid(child, &status, 0);
        // The wait status must say "killed by this signal". A program that cleaned up and then
        // called exit would look to a shell like one that ended on its own.
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal)
            << label << ": ended by the signal, as without mpconv's handler";
        // Had all been written before the signal took effect, the checks below would say nothing
        // about an interruption.
        EXPECT_LT(written(), kFiles) << label << ": the batch was cut short";
        size_t names = 0;
        for (const auto& e : fs::directory_iterator(dir.file("out"))) {
            EXPECT_NE(e.path().filename().string()[0], '.') << label << ": a temporary file is left: " << e.path();
            ++names;
            // Each picture is the old one or the new one, whole.
            const std::vector<uint8_t> bytes = read_file(e.path());
            // Content other than the old must be a picture that reads without error; a file
            // written halfway under its final name would fail here.
            if (bytes != old) {
                Image image;
                std::string error;
                EXPECT_TRUE(read_image(e.path(), image, error)) << label << ": " << e.path() << ": " << error;
            }
        }
        // When files are replaced, every name was there before and must be there still, 400 of
        // them; with new names an interrupted batch has fewer. Both sides are truth values, so
        // each kind of case gets its own condition.
        EXPECT_EQ(names == kFiles, c.replacing) << label << ": " << names << " names";
    }
}

// A signal that comes before any temporary file exists ends mpconv at once,
// as it would a program without a handler: here while it waits for standard input.
TEST(MpconvBatch, ASignalBeforeAnyTemporaryFileEndsTheRunAtOnce) {
    struct Case {
        const char* command;
        int signal;
    };
    const Case cases[] = {{"encode", SIGINT}, {"decode", SIGTERM}, {"encode", SIGHUP}, {"decode", SIGINT}};
    for (const Case& c : cases) {
        TempDir dir;
        const fs::path fifo = dir.file("input");
        // A pipe with a name gives an input that stays open and silent for as long as the test
        // wants, which a plain file cannot do.
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        // Held open for writing and never written: mpconv's read of it waits.
        const int writer = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(writer, 0);
        const bool decode = std::string(c.command) == "decode";
        std::vector<std::string> words = {MPCONV_PATH, c.command, "-", "-o", dir.file(decode ? "x.png" : "x.mac").string()};
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (int s : {SIGINT, SIGTERM, SIGHUP}) ::signal(s, SIG_DFL);
            // Opening a named pipe for reading waits for a writer; the parent already holds it
            // open for writing, so this returns at once.
            const int in = ::open(fifo.c_str(), O_RDONLY);
            if (in < 0 || ::dup2(in, 0) < 0) _exit(126);
            execv(argv[0], argv.data());
            _exit(127);
        }
        // Once it waits in read(0, ...), it is past every start-up step.
        const std::string waiting = std::to_string(SYS_read) + " 0x0 ";
        bool reading = false;
        int status = 0;
        pid_t ended = 0;
        // Looks about once a millisecond for up to some ten seconds. The loop also ends when the
        // child does, found by waitpid without waiting, so an early failure is reported without
        // sitting out the time.
        for (int i = 0; i < 10000 && !reading && ended == 0; ++i) {
            // The kernel shows the call a process is blocked in as its number and its arguments;
            // the text must start with the number of read and descriptor 0. While the child is
            // running the file says something else, and the loop tries again.
            reading = text_of("/proc/" + std::to_string(child) + "/syscall").rfind(waiting, 0) == 0;
            if (!reading) usleep(1000);
            ended = waitpid(child, &status, WNOHANG);
        }
        EXPECT_TRUE(reading) << c.command << ": never waited for standard input";
        // If the child has already ended, it has been waited for, and its number may belong to
        // another process by now; then no signal is sent.
        if (ended == 0) {
            ::kill(child, c.signal);
            ASSERT_EQ(waitpid(child, &status, 0), child);
        }
        ::close(writer);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal)
            << c.command << ": ended by signal " << c.signal << ", as without a handler";
        // The pipe the test made is the one name left, so neither an output nor a temporary file
        // was started.
        EXPECT_EQ(listing(dir), std::vector<std::string>{"input"}) << c.command << ": nothing is left";
    }
}

// With few file descriptors, files wait for others to let go of theirs rather
// than fail; a file fails only when it is short even while converted alone,
// and then says so.
TEST(MpconvBatch, FilesWaitForFileDescriptorsRatherThanFail) {
    // Three descriptors are the standard streams, and the program needs a
    // fourth to start. A file needs one more at a time: its input, then its
    // temporary file; the flush at the end opens one at a time for each thread.
    // So with 4 the jobs take turns at the one free descriptor, but for an
    // encode, whose first file needs one beside its input to load its reader.
    struct Case {
        const char* command;
        const char* jobs;
        rlim_t descriptors;
        bool converts;  // every file; else every file fails for want of a descriptor
    };
    // Four descriptors are enough for info and decode, even with eight jobs, which then take
    // turns. encode needs one more and fails with 4 whether it has one job or eight, which shows
    // that it is the single file that lacks a descriptor, not the crowd.
    const Case cases[] = {
        {"decode -f pbm", "8", 7, true}, {"decode -f pbm", "8", 5, true}, {"encode", "8", 5, true},
        {"info", "8", 4, true},          {"decode -f pbm", "1", 4, true}, {"decode -f pbm", "8", 4, true},
        {"encode", "1", 4, false},       {"encode", "8", 4, false},
    };
    constexpr int kFiles = 24;
    TempDir dir;
    fs::create_directory(dir.file("in"));
    for (int i = 0; i < kFiles; ++i) {
        const Picture picture = noise_picture(static_cast<uint32_t>(100 + i));
        write_file(dir.file("in/p" + std::to_string(i) + ".mac"), macpaint_file(picture, i % 2 == 0));
        write_file(dir.file("in/p" + std::to_string(i) + ".pbm"), to_pbm(picture));
    }
    for (const Case& c : cases) {
        const std::string command = c.command;
        const bool info = command == "info", encode = command == "encode";
        std::vector<std::string> args;
        // Cuts the command at its blanks, as it is run without a shell: "decode -f pbm" becomes
        // three words. end is set inside the call, before the loop's step uses it, and npos ends
        // the loop after the last word.
        for (size_t at = 0, end; at != std::string::npos; at = end == std::string::npos ? end : end + 1)
            args.push_back(command.substr(at, (end = command.find(' ', at)) - at));
        args.insert(args.end(), {"-j", c.jobs});
        if (!info) args.insert(args.end(), {"-d", "out"});
        for (int i = 0; i < kFiles; ++i) args.push_back("in/p" + std::to_string(i) + (encode ? ".pbm" : ".mac"));
        const std::string label = command + " -j " + c.jobs + " with " + std::to_string(c.descriptors) + " descriptors";
        // Removed and not made again, so the program has to create the folder too; a case where
        // every file fails may end without one.
        fs::remove_all(dir.file("out"));

        Ran r = with_descriptors(c.descriptors, args, dir);
        std::string want_err, want_out;
        for (int i = 0; i < kFiles; ++i) {
            const std::string input = "in/p" + std::to_string(i) + (encode ? ".pbm" : ".mac");
            // The same reason, too many open files, comes with the step at which the command ran
            // short: encode when it loads its reader, decode when it creates its output.
            if (!c.converts)
                want_err += "mpconv: " + input + (encode ? ": cannot load the netpbm reader" : ": cannot create a file in out") +
                            ": too many open files\n";
            if (info) want_out += input + ": MacPaint, 576 x 720";
        }
        // The text spells out 24, the value of kFiles; change both together.
        if (!info) want_err += c.converts ? "24 converted, 0 failed, 0 skipped\n" : "0 converted, 24 failed, 0 skipped\n";
        EXPECT_EQ(r.status, c.converts ? 0 : 1) << label << "\n" << r.err;
        EXPECT_EQ(r.err, want_err) << label;
        if (info) {
            std::string starts;
            // Cuts each line after the picture's size, as the rest tells of row lengths that
            // differ with the noise; 6 is the length of " x 720".
            for (const std::string& l : lines_of(r.out)) starts += l.substr(0, l.find(" x 720") + 6);
            EXPECT_EQ(starts, want_out) << label;
            EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), kFiles) << label;
            continue;
        }
        // Runs only where files are expected. The pictures are made again from the same numbers,
        // so each output is held against its own input.
        for (int i = 0; i < kFiles && c.converts; ++i) {
            const Picture picture = noise_picture(static_cast<uint32_t>(100 + i));
            const std::vector<uint8_t> out = read_file(dir.file("out/p" + std::to_string(i) + (encode ? ".mac" : ".pbm")));
            if (!encode) {
                EXPECT_EQ(from_pbm(out), picture) << label << ": p" << i;
                continue;
            }
            const std::vector<uint8_t> rows = encoded_rows(picture);
            ASSERT_GE(out.size(), 640 + rows.size()) << label << ": p" << i;
            EXPECT_TRUE(std::equal(rows.begin(), rows.end(), out.begin() + 640)) << label << ": p" << i;
        }
        if (fs::exists(dir.file("out"))) {
            size_t files = 0;
            for (const auto& e : fs::directory_iterator(dir.file("out"))) {
                EXPECT_NE(e.path().filename().string()[0], '.') << label << ": a temporary file is left";
                ++files;
            }
            // A failed run must leave nothing, and a good one exactly one file for each input.
            EXPECT_EQ(files, c.converts ? size_t{kFiles} : 0u) << label;
        }
    }
    // encode from standard input holds its spooled copy while it loads its
    // reader and while it writes: two descriptors at once, so with one free it
    // fails even alone, and says so.
    struct Alone {
        rlim_t descriptors;
        int status;
        const char* err;
    };
    // One descriptor makes the difference: 4 fails and 5 works, with everything else the same.
    for (const Alone& c : {Alone{4, 1, "mpconv: standard input: cannot load the netpbm reader: too many open files\n"},
                           Alone{5, 0, ""}}) {
        fs::remove_all(dir.file("out"));
        fs::create_directory(dir.file("out"));
        Ran r = with_descriptors(c.descriptors, {"encode", "-", "-o", "out/x.mac"}, dir, "in/p0.pbm");
        EXPECT_EQ(r.status, c.status) << c.descriptors << " descriptors\n" << r.err;
        EXPECT_EQ(r.err, c.err) << c.descriptors << " descriptors";
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir.file("out"))) names.push_back(e.path().filename().string());
        // The list of names is compared, so the failed run must leave neither x.mac nor a
        // temporary file behind.
        EXPECT_EQ(names, c.status == 0 ? std::vector<std::string>{"x.mac"} : std::vector<std::string>{})
            << c.descriptors << " descriptors";
    }
}

// ---- info ---------------------------------------------------------------------------

// A flat JSON object: strings, numbers, true, false and null; `keys`, when
// given, gets the keys in the order they come.
using JsonValue = std::variant<std::nullptr_t, bool, double, std::string>;
// Reads one object and nothing after it. It returns false on text it does not accept, and stores
// keys as they come; when a key is repeated the map keeps the last value, while the list of keys
// shows both.
bool parse_json_object(const std::string& text, std::map<std::string, JsonValue>& object,
                       std::vector<std::string>* keys = nullptr) {
    size_t i = 0;
    auto space = [&] { while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i; };
    // Expects i at the opening quote and leaves it behind the closing one. The characters are
    // added to out, with escapes resolved; a string that does not end gives false.
    auto string = [&](std::string& out) {
        if (text[i] != '"') return false;
        for (++i; i < text.size() && text[i] != '"'; ++i) {
            if (text[i] != '\\') {
                // JSON does not allow control characters to stand in a string as they are; a
                // program that forgets to escape one is caught here.
                if (static_cast<unsigned char>(text[i]) < 0x20) return false;
                out += text[i];
                continue;
            }
            char e = text[++i];
            if (e == 'u') {
                unsigned code = static_cast<unsigned>(std::stoul(text.substr(i + 1, 4), nullptr, 16));
                i += 4;
                if (code >= 0x80) return false;  // mpconv escapes only control characters
                out += static_cast<char>(code);
            } else {
                // Two strings in step: the character after the backslash is looked up in the
                // first, and the one at the same place in the second is what it stands for, so n
                // gives a newline.
                const std::string from = "\"\\/bfnrt", to = "\"\\/\b\f\n\r\t";
                size_t k = from.find(e);
                if (k == std::string::npos) return false;
                out += to[k];
            }
        }
        if (i >= text.size()) return false;
        ++i;
        return true;
    };
    space();
    if (text[i++] != '{') return false;
    for (;;) {
        space();
        std::string key;
        if (!string(key)) return false;
        space();
        if (text[i++] != ':') return false;
        space();
        JsonValue v;
        if (text[i] == '"') {
            std::string s;
            if (!string(s)) return false;
            v = s;
        } else if (text.compare(i, 4, "true") == 0) v = true, i += 4;
        else if (text.compare(i, 5, "false") == 0) v = false, i += 5;
        else if (text.compare(i, 4, "null") == 0) v = nullptr, i += 4;
        else {
            size_t used = 0;
            // stod takes as many characters as form a number and reports how many, which moves i
            // to the comma or brace behind it. Numbers are kept as double, so the tests compare
            // with double values as well.
            v = std::stod(text.substr(i), &used);
            i += used;
        }
        object[key] = v;
        if (keys) keys->push_back(key);
        space();
        if (text[i] == ',') { ++i; continue; }
        if (text[i++] != '}') return false;
        space();
        // Apart from blanks the object must end the text, so two objects run together on a line
        // are refused.
        return i == text.size();
    }
}

// The bytes the rows of a file take, told independently with the row codec.
struct Rows {
    int decoded = 0;
    size_t bytes = 0;
};
// Decodes row by row from offset until 720 are done or one is not complete. in moves on only after
// a whole row, so bytes counts the rows decoded and leaves out a broken one; a file whose first
// row is bad gives 0 and 0.
Rows rows_of(const std::vector<uint8_t>& file, size_t offset) {
    Rows r;
    const uint8_t* in = file.data() + offset;
    uint8_t row[72];
    while (r.decoded < 720) {
        auto d = macpaint::decode_row(in, file.data() + file.size(), row);
        if (d.status != macpaint::RowStatus::complete) break;
        in = d.next;
        ++r.decoded;
    }
    // The distance from the first row to the end of the last whole one, which is what info reports
    // as data_bytes.
    r.bytes = static_cast<size_t>(in - (file.data() + offset));
    return r;
}

TEST(MpconvInfo, EveryCorpusFileAsItsNotesDescribeIt) {
    const fs::path corpus = corpus_directory();
    if (corpus.empty()) GTEST_SKIP() << "no corpus folder beside the project (../shared/corpus)";
    // From the corpus's own notes: MacBinary, version, patterns, where row 720 ends
    // and what follows; the two whose runs cross rows stop at the row named there.
    struct Case {
        const char* file;
        bool macbinary;
        int version;
        bool patterns_zero;
        // end is a position in the file, header included. For the first file 33160 - 640 = 32520
        // bytes are rows, and 248 more follow them. Both are 0 and unused where the file does not
        // load whole.
        size_t end, trailing;
        int stops_at;  // -1: loads whole
        const char* name;  // null: not checked
    };
    const Case cases[] = {
        {"MACPAINT-JS__CHRISTIE.MAC", true, 2, false, 33160, 248, -1, "Christie Brinkley"},
        {"MACPAINT-JS__FEMHEAD1.MAC", true, 3, false, 24585, 503, -1, nullptr},
        {"MACPAINT-JS__MILO.PIC", true, 2, false, 7423, 385, -1, nullptr},
        {"MACPAINT-JS__MUST4.MAC", false, 2, false, 3759, 0, -1, nullptr},
        {"MacPaint2Bin__Thinking_About_You.mac", false, 2, false, 6513, 143, -1, nullptr},
        {"TwelveMonkeys__MARBLES.MAC", false, 0, true, 29912, 0, -1, nullptr},
        {"TwelveMonkeys__porsches.mac", true, 3, false, 16435, 77, -1, "Porsches"},
        {"go-macpaint__header.mac", true, 2, true, 2919, 0, -1, nullptr},
        {"go-macpaint__noheader.mac", false, 2, true, 2791, 0, -1, nullptr},
        {"macpaint_png__DonHo_4.mac", true, 2, false, 0, 0, 2, nullptr},
        {"macpaint_png__japan.mac", true, 2, false, 10836, 44, -1, nullptr},
        {"macpaint_png__pixarpict.mac", true, 2, false, 0, 0, 0, nullptr},
    };
    TempDir dir;
    std::string all;
    for (const Case& c : cases) {
        const fs::path file = corpus / c.file;
        ASSERT_TRUE(fs::exists(file)) << file;
        all += " " + quoted(file);
        const size_t offset = c.macbinary ? 640 : 512;
        const std::vector<uint8_t> bytes = read_file(file);
        // A second count beside the noted one, so the files that stop early, for which no end is
        // noted, are checked too.
        const Rows rows = rows_of(bytes, offset);

        Ran text = mpconv("info " + quoted(file), dir);
        // A file that does not load whole is still described on standard output, but the status
        // says that it failed.
        EXPECT_EQ(text.status, c.stops_at < 0 ? 0 : 1) << c.file;
        // Must stand at the very start of the line, the path as it was given in front.
        EXPECT_EQ(text.out.rfind(file.string() + ": MacPaint, 576 x 720, 1 bit per pixel, Run Length compression; ", 0), 0u)
            << text.out;
        EXPECT_TRUE(contains(text.out, c.macbinary ? "; MacBinary, named \"" : "; plain (no MacBinary header)")) << text.out;
        EXPECT_TRUE(contains(text.out, "; version " + std::to_string(c.version) + ";")) << text.out;
        if (c.stops_at < 0)
            EXPECT_TRUE(contains(text.out, "; rows take " + std::to_string(c.end - offset) + " bytes, " +
                                               std::to_string(c.trailing) + " bytes follow row 720; loads whole\n"))
                << text.out;
        else
            EXPECT_TRUE(contains(text.out, "; does not load: a compressed row is corrupt (its runs add up to more than 72 "
                                           "bytes); decoding stopped at row " + std::to_string(c.stops_at) +
                                           " of 720; --recover reads what it can\n"))
                << text.out;
        // --recover reads the two whose runs cross rows as one stream, and says so.
        Ran recovered = mpconv("info --recover " + quoted(file), dir);
        // With --recover even the two broken files succeed; files that load anyway must give the
        // same line as without it and no note.
        EXPECT_EQ(recovered.status, 0) << c.file;
        if (c.stops_at < 0) {
            EXPECT_EQ(recovered.out, text.out) << c.file;
            EXPECT_EQ(recovered.err, "") << c.file;
        } else {
            EXPECT_TRUE(contains(recovered.out, " of 720; recovered: its rows run across row ends, read as one stream\n"))
                << recovered.out;
            EXPECT_EQ(recovered.err, "mpconv: " + file.string() +
                                         ": recovered: its rows run across row ends, read as one stream\n");
        }

        Ran json = mpconv("info --json " + quoted(file), dir);
        // The form of the output does not change the verdict, so the status is compared with that
        // of the plain text.
        EXPECT_EQ(json.status, text.status) << c.file;
        std::vector<std::string> lines = lines_of(json.out);
        ASSERT_EQ(lines.size(), 1u) << json.out;
        std::map<std::string, JsonValue> o;
        ASSERT_TRUE(parse_json_object(lines[0], o)) << lines[0];
        EXPECT_EQ(o["file"], JsonValue(file.string()));
        EXPECT_EQ(o["macpaint"], JsonValue(true));
        EXPECT_EQ(o["macbinary"], JsonValue(c.macbinary)) << c.file;
        EXPECT_EQ(o["version"], JsonValue(double(c.version))) << c.file;
        EXPECT_EQ(o["patterns_zero"], JsonValue(c.patterns_zero)) << c.file;
        EXPECT_EQ(o["loads"], JsonValue(c.stops_at < 0)) << c.file;
        // A stop at row n means that n rows were read before it, so the number in the notes serves
        // for the count as well; pixarpict stops at 0 and has none.
        EXPECT_EQ(o["rows"], JsonValue(double(c.stops_at < 0 ? 720 : c.stops_at))) << c.file;
        EXPECT_EQ(o["rows"], JsonValue(double(rows.decoded))) << c.file;
        EXPECT_EQ(o["data_bytes"], JsonValue(double(rows.bytes))) << c.file;
        EXPECT_EQ(o["recovered"], JsonValue(nullptr)) << c.file;
        if (c.stops_at < 0) {
            EXPECT_EQ(o["data_bytes"], JsonValue(double(c.end - offset))) << c.file;
            EXPECT_EQ(o["bytes_after"], JsonValue(double(c.trailing))) << c.file;
            EXPECT_EQ(o["error"], JsonValue(nullptr)) << c.file;
        } else {
            // Without row 720 there is no place after it to count from, so the value is null and
            // not 0.
            EXPECT_EQ(o["bytes_after"], JsonValue(nullptr)) << c.file;
            EXPECT_TRUE(std::holds_alternative<std::string>(o["error"])) << c.file;
        }
        if (c.macbinary) {
            // The name is text whenever there is a header to take it from; holds_alternative is
            // asserted first because std::get throws on another type.
            ASSERT_TRUE(std::holds_alternative<std::string>(o["name"])) << c.file;
            if (c.name) {
                EXPECT_EQ(std::get<std::string>(o["name"]), c.name) << c.file;
            }
        } else {
            EXPECT_EQ(o["name"], JsonValue(nullptr)) << c.file;
        }
    }
    // All at once: one line each, in order, and a failure for the two that stop.
    Ran r = mpconv("info --json -j 4" + all, dir);
    // Two failures among twelve files give the same status as one, and the other lines must still
    // be complete.
    EXPECT_EQ(r.status, 1);
    std::vector<std::string> lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), std::size(cases));
    for (size_t i = 0; i < lines.size(); ++i) {
        std::map<std::string, JsonValue> o;
        ASSERT_TRUE(parse_json_object(lines[i], o)) << lines[i];
        // The lines follow the order of the arguments even with four jobs at work.
        EXPECT_EQ(o["file"], JsonValue((corpus / cases[i].file).string()));
    }
}

TEST(MpconvInfo, NamesHeadersAndFailuresOfMadeFiles) {
    struct Case {
        const char* label;
        std::vector<uint8_t> bytes;
        int status;
        const char* text;   // part of the line on standard output, or of standard error when not MacPaint
        const char* json;   // part of the JSON line
    };
    std::vector<uint8_t> roman = macpaint_file(drawn_picture(), true);
    const char name[] = "Caf\x8E \xA9 \xDB";  // é © €
    // sizeof counts the terminator, which the length byte must not. The bytes are Mac OS Roman,
    // and the expected text below has the same name in UTF-8.
    roman[1] = sizeof name - 1;
    std::memcpy(roman.data() + 2, name, sizeof name - 1);
    std::vector<uint8_t> quote = macpaint_file(blank_picture(), true);
    // A quote, a backslash and a control character. Plain text shows the first two as they are,
    // JSON escapes them, and in both the control character gives way to U+FFFD.
    const char tricky[] = "a\"b\\c\x01";
    quote[1] = sizeof tricky - 1;
    std::memcpy(quote.data() + 2, tricky, sizeof tricky - 1);
    std::vector<uint8_t> padded = macpaint_file(drawn_picture(), false, 0);
    // Exactly 300 bytes behind the last row, which the case expects back as bytes_after.
    padded.resize(padded.size() + 300, 0);
    std::vector<uint8_t> truncated = macpaint_file(drawn_picture(), false);
    // Ends three bytes into the row numbered 500, counted from 0, so 500 whole rows come before
    // the cut.
    truncated.resize(row_offset(drawn_picture(), false, 500) + 3);
    std::vector<uint8_t> patterns = macpaint_file(drawn_picture(), false);
    // One byte in the header outside the version is enough for the patterns not to be all zero.
    patterns[100] = 0x55;
    const Case cases[] = {
        {"Mac OS Roman name", roman, 0, "; MacBinary, named \"Caf\xC3\xA9 \xC2\xA9 \xE2\x82\xAC\"; version 2; patterns all zero",
         "\"name\":\"Caf\xC3\xA9 \xC2\xA9 \xE2\x82\xAC\""},
        {"quotes in the name", quote, 0, "named \"a\"b\\c\xEF\xBF\xBD\"", "\"name\":\"a\\\"b\\\\c\xEF\xBF\xBD\""},
        {"bytes after the rows", padded, 0, "; plain (no MacBinary header); version 0; patterns all zero; rows take ",
         "\"bytes_after\":300,"},
        {"patterns", patterns, 0, "; patterns set;", "\"patterns_zero\":false"},
        {"cut short", truncated, 1, "500 rows take", "\"loads\":false,\"rows\":500,"},
        {"text", {'h', 'e', 'l', 'l', 'o'}, 1, "not a MacPaint file",
         "\"macpaint\":false,\"width\":null,\"height\":null,"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        write_file(dir.file("f.mac"), c.bytes);
        Ran r = mpconv("info f.mac", dir);
        EXPECT_EQ(r.status, c.status) << c.label;
        // The two streams are joined, because a file that is not MacPaint is reported on standard
        // error and one that is described on standard output.
        EXPECT_TRUE(contains(r.out + r.err, c.text)) << c.label << "\nhave: " << r.out << r.err << "want: " << c.text;
        Ran j = mpconv("info --json f.mac", dir);
        EXPECT_EQ(j.status, c.status) << c.label;
        EXPECT_TRUE(contains(j.out, c.json)) << c.label << "\nhave: " << j.out << "want: " << c.json;
        std::map<std::string, JsonValue> o;
        // The expected part could stand in a broken line, so the whole line has to parse as well.
        EXPECT_TRUE(parse_json_object(lines_of(j.out).at(0), o)) << j.out;
        Ran s = mpconv("info -", dir, dir.file("f.mac"));
        EXPECT_EQ(s.status, c.status) << c.label << " from standard input";
        // From standard input the description must be the same but for the name in front. The dot
        // in the pattern is escaped and the ^ ties it to the start of the text.
        EXPECT_EQ(s.out, std::regex_replace(r.out, std::regex("^f\\.mac"), "standard input")) << c.label;
    }
}

// Every line has the same keys in the same order, whatever the file: what it
// does not tell is null. A file that cannot be read has "macpaint": null, told
// from one read and found not to be MacPaint ("macpaint": false).
TEST(MpconvInfo, EveryJsonLineHasTheSameKeys) {
    const JsonValue null = nullptr, yes = true, no = false;
    struct Case {
        const char* file;  // as given; "-" is standard input, which holds pic.mac
        JsonValue macpaint, loads, recovered;
        const char* error;  // part of "error"; null when it must be null
    };
    // Three kinds of input: MacPaint files with their facts, files read and found to be something
    // else, and names that could not be read. loads is null for the last two, since nothing was
    // tried, and false only for the file cut short.
    const Case cases[] = {
        {"pic.mac", yes, yes, null, nullptr},
        {"-", yes, yes, null, nullptr},
        {"short.mac", yes, no, null, "the file ends before its picture does"},
        {"text.txt", no, null, null, "not a MacPaint file"},
        {"pic.pbm", no, null, null, "not a MacPaint file"},
        {"missing.mac", null, null, null, "no such file"},
        {"sub", null, null, null, "not a regular file"},
    };
    Pictures p;
    std::vector<uint8_t> cut = p.mac;
    // One byte into a row after 300 whole ones, so the header is good and the picture is not.
    cut.resize(row_offset(drawn_picture(), true, 300) + 1);
    write_file(p.dir.file("short.mac"), cut);
    write_file(p.dir.file("text.txt"), {'h', 'e', 'l', 'l', 'o', '\n'});
    fs::create_directory(p.dir.file("sub"));
    std::string files;
    for (const Case& c : cases) files += std::string(" ") + c.file;
    for (const char* options : {"info --json", "info --json -j 3", "info --json --recover"}) {
        const bool recover = contains(options, "--recover");
        // Seven files in one run, with pic.mac on standard input for the '-' among them; the names
        // that fail keep the status at 1 under all three sets of options.
        Ran r = mpconv(options + files, p.dir, p.dir.file("pic.mac"));
        EXPECT_EQ(r.status, 1) << options;
        const std::vector<std::string> lines = lines_of(r.out);
        ASSERT_EQ(lines.size(), std::size(cases)) << options << "\n" << r.out;
        for (size_t i = 0; i < lines.size(); ++i) {
            const Case& c = cases[i];
            const std::string label = std::string(options) + " " + c.file;
            std::map<std::string, JsonValue> o;
            std::vector<std::string> keys;
            ASSERT_TRUE(parse_json_object(lines[i], o, &keys)) << label << ": " << lines[i];
            // Names and order in one comparison: a key left out because it has no value fails just
            // as one in the wrong place does.
            EXPECT_EQ(keys, kInfoKeys) << label << ": " << lines[i];
            EXPECT_EQ(o["file"], JsonValue(std::string(c.file))) << label;
            EXPECT_EQ(o["macpaint"], c.macpaint) << label;
            // Read with --recover, the short file is recovered, and says how.
            const bool recovered = recover && std::string(c.file) == "short.mac";
            // loads tells whether the file is whole. Recovering the short file fills "recovered"
            // and leaves loads at false and the error in place.
            EXPECT_EQ(o["loads"], c.loads) << label;
            EXPECT_EQ(std::holds_alternative<std::string>(o["recovered"]), recovered) << label;
            if (!recovered) {
                EXPECT_EQ(o["recovered"], c.recovered) << label;
            }
            // One condition for the whole group: a MacPaint file has a value for each of these
            // facts, other files have null for all of them.
            const bool facts = c.macpaint == yes;
            for (const char* fact : {"width", "height", "bits_per_pixel", "macbinary", "version", "patterns_zero", "rows",
                                     "data_bytes"})
                EXPECT_EQ(std::holds_alternative<std::nullptr_t>(o[fact]), !facts) << label << ": " << fact;
            if (facts) {
                EXPECT_EQ(o["width"], JsonValue(576.0)) << label;
                EXPECT_EQ(o["macbinary"], yes) << label;
            }
            if (!c.error) {
                EXPECT_EQ(o["error"], null) << label;
                continue;
            }
            ASSERT_TRUE(std::holds_alternative<std::string>(o["error"])) << label << ": " << lines[i];
            EXPECT_TRUE(contains(std::get<std::string>(o["error"]), c.error))
                << label << "\nhave: " << std::get<std::string>(o["error"]) << "\nwant a part: " << c.error;
        }
    }
}

// ---- The man page and --help --------------------------------------------------------------

TEST(MpconvManPage, EveryOptionIsInTheHelpAndInThePage) {
    const fs::path source = fs::path(MAC_SOURCE_DIR);
    // The table of options is read from the source text, so an option added there without
    // documentation fails here without a second list to keep up.
    const std::string main_cpp = text_of(source / "converter/main.cpp");
    const std::string page = text_of(source / "docs/mpconv.1");
    const std::string markdown = text_of(source / "docs/mpconv.1.md");
    ASSERT_FALSE(page.empty());
    ASSERT_FALSE(markdown.empty());
    TempDir dir;
    const std::string help = mpconv("--help", dir).out;

    // The long options as main.cpp's table lists them.
    const size_t table = main_cpp.find("const option kLongOptions[] = {");
    ASSERT_NE(table, std::string::npos);
    // From the start of the table to the entry of zeros that getopt_long needs as its end.
    const std::string rows = main_cpp.substr(table, main_cpp.find("{nullptr, 0, nullptr, 0}", table) - table);
    std::set<std::string> options;
    // Group 1 is the long name. Group 4 is the letter when the last field is a character in
    // quotes, and empty when it is a named constant, that is, an option without a short form.
    std::regex row(R"re(\{"([a-z-]+)", (no_argument|required_argument), nullptr, ('(.)'|\w+)\})re");
    for (auto it = std::sregex_iterator(rows.begin(), rows.end(), row); it != std::sregex_iterator(); ++it) {
        const std::string name = (*it)[1];
        const std::string letter = (*it)[4];
        options.insert(name);
        // In the help a long option without a letter is indented by four blanks, the width of "-x,
        // ", so that the names line up.
        const std::string both = letter.empty() ? "    --" + name : "-" + letter + ", --" + name;
        EXPECT_TRUE(contains(help, both)) << "--help lacks " << both;
        // The page is in roff, where a minus sign is written with a backslash before it;
        // --max-memory has to be looked for as \-\-max\-memory.
        EXPECT_TRUE(contains(page, "\\-\\-" + std::regex_replace(name, std::regex("-"), "\\-"))) << "mpconv.1 lacks --" << name;
        if (!letter.empty()) {
            EXPECT_TRUE(contains(page, "\\-" + letter)) << "mpconv.1 lacks -" << letter;
        }
        EXPECT_TRUE(contains(markdown, "--" + name)) << "mpconv.1.md lacks --" << name;
    }
    // A change to the table's layout could make the pattern match nothing, and the loop above
    // would then pass without a single check.
    EXPECT_GE(options.size(), 15u) << "the table was not read";
    // And nothing in the help or the page that the table does not know.
    std::regex mention(R"(--([a-z][a-z-]*[a-z]))");
    for (const std::string* text : {&help, &markdown})
        for (auto it = std::sregex_iterator(text->begin(), text->end(), mention); it != std::sregex_iterator(); ++it)
            EXPECT_TRUE(options.count((*it)[1])) << "--" << (*it)[1] << " is documented but not an option";
    // The commands and the exit statuses are in all three.
    auto lower = [](std::string s) {
        for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // Headings are set in capitals in some of the three and not in others, so the words are
        // compared in lower case.
        return s;
    };
    for (const char* word : {"info", "decode", "encode", "exit status"})
        for (const std::string* text : {&help, &markdown, &page}) EXPECT_TRUE(contains(lower(*text), word)) << word;
}

// mpconv's one-line description names what it reads and writes wherever it
// is given: the man page's NAME, the help's opening, the guide's package
// listing and the .deb's description.
TEST(MpconvManPage, TheDescriptionNamesEveryFormat) {
    const fs::path source = fs::path(MAC_SOURCE_DIR);
    // The text after `start` in `text` up to `end`; empty when `start` is not there.
    const auto between = [](const std::string& text, const std::string& start, const std::string& end) {
        const size_t at = text.find(start);
        // An empty result is turned into a failure with the name of the place below, so a marker
        // that has moved is not taken for a description without formats.
        if (at == std::string::npos) return std::string();
        const size_t from = at + start.size();
        return text.substr(from, text.find(end, from) - from);
    };
    TempDir dir;
    struct Case {
        const char* where;
        std::string description;
    };
    // Each place is found by the text that stands around it, which differs from file to file;
    // changing a heading or the layout there means changing the marker here.
    const Case cases[] = {
        {"docs/mpconv.1.md NAME", between(text_of(source / "docs/mpconv.1.md"), "# NAME\n\n", "\n")},
        {"docs/mpconv.1 NAME", between(text_of(source / "docs/mpconv.1"), ".SH NAME\n.PP\n", "\n")},
        {"--help", between(mpconv("--help", dir).out, "COMMAND FILE...\n", "\n\n")},
        {"docs/host-guide.md", between(text_of(source / "docs/host-guide.md"), "\n/usr/bin/mpconv ", "\n")},
        {"cmake/cpack.cmake", between(text_of(source / "cmake/cpack.cmake"), "CPACK_PACKAGE_DESCRIPTION \"", "\")")},
    };
    for (const Case& c : cases) {
        ASSERT_FALSE(c.description.empty()) << c.where << ": no description found";
        // Lines joined, and the man page's minus signs as typed.
        const std::string text =
            std::regex_replace(std::regex_replace(c.description, std::regex("\\s+"), " "), std::regex("\\\\-"), "-");
        // The longer list of PBM's relatives is asked for as a whole, beside PBM alone.
        for (const char* format : {"MacPaint", "PNG", "PBM", "JPEG", "GIF", "WebP", "TIFF", "PBM/PGM/PPM/PAM"})
            EXPECT_TRUE(contains(text, format)) << c.where << " does not name " << format << ":\n" << text;
        EXPECT_FALSE(contains(text, "to and from PNG and PBM")) << c.where;
    }
}

// The man page lists the keys of info --json in the order every line has them.
TEST(MpconvManPage, TheJsonKeysAreThoseOfThePage) {
    const std::string markdown = text_of(fs::path(MAC_SOURCE_DIR) / "docs/mpconv.1.md");
    const size_t from = markdown.find("**--json**");
    ASSERT_NE(from, std::string::npos);
    // The text from the option to the next heading of the second level, so emphasised words
    // elsewhere in the page are not taken for keys.
    const std::string section = markdown.substr(from, markdown.find("\n## ", from) - from);
    std::vector<std::string> listed;
    // The keys stand between single asterisks in the Markdown; lower-case letters and underscores
    // are all that a key is made of.
    std::regex key(R"(\*([a-z_]+)\*)");
    for (auto it = std::sregex_iterator(section.begin(), section.end(), key); it != std::sregex_iterator(); ++it)
        listed.push_back((*it)[1]);
    // Page against list first, then a real line against the page, so a difference shows whether
    // the documentation or the program has moved.
    EXPECT_EQ(listed, kInfoKeys);
    TempDir dir;
    write_file(dir.file("pic.mac"), macpaint_file(drawn_picture(), true));
    std::map<std::string, JsonValue> o;
    std::vector<std::string> keys;
    ASSERT_TRUE(parse_json_object(lines_of(mpconv("info --json pic.mac", dir).out).at(0), o, &keys));
    EXPECT_EQ(keys, listed);
}

}  // namespace
