// mpconv's batches: every task runs once, messages come out whole and in
// input order, and a batch whose threads cannot all start runs on those that
// did, or on the calling thread alone.
#include "batch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace {

constexpr int kEveryThread = -1;

struct StartCase {
    std::string name;
    size_t count;
    unsigned jobs;
    int threads_given;       // how many threads the system gives before refusing, or kEveryThread
    bool refused_by_memory;  // the refusal is std::bad_alloc rather than std::system_error
};

void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

// Gives `threads_given` threads, then refuses as the system would.
struct Starter {
    int threads_given;
    bool refused_by_memory;
    int calls = 0;
    std::vector<std::thread::id> started;

    ThreadStarter function() {
        return [this](std::function<void()> work) {
            ++calls;
            if (threads_given != kEveryThread && static_cast<int>(started.size()) >= threads_given) {
                if (refused_by_memory) throw std::bad_alloc();
                throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                        "thread");
            }
            std::thread t = start_thread(std::move(work));
            started.push_back(t.get_id());
            return t;
        };
    }
};

// The outcome of task i: converted, failed or skipped in turn, each with its own lines.
Outcome outcome_of(size_t i) {
    Outcome o;
    o.kind = i % 3 == 0 ? Outcome::converted : i % 3 == 1 ? Outcome::failed : Outcome::skipped;
    o.out = "out " + std::to_string(i) + "\n";
    if (o.kind != Outcome::converted) o.err = "err " + std::to_string(i) + "\n";
    return o;
}

class BatchStart : public ::testing::TestWithParam<StartCase> {};

TEST_P(BatchStart, EveryTaskRunsOnceInOrder) {
    const StartCase& c = GetParam();
    Starter starter{c.threads_given, c.refused_by_memory, 0, {}};
    std::vector<std::atomic<int>> runs(c.count);
    std::vector<std::thread::id> ran_on(c.count);
    std::mutex mutex;

    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const Tally tally = run_batch(
        c.count, c.jobs,
        [&](size_t i) {
            ++runs[i];
            std::lock_guard lock(mutex);
            ran_on[i] = std::this_thread::get_id();
            return outcome_of(i);
        },
        false, starter.function());
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();

    std::string want_out, want_err;
    Tally want;
    for (size_t i = 0; i < c.count; ++i) {
        const Outcome o = outcome_of(i);
        want_out += o.out;
        want_err += o.err;
        ++(o.kind == Outcome::converted ? want.converted : o.kind == Outcome::failed ? want.failed : want.skipped);
    }
    EXPECT_EQ(out, want_out);
    EXPECT_EQ(err, want_err);
    EXPECT_EQ(tally.converted, want.converted);
    EXPECT_EQ(tally.failed, want.failed);
    EXPECT_EQ(tally.skipped, want.skipped);
    for (size_t i = 0; i < c.count; ++i) EXPECT_EQ(runs[i].load(), 1) << "task " << i;

    // Threads are asked for until the batch has its jobs or the system refuses one.
    const size_t jobs = std::min<size_t>(c.jobs, c.count);
    const size_t given = c.threads_given == kEveryThread ? jobs : std::min<size_t>(jobs, c.threads_given);
    EXPECT_EQ(starter.started.size(), jobs > 1 ? given : 0u);
    EXPECT_EQ(static_cast<size_t>(starter.calls), jobs <= 1 ? 0u : given < jobs ? given + 1 : jobs);
    for (size_t i = 0; i < c.count; ++i) {
        if (starter.started.empty()) {
            EXPECT_EQ(ran_on[i], std::this_thread::get_id()) << "task " << i << " on the calling thread";
        } else {
            EXPECT_NE(std::find(starter.started.begin(), starter.started.end(), ran_on[i]), starter.started.end())
                << "task " << i << " on a thread the batch started";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BatchStart,
    ::testing::Values(StartCase{"every_thread_starts", 12, 4, kEveryThread, false},
                      StartCase{"no_thread_starts", 12, 4, 0, false},
                      StartCase{"one_of_four_starts", 12, 4, 1, false},
                      StartCase{"three_of_eight_start", 20, 8, 3, false},
                      StartCase{"memory_refuses_the_second", 9, 3, 1, true},
                      StartCase{"more_jobs_than_tasks", 3, 16, 2, false},
                      StartCase{"one_job_asks_for_no_thread", 5, 1, kEveryThread, false}),
    [](const auto& p) { return p.param.name; });

}  // namespace
