// A batch of files converted on several threads, its messages printed whole and
// in input order, as if one thread had done the work.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <thread>

struct Outcome {
    enum Kind { converted, failed, skipped } kind = failed;
    std::string out;  // for standard output, whole lines
    std::string err;  // for standard error, whole lines
};

struct Tally {
    size_t converted = 0, failed = 0, skipped = 0;
};

// Starts a thread running `work`; throws (std::system_error) when the system
// has no thread to give.
using ThreadStarter = std::function<std::thread(std::function<void()> work)>;
std::thread start_thread(std::function<void()> work);

// Runs task(i) for every i below `count` on up to `jobs` threads. Each
// outcome's text is printed as soon as every earlier one has been, so output
// stays in input order however the work interleaves. With `progress`, standard
// error (a terminal) also shows one line, rewritten in place, such as
// "412/2000 converted, 3 failed"; it gives way to each message and is gone
// when the batch returns. A batch whose threads cannot all start runs on those
// that did, or on the calling thread alone.
Tally run_batch(size_t count, unsigned jobs, const std::function<Outcome(size_t)>& task, bool progress = false,
                const ThreadStarter& start = start_thread);

// Runs task(i, worker) for every i below `count` on up to `jobs` threads, and
// returns once all are done; `worker` numbers the thread (0 is the caller's),
// for what each thread keeps to itself.
void for_each_index(size_t count, unsigned jobs, const std::function<void(size_t, unsigned)>& task);
