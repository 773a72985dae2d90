#include "batch.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace {

void print(const Outcome& o, Tally& tally) {
    if (!o.out.empty()) std::fwrite(o.out.data(), 1, o.out.size(), stdout);
    if (!o.err.empty()) {
        // Standard output first, so that a reader of both sees them in order.
        std::fflush(stdout);
        std::fwrite(o.err.data(), 1, o.err.size(), stderr);
    }
    if (o.kind == Outcome::converted) ++tally.converted;
    else if (o.kind == Outcome::failed) ++tally.failed;
    else ++tally.skipped;
}

}  // namespace

std::thread start_thread(std::function<void()> work) { return std::thread(std::move(work)); }

Tally run_batch(size_t count, unsigned jobs, const std::function<Outcome(size_t)>& task, const ThreadStarter& start) {
    Tally tally;
    jobs = static_cast<unsigned>(std::min<size_t>(std::max(jobs, 1u), count));
    if (jobs > 1) {
        std::vector<std::optional<Outcome>> done(count);
        std::mutex mutex;
        std::condition_variable ready;
        std::atomic<size_t> next{0};
        auto work = [&] {
            for (size_t i; (i = next.fetch_add(1)) < count;) {
                Outcome o = task(i);
                std::lock_guard lock(mutex);
                done[i] = std::move(o);
                ready.notify_one();
            }
        };
        std::vector<std::thread> threads;
        try {
            threads.reserve(jobs);
            while (threads.size() < jobs) threads.push_back(start(work));
        } catch (const std::exception&) {
            // No thread to give (a low ulimit -u, say): the ones started do the work.
        }
        if (!threads.empty()) {
            for (size_t i = 0; i < count; ++i) {
                Outcome o;
                {
                    std::unique_lock lock(mutex);
                    ready.wait(lock, [&] { return done[i].has_value(); });
                    o = std::move(*done[i]);
                    done[i].reset();
                }
                print(o, tally);
            }
            for (std::thread& t : threads) t.join();
            return tally;
        }
    }
    for (size_t i = 0; i < count; ++i) print(task(i), tally);
    return tally;
}
