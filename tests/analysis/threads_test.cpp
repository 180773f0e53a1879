#include "analysis/threads.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

#include "analysis/error.hpp"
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

}  // namespace
}  // namespace zek
