// How mpconv's outputs reach the disk: which files and folders are flushed,
// when, and that a file being replaced survives the run's end before the
// rename. The flushes are counted through output_file's sync seam, each
// named by the file its descriptor refers to.
#include "files.h"
#include "output_file.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Every flush, by the path its descriptor names, and whether the output's
// name still held the old bytes at that moment.
struct Flush {
    std::string path;
    bool old_still_there;
};
std::mutex flushes_lock;
std::vector<Flush> flushes;
fs::path watched;                  // a file being replaced
std::vector<uint8_t> watched_old;  // what it held before

std::string path_of(int fd) {
    std::error_code ec;
    return fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string();
}

int counting_sync(int fd) {
    Flush f{path_of(fd), false};
    if (!watched.empty()) {
        std::error_code ec;
        f.old_still_there = fs::exists(watched, ec) && read_file(watched) == watched_old;
    }
    std::lock_guard hold(flushes_lock);
    flushes.push_back(f);
    return 0;
}

// Counts of flushes by path, with temporary files (".NAME.XXXXXX") named "temporary of NAME".
std::map<std::string, int> counted(const std::vector<Flush>& list) {
    std::map<std::string, int> n;
    for (const Flush& f : list) {
        const fs::path p(f.path);
        std::string name = p.filename().string();
        if (name.size() > 8 && name[0] == '.' && name[name.size() - 7] == '.')
            name = "temporary of " + (p.parent_path() / name.substr(1, name.size() - 8)).string();
        else
            name = f.path;
        ++n[name];
    }
    return n;
}

struct Counting {
    Counting() {
        flushes.clear();
        watched.clear();
        set_sync_call(counting_sync);
        (void)flush_outputs(1);  // nothing left over from another test
        flushes.clear();
    }
    ~Counting() { set_sync_call(nullptr); }
    std::vector<Flush> taken() {
        std::lock_guard hold(flushes_lock);
        std::vector<Flush> t;
        t.swap(flushes);
        return t;
    }
};

const std::vector<uint8_t> kNew = {'n', 'e', 'w', ' ', 'p', 'i', 'c', 't', 'u', 'r', 'e'};
const std::vector<uint8_t> kOld = {'o', 'l', 'd'};

// One run of outputs: which are flushed while it goes on, and which once at its end.
TEST(OutputFlushes, ReplacedFilesBeforeTheirRenameNewNamesOnceAtTheEnd) {
    struct Output {
        const char* name;      // in the test's folder
        bool exists;           // holds kOld beforehand
        Existing existing;
        Written result;
    };
    struct Case {
        const char* label;
        std::vector<Output> outputs;
        std::vector<std::string> during;  // flushed while the outputs are written
        std::vector<std::string> at_end;  // flushed by flush_outputs, once each
    };
    const Case cases[] = {
        {"a new name", {{"a.pbm", false, Existing::replace, Written::done}}, {}, {"a.pbm", "."}},
        {"a new name that is never to replace", {{"a.pbm", false, Existing::keep, Written::done}}, {}, {"a.pbm", "."}},
        {"a replaced file", {{"a.pbm", true, Existing::replace, Written::done}}, {"temporary of a.pbm"}, {"."}},
        {"a file kept", {{"a.pbm", true, Existing::keep, Written::exists}}, {}, {}},
        {"new names in two folders",
         {{"a.pbm", false, Existing::replace, Written::done},
          {"sub/b.pbm", false, Existing::keep, Written::done},
          {"sub/c.pbm", false, Existing::replace, Written::done}},
         {},
         {"a.pbm", "sub/b.pbm", "sub/c.pbm", ".", "sub"}},
        {"new and replaced in one folder",
         {{"a.pbm", false, Existing::replace, Written::done},
          {"b.pbm", true, Existing::replace, Written::done},
          {"c.pbm", true, Existing::keep, Written::exists}},
         {"temporary of b.pbm"},
         {"a.pbm", "."}},
    };
    // New names as unnamed files, and as named temporary files (file systems without unnamed ones).
    struct Way {
        bool unnamed;
        const Case& c;
    };
    std::vector<Way> ways;
    for (const bool unnamed : {true, false})
        for (const Case& c : cases) ways.push_back({unnamed, c});
    for (const auto& [unnamed, c] : ways) {
        SCOPED_TRACE(unnamed ? "unnamed files" : "named temporary files");
        set_unnamed_files(unnamed);
        TempDir dir;
        const fs::path root = fs::canonical(dir.path);
        fs::create_directory(root / "sub");
        Counting counting;
        for (const Output& o : c.outputs) {
            const fs::path path = root / o.name;
            if (o.exists) write_file(path, kOld);
            Failure failure;
            EXPECT_EQ(write_file_safely(resolve_target(path), kNew, o.existing, failure), o.result)
                << c.label << ": " << o.name << ": " << failure.words;
            EXPECT_EQ(read_file(path), o.result == Written::done ? kNew : kOld) << c.label << ": " << o.name;
        }
        std::map<std::string, int> want_during, want_end;
        for (const std::string& p : c.during) want_during["temporary of " + (root / p.substr(13)).string()] = 1;
        for (const std::string& p : c.at_end) want_end[(p == "." ? root : root / p).string()] = 1;
        EXPECT_EQ(counted(counting.taken()), want_during) << c.label << ": while writing";
        EXPECT_TRUE(flush_outputs(4).empty()) << c.label;
        EXPECT_EQ(counted(counting.taken()), want_end) << c.label << ": at the end";
        EXPECT_TRUE(flush_outputs(4).empty()) << c.label;
        EXPECT_TRUE(counting.taken().empty()) << c.label << ": each is flushed once";
        for (const auto& e : fs::recursive_directory_iterator(root))
            EXPECT_NE(e.path().filename().string()[0], '.') << c.label << ": a temporary file is left: " << e.path();
        set_unnamed_files(true);
    }
}

// The old picture is on its name, whole, until the new one is flushed: the
// flush of the temporary file comes before the rename.
TEST(OutputFlushes, AReplacedFileIsFlushedWhileTheOldOneStillHoldsTheName) {
    struct Case {
        const char* label;
        mode_t mode;
        bool through_link;
    };
    for (const Case& c : {Case{"plain", 0644, false}, Case{"private", 0600, false}, Case{"through a link", 0640, true}}) {
        TempDir dir;
        const fs::path root = fs::canonical(dir.path);
        const fs::path real = root / "real.pbm";
        write_file(real, kOld);
        ASSERT_EQ(::chmod(real.c_str(), c.mode), 0);
        const fs::path named = c.through_link ? root / "link.pbm" : real;
        if (c.through_link) fs::create_symlink("real.pbm", named);
        Counting counting;
        watched = real;
        watched_old = kOld;
        Failure failure;
        ASSERT_EQ(write_file_safely(resolve_target(named), kNew, Existing::replace, failure), Written::done)
            << c.label << ": " << failure.words;
        const std::vector<Flush> during = counting.taken();
        ASSERT_EQ(during.size(), 1u) << c.label;
        EXPECT_TRUE(during[0].old_still_there) << c.label << ": flushed before the rename";
        EXPECT_EQ(read_file(real), kNew) << c.label;
        struct stat s;
        ASSERT_EQ(::stat(real.c_str(), &s), 0);
        EXPECT_EQ(s.st_mode & 07777, c.mode) << c.label;
        EXPECT_EQ(fs::is_symlink(named), c.through_link) << c.label;
        EXPECT_TRUE(flush_outputs(1).empty());
    }
}

// Killed at the moment the new picture is flushed, just before its rename,
// the old picture is still whole under its name (and the new one complete in
// the temporary file, which SIGKILL leaves: no program can remove it then).
TEST(OutputFlushes, KilledBeforeTheRenameTheOldFileIsWhole) {
    struct Case {
        const char* label;
        std::vector<uint8_t> old;
        std::vector<uint8_t> replacement;
    };
    const Case cases[] = {
        {"short over long", std::vector<uint8_t>(70000, 'o'), kNew},
        {"long over short", kOld, std::vector<uint8_t>(200000, 'n')},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const fs::path out = fs::canonical(dir.path) / "out.pbm";
        write_file(out, c.old);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            set_sync_call([](int) -> int {
                ::kill(::getpid(), SIGKILL);
                return 0;
            });
            Failure failure;
            (void)write_file_safely(resolve_target(out), c.replacement, Existing::replace, failure);
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << c.label << ": killed at the flush";
        EXPECT_EQ(read_file(out), c.old) << c.label << ": the old picture is whole";
        size_t temporaries = 0;
        for (const auto& e : fs::directory_iterator(dir.path)) {
            if (e.path() == out) continue;
            ++temporaries;
            EXPECT_EQ(e.path().filename().string().rfind(".out.pbm.", 0), 0u) << e.path();
            EXPECT_EQ(read_file(e.path()), c.replacement) << c.label << ": the new one is complete beside it";
        }
        EXPECT_EQ(temporaries, 1u) << c.label;
    }
}

// Folders made for -d are new names in the folders above them: flushed too.
TEST(OutputFlushes, MadeFoldersAreFlushedInTheFoldersAboveThem) {
    struct Case {
        const char* made;
        std::vector<std::string> flushed;  // folders, from the test's folder
    };
    const Case cases[] = {
        {"new", {".", "new"}},
        {"a/b/c", {".", "a", "a/b", "a/b/c"}},
        {"exists/deeper", {"exists", "exists/deeper"}},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const fs::path root = fs::canonical(dir.path);
        fs::create_directory(root / "exists");
        Counting counting;
        Failure failure;
        ASSERT_TRUE(make_folders(root / c.made, failure)) << c.made << ": " << failure.words;
        EXPECT_TRUE(counting.taken().empty()) << c.made << ": nothing is flushed while the run goes on";
        ASSERT_EQ(write_file_safely(resolve_target(root / c.made / "x.pbm"), kNew, Existing::keep, failure),
                  Written::done)
            << failure.words;
        EXPECT_TRUE(flush_outputs(2).empty());
        std::map<std::string, int> want;
        want[(root / c.made / "x.pbm").string()] = 1;
        for (const std::string& f : c.flushed) want[(f == "." ? root : root / f).string()] = 1;
        EXPECT_EQ(counted(counting.taken()), want) << c.made;
    }
}

// A flush that fails is reported with the file it was for; the others are still flushed.
TEST(OutputFlushes, AFlushThatFailsSaysWhich) {
    TempDir dir;
    const fs::path root = fs::canonical(dir.path);
    Counting counting;
    for (const char* name : {"a.pbm", "bad.pbm", "c.pbm"}) {
        Failure failure;
        ASSERT_EQ(write_file_safely(resolve_target(root / name), kNew, Existing::keep, failure), Written::done);
    }
    set_sync_call([](int fd) -> int {
        counting_sync(fd);
        if (path_of(fd).find("bad.pbm") == std::string::npos) return 0;
        errno = EIO;
        return -1;
    });
    const std::vector<Unflushable> failed = flush_outputs(3);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].path, root / "bad.pbm");
    EXPECT_EQ(failed[0].failure.words, "cannot flush " + (root / "bad.pbm").string() + " to disk: Input/output error");
    std::map<std::string, int> want = {{(root / "a.pbm").string(), 1}, {(root / "bad.pbm").string(), 1},
                                       {(root / "c.pbm").string(), 1}, {root.string(), 1}};
    EXPECT_EQ(counted(counting.taken()), want);
}

}  // namespace
