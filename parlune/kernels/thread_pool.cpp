#include "parlune/kernels/thread_pool.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace parlune::kernels {
namespace {

thread_local bool insideBody = false;

class ThreadPool {
 public:
  ThreadPool() {
    const std::size_t threads = std::max(1u, std::thread::hardware_concurrency());
    for (std::size_t i = 1; i < threads; ++i) {
      std::thread([this] { workLoop(); }).detach();
    }
    size_ = threads;
  }

  std::size_t size() const { return size_; }

  void run(std::size_t count, std::size_t grain,
           const std::function<void(std::size_t, std::size_t)>& body) {
    const std::size_t chunks = chunkCount(count, grain);
    if (chunks <= 1 || insideBody) {
      body(0, count);
      return;
    }
    std::lock_guard callerLock(callerMutex_);  // one job at a time
    {
      // A worker still leaving the previous job must not see this one half set.
      std::unique_lock lock(mutex_);
      idle_.wait(lock, [this] { return active_ == 0; });
      job_ = Job{&body, count, chunks};
      nextChunk_.store(0);
      pending_.store(chunks);
      ++generation_;
    }
    wake_.notify_all();
    runChunks();
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return pending_.load() == 0; });
    if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
  }

 private:
  struct Job {
    const std::function<void(std::size_t, std::size_t)>* body = nullptr;
    std::size_t count = 0;
    std::size_t chunks = 0;
  };

  std::size_t chunkCount(std::size_t count, std::size_t grain) const {
    if (count == 0) return 0;
    grain = std::max<std::size_t>(grain, 1);
    // A few chunks per thread keeps uneven work balanced.
    return std::min((count + grain - 1) / grain, size_ * 4);
  }

  void runChunks() {
    insideBody = true;
    for (;;) {
      const std::size_t chunk = nextChunk_.fetch_add(1);
      if (chunk >= job_.chunks) break;
      const std::size_t begin = job_.count * chunk / job_.chunks;
      const std::size_t end = job_.count * (chunk + 1) / job_.chunks;
      try {
        (*job_.body)(begin, end);
      } catch (...) {
        // Kept for the caller; the chunk still counts as done, so that no
        // thread runs the body after the caller has returned.
        std::lock_guard lock(mutex_);
        if (!error_) error_ = std::current_exception();
      }
      if (pending_.fetch_sub(1) == 1) {
        std::lock_guard lock(mutex_);
        idle_.notify_all();
      }
    }
    insideBody = false;
  }

  void workLoop() {
    std::size_t seen = 0;
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return generation_ != seen; });
        seen = generation_;
        ++active_;
      }
      runChunks();
      std::lock_guard lock(mutex_);
      if (--active_ == 0) idle_.notify_all();
    }
  }

  std::size_t size_ = 1;
  std::mutex callerMutex_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;  // pending_ or active_ reached 0
  std::size_t active_ = 0;        // workers inside runChunks
  Job job_;
  std::atomic<std::size_t> nextChunk_{0};
  std::atomic<std::size_t> pending_{0};
  std::size_t generation_ = 0;
  std::exception_ptr error_;  // first exception thrown by a body of this job
};

ThreadPool& pool() {
  static ThreadPool* instance = new ThreadPool();  // lives as long as the process
  return *instance;
}

}  // namespace

void parallelFor(std::size_t count, std::size_t grain,
                 const std::function<void(std::size_t, std::size_t)>& body) {
  pool().run(count, grain, body);
}

void parallelForEach(std::size_t count,
                     const std::function<void(std::size_t, std::size_t)>& body) {
  std::atomic<std::size_t> next{0};
  parallelFor(std::min(count, workerCount()), 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t worker = begin; worker < end; ++worker) {
      for (std::size_t item; (item = next.fetch_add(1)) < count;) body(item, worker);
    }
  });
}

std::size_t workerCount() { return pool().size(); }

}  // namespace parlune::kernels
