#pragma once

#include <cstddef>
#include <functional>

namespace parlune::kernels {

// Runs body(item, worker) for every item of [0, count) on one process-wide
// pool, sized to the processors the process may use and created on first
// use; the caller works too and returns when all are done. Items are handed
// out one at a time to whichever thread is free, so that a thread slowed by
// other work on the machine takes fewer. `worker` is below
// min(count, workerCount()) and no two bodies running at once share it, so it
// can index per-thread buffers. Calls take turns on the pool; a call made from
// inside a body runs inline, every item with worker 0. If a body throws, items
// not yet claimed are skipped and the first exception is rethrown here once
// every claimed item has finished.
void parallelForEach(std::size_t count,
                     const std::function<void(std::size_t item, std::size_t worker)>& body);

// Splits [0, count) into near-equal chunks, no more of them than count / grain
// rounded up, and runs body(begin, end) for each as parallelForEach runs its
// items.
void parallelFor(std::size_t count, std::size_t grain,
                 const std::function<void(std::size_t begin, std::size_t end)>& body);

// Threads that run bodies, the caller included.
std::size_t workerCount();

}  // namespace parlune::kernels
