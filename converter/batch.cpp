#include "batch.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace {

// The line that says how far the batch has come, on a terminal. It is written
// over in place with a carriage return and blanked the same way, so no message
// is ever printed into it and no terminal needs escape sequences.
class ProgressLine {
  public:
    ProgressLine(bool on, size_t total) : on_(on), total_(total) {}

    // Blanks the line before a message or the end.
    void clear() {
        if (shown_.empty()) return;
        std::fprintf(stderr, "\r%*s\r", static_cast<int>(shown_.size()), "");
        shown_.clear();
    }

    // Redraws it for `tally`: at once after a message, else no more often
    // than a terminal can show, so a fast batch is not slowed by its own line.
    void update(const Tally& tally, bool now) {
        if (!on_) return;
        const auto time = std::chrono::steady_clock::now();
        if (!now && !shown_.empty() && time - drawn_at_ < std::chrono::milliseconds(100)) return;
        std::string text = std::to_string(tally.converted) + "/" + std::to_string(total_) + " converted, " +
                           std::to_string(tally.failed) + " failed";
        if (tally.skipped) text += ", " + std::to_string(tally.skipped) + " skipped";
        // Spaces over what is left of a longer line before it.
        const size_t width = std::max(text.size(), shown_.size());
        std::fprintf(stderr, "\r%-*s", static_cast<int>(width), text.c_str());
        shown_ = text;
        drawn_at_ = time;
    }

  private:
    bool on_;
    size_t total_;
    std::string shown_;  // what the line shows now; empty when it is blank
    std::chrono::steady_clock::time_point drawn_at_;
};

void print(const Outcome& o, Tally& tally, ProgressLine& line) {
    if (!o.out.empty()) std::fwrite(o.out.data(), 1, o.out.size(), stdout);
    if (!o.err.empty()) {
        line.clear();
        // Standard output first, so that a reader of both sees them in order.
        std::fflush(stdout);
        std::fwrite(o.err.data(), 1, o.err.size(), stderr);
    }
    if (o.kind == Outcome::converted) ++tally.converted;
    else if (o.kind == Outcome::failed) ++tally.failed;
    else ++tally.skipped;
    line.update(tally, !o.err.empty());
}

}  // namespace

std::thread start_thread(std::function<void()> work) { return std::thread(std::move(work)); }

Tally run_batch(size_t count, unsigned jobs, const std::function<Outcome(size_t)>& task, bool progress,
                const ThreadStarter& start) {
    Tally tally;
    ProgressLine line(progress, count);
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
                print(o, tally, line);
            }
            line.clear();
            for (std::thread& t : threads) t.join();
            return tally;
        }
    }
    for (size_t i = 0; i < count; ++i) print(task(i), tally, line);
    line.clear();
    return tally;
}

void for_each_index(size_t count, unsigned jobs, const std::function<void(size_t, unsigned)>& task) {
    std::atomic<size_t> next{0};
    auto work = [&](unsigned worker) {
        for (size_t i; (i = next.fetch_add(1)) < count;) task(i, worker);
    };
    const unsigned threads = static_cast<unsigned>(std::min<size_t>(std::max(jobs, 1u), count));
    std::vector<std::thread> started;
    try {
        for (unsigned t = 1; t < threads; ++t) started.emplace_back(work, t);
    } catch (const std::system_error&) {
        // Fewer threads than asked for: the others take what they would have.
    }
    work(0);
    for (std::thread& t : started) t.join();
}
