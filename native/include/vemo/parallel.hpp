// Spreads a kernel's loop over worker threads; a worker's exception is carried back to the caller.
#pragma once
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace vemo {

// Worker count for a kernel's n_threads argument: <= 0 means one per hardware thread.
inline int thread_count(int n_threads) {
    if (n_threads > 0) return n_threads;
    return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

// Calls body(worker, begin, end) on chunks of [0, n) of at most `chunk` items, handed out to up to
// `workers` threads, the calling thread being worker 0 (worker ids run from 0 to workers - 1, so a
// body can keep per-worker state in a vector of that size). With one worker the whole range is one
// call on the calling thread. The first exception of any worker stops the hand-out and is rethrown
// here once every worker has stopped; a thread that cannot be started leaves its share to the others.
template <class Body>
void parallel_for(std::int64_t n, int workers, std::int64_t chunk, Body&& body) {
    if (n <= 0) return;
    chunk = std::max<std::int64_t>(chunk, 1);
    const std::int64_t useful = (n + chunk - 1) / chunk;
    workers = static_cast<int>(std::min<std::int64_t>(std::max(workers, 1), useful));
    if (workers == 1) {
        body(0, std::int64_t{0}, n);
        return;
    }
    std::atomic<std::int64_t> cursor{0};
    std::exception_ptr failure;
    std::mutex failure_lock;
    auto run = [&](int worker) {
        try {
            for (;;) {
                const std::int64_t begin = cursor.fetch_add(chunk);
                if (begin >= n) break;
                body(worker, begin, std::min(n, begin + chunk));
            }
        } catch (...) {
            std::lock_guard<std::mutex> guard(failure_lock);
            if (!failure) failure = std::current_exception();
            cursor.store(n);
        }
    };
    std::vector<std::thread> pool;
    pool.reserve(static_cast<std::size_t>(workers - 1));
    for (int w = 1; w < workers; ++w) {
        try {
            pool.emplace_back(run, w);
        } catch (...) {
            break;  // out of threads: the ones running take the remaining chunks
        }
    }
    run(0);
    for (auto& t : pool) t.join();
    if (failure) std::rethrow_exception(failure);
}

// parallel_for calling body(worker, i) for each item i of a chunk.
template <class Body>
void parallel_each(std::int64_t n, int workers, std::int64_t chunk, Body&& body) {
    parallel_for(n, workers, chunk, [&](int worker, std::int64_t begin, std::int64_t end) {
        for (std::int64_t i = begin; i < end; ++i) body(worker, i);
    });
}

}  // namespace vemo
