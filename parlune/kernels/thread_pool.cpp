#include "parlune/kernels/thread_pool.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "parlune/platform/processors.h"

namespace parlune::kernels {
namespace {

using Body = std::function<void(std::size_t, std::size_t)>;

thread_local bool insideBody = false;

// One call's items. It lives on the caller's stack; the caller returns once
// every pool thread that joined has left.
struct Job {
  Job(const Body& body, std::size_t count, std::size_t workers)
      : body(body), count(count), workers(workers) {}

  const Body& body;
  const std::size_t count;
  const std::size_t workers;          // threads it may use, the caller included
  std::atomic<std::size_t> next{0};   // the first item not yet claimed
  std::size_t joined = 1;             // worker indexes handed out; the caller has 0
  std::size_t inside = 0;             // pool threads not yet left
  std::exception_ptr error;           // the first a body threw
};

class ThreadPool {
 public:
  // Fewer threads if the system refuses more.
  explicit ThreadPool(std::size_t threads) {
    try {
      for (; size_ < threads; ++size_) std::thread([this] { serve(); }).detach();
    } catch (const std::system_error&) {
    }
  }

  std::size_t size() const { return size_; }

  void run(std::size_t count, const Body& body) {
    const std::size_t workers = std::min(count, size_);
    if (workers <= 1 || insideBody) {
      for (std::size_t item = 0; item < count; ++item) body(item, 0);
      return;
    }
    std::lock_guard callerLock(callerMutex_);  // one job at a time
    Job job(body, count, workers);
    {
      std::lock_guard lock(mutex_);
      job_ = &job;
      ++generation_;
    }
    wake_.notify_all();
    runItems(job, 0);
    std::unique_lock lock(mutex_);
    job_ = nullptr;
    left_.wait(lock, [&] { return job.inside == 0; });
    if (job.error) std::rethrow_exception(job.error);
  }

 private:
  // Claims items one at a time until none is left or a body has thrown.
  void runItems(Job& job, std::size_t worker) {
    insideBody = true;
    for (std::size_t item; (item = job.next.fetch_add(1)) < job.count;) {
      try {
        job.body(item, worker);
      } catch (...) {
        std::lock_guard lock(mutex_);
        if (!job.error) job.error = std::current_exception();
        job.next.store(job.count);  // leaves the items not yet claimed
      }
    }
    insideBody = false;
  }

  // A pool thread joins each job at most once, while the job still has a
  // worker index to give.
  void serve() {
    std::size_t seen = 0;
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return generation_ != seen; });
      seen = generation_;
      Job* job = job_;
      if (!job || job->joined == job->workers) continue;
      const std::size_t worker = job->joined++;
      ++job->inside;
      lock.unlock();
      runItems(*job, worker);
      lock.lock();
      if (--job->inside == 0) left_.notify_one();
    }
  }

  std::size_t size_ = 1;  // the caller and the pool's threads
  std::mutex callerMutex_;
  std::mutex mutex_;  // guards the fields below and a job's joined, inside and error
  std::condition_variable wake_;
  std::condition_variable left_;  // a job's last pool thread has left
  Job* job_ = nullptr;
  std::size_t generation_ = 0;  // jobs started
};

ThreadPool& pool() {
  static ThreadPool* instance = new ThreadPool(usableProcessorCount());  // lives as long as the process
  return *instance;
}

}  // namespace

void parallelForEach(std::size_t count, const Body& body) { pool().run(count, body); }

void parallelFor(std::size_t count, std::size_t grain, const Body& body) {
  if (count == 0) return;
  grain = std::max<std::size_t>(grain, 1);
  // A few chunks per thread keeps uneven work balanced.
  const std::size_t chunks = std::min((count + grain - 1) / grain, 4 * workerCount());
  parallelForEach(chunks, [&](std::size_t chunk, std::size_t) {
    body(count * chunk / chunks, count * (chunk + 1) / chunks);
  });
}

std::size_t workerCount() { return pool().size(); }

}  // namespace parlune::kernels
