// Loads and saves of different files on eight threads at once, round after
// round: every result and every output equals the single-threaded run.
#include "files.h"
#include "host_calls.h"
#include "kernel_trace.h"
#include "krn_stand_in.h"
#include "module.h"
#include "pictures.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kThreads = 8;
constexpr int kRounds = 40;

struct Job {
    std::vector<uint8_t> mac;  // a file to load
    Picture picture;           // a picture to save
    int32_t direct_rows;
};

struct Outcome {
    FilterResult load_result;
    size_t rows;
    Picture loaded;
    FilterResult save_result;
    std::vector<uint8_t> saved;
    bool operator==(const Outcome&) const = default;
};

std::vector<Job> make_jobs() {
    std::vector<Job> jobs;
    for (int i = 0; i < 12; ++i) {
        Picture p = i % 3 == 0 ? noise_picture(static_cast<uint32_t>(i)) : i % 3 == 1 ? drawn_picture() : dithered_picture();
        p[static_cast<size_t>(i) * 97] ^= 0x5A;  // every job its own picture
        std::vector<uint8_t> mac = macpaint_file(p, i % 2 == 0);
        if (i == 7) mac.resize(mac.size() - 40);  // one truncated file
        if (i == 10) mac[row_offset(p, true, 200)] = 0x80;  // one corrupt one
        jobs.push_back({mac, p, i % 2});
    }
    return jobs;
}

Outcome run_job(const Job& job, const std::filesystem::path& load_path, const std::u16string& save_name) {
    Outcome out{};
    {
        BitmapDescriptor target;
        EXPECT_EQ(krnCreateBitmap(&target, 576, 720, 1), 1);
        RowRecorder recorder;
        std::u16string name = host_name(load_path);
        LoadRequest request = load_request(name, &target, &recorder);
        out.load_result = module().load(&request);
        out.rows = recorder.calls.size();
        out.loaded = recorder.picture;
        krnFreeBitmap(&target);
    }
    {
        BitmapDescriptor source;
        EXPECT_EQ(krnCreateBitmap(&source, 576, 720, 1), 1);
        for (int y = 0; y < kPictureRows; ++y) std::memcpy(krnBitmapRow(&source, y), row_of(job.picture, y), kRowBytes);
        RowSupply supply;
        krnMemFileAdd(save_name.c_str(), nullptr, 0);
        SaveRequest request = save_request(save_name, &source, &supply, job.direct_rows);
        out.save_result = module().save(&request);
        out.saved.resize(static_cast<size_t>(krnMemFileGet(save_name.c_str(), nullptr, 0)));
        krnMemFileGet(save_name.c_str(), out.saved.data(), static_cast<uint32_t>(out.saved.size()));
        krnMemFileRemove(save_name.c_str());
        release_supply(&supply);
        krnFreeBitmap(&source);
    }
    return out;
}

TEST(Concurrency, EightThreadsGiveTheSingleThreadedResults) {
    // Saved files carry the time of saving; fixed here, every save of a job is the same bytes.
    ScopedEnvironment fixed_time("SOURCE_DATE_EPOCH", kFixedSaveTime);
    const std::vector<Job> jobs = make_jobs();
    TempDir dir;
    std::vector<std::filesystem::path> paths;
    for (size_t i = 0; i < jobs.size(); ++i) {
        paths.push_back(dir.file("job" + std::to_string(i) + ".mac"));
        write_file(paths.back(), jobs[i].mac);
    }
    krnTestReset();
    const Held before = held();

    std::vector<Outcome> reference;
    for (size_t i = 0; i < jobs.size(); ++i) reference.push_back(run_job(jobs[i], paths[i], u"reference\\job.mac"));
    EXPECT_EQ(reference[0].load_result, FLT_SUCCESS);
    EXPECT_EQ(reference[7].load_result, FLT_READ_FAILED);
    EXPECT_EQ(reference[10].load_result, FLT_CORRUPT_ROW);

    std::atomic<int> mismatches{0}, runs{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                size_t i = static_cast<size_t>(t + round * 5) % jobs.size();
                // Each thread its own in-memory file; the base name, and so the
                // MacBinary name, is the same for all.
                std::u16string name = u"thread" + std::u16string(1, static_cast<char16_t>(u'a' + t)) + u"\\job.mac";
                if (!(run_job(jobs[i], paths[i], name) == reference[i])) ++mismatches;
                ++runs;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(runs.load(), kThreads * kRounds);
    EXPECT_EQ(mismatches.load(), 0);
    EXPECT_EQ(held(), before) << describe(held());
}

}  // namespace
