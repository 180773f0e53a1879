#include "data_model/threads.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "data_model/error.hpp"
#include "tests/support.hpp"

namespace zek {
namespace {

TEST(ThreadCount, TakesAPositiveWholeNumberAndNamesTheVariableOtherwise) {
  const struct {
    const char* text;
    int threads;  // 0: an error of the run
  } cases[] = {{"1", 1},
               {"4", 4},
               {" 8 ", 8},
               {"256", 256},
               {"007", 7},
               {"", 0},
               {"  ", 0},
               {"0", 0},
               {"-2", 0},
               {"+2", 0},
               {"abc", 0},
               {"1.5", 0},
               {"4x", 0},
               {"2 3", 0},
               {"257", 0},
               {"1e3", 0},
               {"99999999999999999999999", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("ZEK_THREADS=\"") + c.text + "\"");
    if (c.threads > 0) {
      EXPECT_EQ(thread_count_of(c.text), c.threads);
    } else {
      const std::string message = test::run_error_of([&] { thread_count_of(c.text); });
      EXPECT_NE(message.find("ZEK_THREADS is \"" + std::string(c.text) + "\""), std::string::npos)
          << message;
      EXPECT_NE(message.find("a whole number from 1 to 256"), std::string::npos) << message;
    }
  }
  // Unset: the processors, capped.
  const int unset = thread_count_of(nullptr);
  EXPECT_GE(unset, 1);
  EXPECT_LE(unset, kDefaultThreadsCap);
}

TEST(ThreadCount, SmallWorkTakesFewerThreads) {
  EXPECT_EQ(threads_for(1, 1000000, 10), 1);
  EXPECT_EQ(threads_for(4, 1000000, 10), 4);
  EXPECT_EQ(threads_for(4, 25, 10), 2);
  EXPECT_EQ(threads_for(4, 9, 10), 1);
  EXPECT_EQ(threads_for(4, 0, 10), 1);
}

// Every index once, in ascending order within its chunk, chunks disjoint, for thread counts from
// one to more than the indices, and empty, single and offset ranges.
TEST(ParallelFor, CoversEveryIndexOnceInChunksOfAscendingIndices) {
  for (int threads : {1, 2, 3, 8, 40})
    for (auto [first, last] : {std::pair{1, 0}, std::pair{1, 1}, std::pair{1, 7},
                               std::pair{-5, 1000}, std::pair{3, 35}}) {
      SCOPED_TRACE(std::to_string(threads) + " threads, " + std::to_string(first) + ".." +
                   std::to_string(last));
      const int n = last >= first ? last - first + 1 : 0;
      std::vector<std::atomic<int>> seen(static_cast<std::size_t>(n));
      std::atomic<int> bad{0};
      parallel_for(threads, first, last, [&](int lo, int hi) {
        if (lo < first || hi > last || lo > hi) ++bad;
        for (int i = lo; i <= hi; ++i) ++seen[static_cast<std::size_t>(i - first)];
      });
      EXPECT_EQ(bad.load(), 0);
      for (int i = 0; i < n; ++i) EXPECT_EQ(seen[static_cast<std::size_t>(i)].load(), 1) << i;
    }
}

// The error a single thread meets first, whatever the threads and whichever chunk fails first in
// time: the one of the lowest failing index.
TEST(ParallelFor, RethrowsTheExceptionOfTheLowestFailingIndex) {
  for (int threads : {1, 2, 4, 16})
    for (const std::vector<int>& failing :
         {std::vector<int>{500}, {999, 3}, {40, 41, 900}, {1}, {1000}}) {
      SCOPED_TRACE(std::to_string(threads) + " threads, first failing " +
                   std::to_string(failing[0]));
      int lowest = failing[0];
      for (int f : failing) lowest = std::min(lowest, f);
      const std::string message = test::run_error_of([&] {
        parallel_for(threads, 1, 1000, [&](int lo, int hi) {
          for (int i = lo; i <= hi; ++i)
            for (int f : failing)
              if (i == f) fail("index " + std::to_string(i));
        });
      });
      EXPECT_EQ(message, "index " + std::to_string(lowest));
    }
  // Exceptions other than errors of the run pass too.
  EXPECT_THROW(parallel_for(4, 1, 100,
                            [](int lo, int hi) {
                              if (lo <= 50 && 50 <= hi) throw std::logic_error("x");
                            }),
               std::logic_error);
}

// The process's threads now, by their kernel ids, which unlike std::thread::id are never reused
// while the process lives long enough to make a few thousand.
std::set<pid_t> live_threads() {
  std::set<pid_t> ids;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task"))
    ids.insert(static_cast<pid_t>(std::stol(e.path().filename().string())));
  return ids;
}

// The threads that ran a body in a parallel_for are threads that were there before it: a warm call
// has started what the later calls need, and no call starts a thread of its own.
TEST(ParallelFor, ManyCallsReuseTheSameThreads) {
  for (int threads : {2, 4}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    parallel_for(threads, 1, 100, [](int, int) {});
    const std::set<pid_t> before = live_threads();
    std::mutex lock;
    std::set<pid_t> ran;
    std::vector<long> sum(200);
    for (int call = 0; call < 200; ++call)
      parallel_for(threads, 1, 64, [&](int lo, int hi) {
        {
          const std::lock_guard<std::mutex> hold(lock);
          ran.insert(gettid());
        }
        long s = 0;
        for (int i = lo; i <= hi; ++i) s += i;
        const std::lock_guard<std::mutex> hold(lock);
        sum[static_cast<std::size_t>(call)] += s;
      });
    for (pid_t id : ran) EXPECT_TRUE(before.count(id) == 1) << "thread " << id << " is new";
    for (long s : sum) EXPECT_EQ(s, 64 * 65 / 2);
  }
}

// A parallel_for inside a body runs on the thread of that body, whether the caller's or a
// worker's, and does all its work. The first chunk waits (for a while at most) until a worker has
// taken a chunk, so that calls are made inside bodies on both kinds of thread.
TEST(ParallelFor, ACallInsideABodyRunsOnItsThread) {
  const int outer = 16, inner = 500;
  std::vector<long> sum(outer + 1);
  std::atomic<int> elsewhere{0};
  std::atomic<bool> worker_started{false};
  const pid_t caller = gettid();
  parallel_for(4, 1, outer, [&](int lo, int hi) {
    const pid_t self = gettid();
    if (self != caller) worker_started = true;
    if (lo == 1) {
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (!worker_started && std::chrono::steady_clock::now() < give_up)
        std::this_thread::yield();
    }
    for (int o = lo; o <= hi; ++o) {
      std::vector<long> part(inner + 1);
      parallel_for(4, 1, inner, [&](int ilo, int ihi) {
        if (gettid() != self) ++elsewhere;
        for (int i = ilo; i <= ihi; ++i) part[static_cast<std::size_t>(i)] = long{o} * i;
      });
      for (int i = 1; i <= inner; ++i)
        sum[static_cast<std::size_t>(o)] += part[static_cast<std::size_t>(i)];
    }
  });
  EXPECT_EQ(elsewhere.load(), 0);
  for (int o = 1; o <= outer; ++o)
    EXPECT_EQ(sum[static_cast<std::size_t>(o)], long{o} * inner * (inner + 1) / 2) << o;
}

// Two threads calling at once: whichever finds the pool taken runs its own chunks, and both
// results are whole, the errors each call's own.
TEST(ParallelFor, CallersOnTwoThreadsAtOnceBothComplete) {
  const int calls = 300, n = 2000;
  const auto caller = [&](int seed, int& wrong, std::string& error) {
    for (int call = 0; call < calls; ++call) {
      std::vector<long> x(n + 1);
      parallel_for(4, 1, n, [&](int lo, int hi) {
        for (int i = lo; i <= hi; ++i) x[static_cast<std::size_t>(i)] = long{seed} * i + call;
      });
      for (int i = 1; i <= n; ++i)
        if (x[static_cast<std::size_t>(i)] != long{seed} * i + call) ++wrong;
    }
    error = test::run_error_of([&] {
      parallel_for(4, 1, n, [&](int lo, int hi) {
        for (int i = lo; i <= hi; ++i)
          if (i == seed * 100) fail("index " + std::to_string(i));
      });
    });
  };
  int wrong1 = 0, wrong2 = 0;
  std::string error1, error2;
  std::thread a([&] { caller(3, wrong1, error1); });
  std::thread b([&] { caller(7, wrong2, error2); });
  a.join();
  b.join();
  EXPECT_EQ(wrong1, 0);
  EXPECT_EQ(wrong2, 0);
  EXPECT_EQ(error1, "index 300");
  EXPECT_EQ(error2, "index 700");
}

// The lowest chunk's error wins even when a later chunk fails first in time: the first chunk,
// on the caller, waits (for a while at most) until the last one has failed on a worker. The pool
// then serves the next call as before.
TEST(ParallelFor, TheLowestChunkWinsWhenALaterOneFailsFirst) {
  std::atomic<bool> later_failed{false};
  const std::string message = test::run_error_of([&] {
    parallel_for(4, 1, 1000, [&](int lo, int hi) {
      if (hi == 1000) {
        later_failed = true;
        fail("index 1000");
      }
      if (lo == 1) {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!later_failed && std::chrono::steady_clock::now() < give_up)
          std::this_thread::yield();
        fail("index 1");
      }
    });
  });
  EXPECT_EQ(message, "index 1");
  std::atomic<int> covered{0};
  parallel_for(4, 1, 1000, [&](int lo, int hi) { covered += hi - lo + 1; });
  EXPECT_EQ(covered.load(), 1000);
}

}  // namespace
}  // namespace zek
