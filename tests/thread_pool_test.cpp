/*
 * Tests parallelForEach, parallelFor and the shared pool behind them. Each item or index must run
 * exactly once, worker indexes must stay below min(count, workerCount()) and never be held by two
 * bodies at once, nested calls must run inline on the calling thread, and several callers must be
 * served together. An exception must be rethrown only after the bodies already running have
 * finished. The last test starts a new process so the pool is created after its CPU affinity is
 * narrowed.
 */
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "parlune/kernels/thread_pool.h"
#include "parlune/platform/processors.h"

namespace parlune::kernels {
namespace {

using namespace std::chrono_literals;

// Fails the test if two bodies running at once hold the same worker index.
class WorkerChecker {
 public:
  // One busy flag per worker index.
  explicit WorkerChecker(std::size_t workers) : busy_(workers) {}

  void run(std::size_t worker, std::chrono::microseconds work) {
    ASSERT_LT(worker, busy_.size());
    // exchange returns the old flag, so true means another body still holds this index; the sleep
    // widens the window in which an overlap could show.
    EXPECT_FALSE(busy_[worker].exchange(true)) << "worker " << worker << " shared";
    std::this_thread::sleep_for(work);
    busy_[worker] = false;
  }

 private:
  std::vector<std::atomic<bool>> busy_;
};

TEST(ParallelForEach, RunsEveryItemOnceOnAWorkerBelowTheBound) {
  const std::size_t w = workerCount();
  // Counts below, at and above the worker count; max(w - 1, 1) keeps the count at least 1 when w
  // is 1.
  for (const std::size_t count : {std::size_t{1}, std::size_t{2}, std::max<std::size_t>(w - 1, 1), w, w + 1,
                                  3 * w + 1, std::size_t{1000}}) {
    std::vector<std::atomic<int>> runs(count);
    std::vector<std::size_t> workerOf(count);
    parallelForEach(count, [&](std::size_t item, std::size_t worker) {
      ++runs[item];
      workerOf[item] = worker;
    });
    for (std::size_t item = 0; item < count; ++item) {
      EXPECT_EQ(runs[item], 1) << "item " << item << " of " << count;
      // With fewer items than workers, only the lowest indexes may be used.
      EXPECT_LT(workerOf[item], std::min(count, w)) << "item " << item << " of " << count;
    }
  }
}

TEST(ParallelFor, CoversEveryIndexOnceInNonEmptyChunks) {
  const std::size_t w = workerCount();
  const std::pair<std::size_t, std::size_t> countAndGrain[] = {
      {1, 1}, {5, 1}, {10, 3}, {w, 1}, {w + 1, 1}, {1000, 7}, {1000, 1000}, {1000, 1001}};
  for (const auto& [count, grain] : countAndGrain) {
    std::vector<std::atomic<int>> runs(count);
    std::atomic<std::size_t> chunks{0};
    parallelFor(count, grain, [&](std::size_t begin, std::size_t end) {
      EXPECT_LT(begin, end);
      ++chunks;
      for (std::size_t i = begin; i < end; ++i) ++runs[i];
    });
    for (std::size_t i = 0; i < count; ++i) {
      EXPECT_EQ(runs[i], 1) << "index " << i << " of " << count << ", grain " << grain;
    }
    // Chunks must not exceed ceil(count / grain): 10 with grain 3 allows 4, and 1000 with grain
    // 1001 allows 1.
    EXPECT_LE(chunks, (count + grain - 1) / grain) << count << " items, grain " << grain;
  }
}

TEST(ThreadPool, NoItemsRunNothing) {
  bool ran = false;
  parallelForEach(0, [&](std::size_t, std::size_t) { ran = true; });
  parallelFor(0, 1, [&](std::size_t, std::size_t) { ran = true; });
  EXPECT_FALSE(ran);
}

TEST(ThreadPool, CallFromInsideABodyRunsInlineOverAllItsItems) {
  // Twice the workers keeps every worker inside an outer body, and inner exceeds the worker count,
  // so the inline run must cover more items than there are workers, all as worker 0.
  const std::size_t outer = 2 * workerCount();
  const std::size_t inner = workerCount() + 3;
  std::atomic<bool> allInline{true};
  std::vector<std::atomic<int>> items(outer * inner);
  std::vector<std::atomic<int>> indexes(outer * inner);
  parallelForEach(outer, [&](std::size_t item, std::size_t) {
    const std::thread::id caller = std::this_thread::get_id();
    parallelForEach(inner, [&](std::size_t innerItem, std::size_t worker) {
      if (std::this_thread::get_id() != caller || worker != 0) allInline = false;
      ++items[item * inner + innerItem];
    });
    parallelFor(inner, 1, [&](std::size_t begin, std::size_t end) {
      if (std::this_thread::get_id() != caller) allInline = false;
      for (std::size_t i = begin; i < end; ++i) ++indexes[item * inner + i];
    });
  });
  EXPECT_TRUE(allInline);
  for (std::size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(items[i], 1) << "item " << i;
    EXPECT_EQ(indexes[i], 1) << "index " << i;
  }
}

TEST(ThreadPool, WorkerIndexesAreNotSharedByBodiesRunningAtOnce) {
  for (const std::size_t count : {std::size_t{2}, workerCount(), 4 * workerCount()}) {
    WorkerChecker checker(std::min(count, workerCount()));
    parallelForEach(count, [&](std::size_t, std::size_t worker) { checker.run(worker, 200us); });
  }
}

TEST(ThreadPool, CallsFromSeveralThreadsAtOnceEachRunTheirItems) {
  const std::size_t count = 2 * workerCount();
  std::vector<std::thread> callers;
  for (int c = 0; c < 3; ++c) {
    callers.emplace_back([&] {
      for (int call = 0; call < 20; ++call) {
        // Each call gets its own checker, so exclusivity is checked within one call while three
        // threads make 20 calls each.
        WorkerChecker checker(std::min(count, workerCount()));
        std::vector<std::atomic<int>> runs(count);
        parallelForEach(count, [&](std::size_t item, std::size_t worker) {
          ++runs[item];
          checker.run(worker, 100us);
        });
        for (std::size_t item = 0; item < count; ++item) EXPECT_EQ(runs[item], 1) << "item " << item;
      }
    });
  }
  for (auto& caller : callers) caller.join();
}

TEST(ThreadPool, RethrowsOneExceptionOnceStartedItemsHaveFinished) {
  const std::size_t count = 1000;
  // Capped at the worker count so that, with fewer than three workers, worker 0's wait can still
  // end.
  const std::size_t runningAtOnce = std::min<std::size_t>(3, workerCount());
  std::atomic<std::size_t> started{0};
  std::atomic<std::size_t> finished{0};
  std::atomic<bool> thrown{false};
  // Worker 0's body throws once bodies on other workers are running; those
  // throw as soon as it has. Every thread's first exception ends its claims,
  // so each runs one body, whichever exception the pool keeps.
  auto body = [&](std::size_t, std::size_t worker) {
    ++started;
    if (worker == 0) {
      while (started < runningAtOnce) std::this_thread::yield();
      ++finished;
      thrown = true;
      throw std::runtime_error("first");
    }
    while (!thrown) std::this_thread::yield();
    ++finished;
    throw std::runtime_error("later");
  };
  try {
    parallelForEach(count, body);
    FAIL() << "nothing thrown";
  } catch (const std::runtime_error& error) {
    EXPECT_TRUE(std::string(error.what()) == "first" || std::string(error.what()) == "later")
        << error.what();
  }
  // Every body that started had finished before the call returned.
  EXPECT_EQ(finished, started);
  // No more bodies started than there are threads, so each thread stopped claiming after its
  // exception.
  EXPECT_LE(started, workerCount()) << "items after the exception were not skipped";
  const std::size_t startedAtReturn = started;
  // The wait gives any body still queued time to start, which would show up as a change in
  // started.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(started, startedAtReturn) << "a body ran after the call returned";

  std::vector<std::atomic<int>> runs(count);
  // The pool still serves a full call after an exception.
  parallelForEach(count, [&](std::size_t item, std::size_t) { ++runs[item]; });
  for (std::size_t item = 0; item < count; ++item) EXPECT_EQ(runs[item], 1) << "item " << item;
}

// In a process whose pool does not exist yet, binds the process to two of
// its CPUs, then makes the pool. Exits with 0 when the pool is sized to them
// (within the quota) and runs only there; else says what differs and exits
// with 1.
[[noreturn]] void makePoolOnTwoCpus(const cpu_set_t& allowed) {
  // The quota stays, so it caps two CPUs as it capped them all.
  const std::size_t expected = std::min<std::size_t>(2, usableProcessorCount());
  cpu_set_t two;
  CPU_ZERO(&two);
  // Takes the two lowest-numbered allowed CPUs; the caller skips the test when fewer than two
  // exist, so the loop ends.
  for (int cpu = 0; CPU_COUNT(&two) < 2; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) CPU_SET(cpu, &two);
  }
  // Pid 0 names the calling thread; this runs before the pool exists, so the threads it creates
  // start with this mask.
  if (sched_setaffinity(0, sizeof two, &two) != 0) {
    std::fprintf(stderr, "sched_setaffinity failed\n");
    std::_Exit(1);
  }
  std::string differences;
  if (usableProcessorCount() != expected) differences += " usableProcessorCount";
  if (workerCount() != expected) differences += " workerCount";
  std::atomic<bool> onChosenCpus{true};
  parallelForEach(100, [&](std::size_t, std::size_t) {
    // sched_getcpu reports the CPU the body is on at that moment.
    if (!CPU_ISSET(sched_getcpu(), &two)) onChosenCpus = false;
  });
  if (!onChosenCpus) differences += " CPUs used";
  std::fprintf(stderr, "expected %zu workers; differing:%s\n", expected, differences.c_str());
  // _Exit ends at once without running destructors or atexit handlers; the exit code alone carries
  // the result.
  std::_Exit(differences.empty() ? 0 : 1);
}

TEST(ThreadPool, SizedToTheCpusTheProcessMayUse) {
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  if (CPU_COUNT(&allowed) < 2) GTEST_SKIP() << "fewer than 2 CPUs to choose from";
  // The pool is made once per process, maybe by an earlier test of this one:
  // this style runs the check in a new process of this program.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The empty pattern matches any stderr, so only the exit code decides the test.
  EXPECT_EXIT(makePoolOnTwoCpus(allowed), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace parlune::kernels
