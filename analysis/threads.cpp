#include "analysis/threads.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <exception>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "analysis/error.hpp"

namespace zek {

int thread_count_of(const char* text) {
  if (text == nullptr) {
    const unsigned processors = std::thread::hardware_concurrency();
    return std::clamp(static_cast<int>(std::min(processors, 1024u)), 1, kDefaultThreadsCap);
  }
  const std::string s(text);
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  std::size_t b = 0, e = s.size();
  while (b < e && blank(s[b])) ++b;
  while (e > b && blank(s[e - 1])) --e;
  // Digits alone: no sign, no exponent, nothing after them. The count stops growing past the
  // limit, so that no digit string can overflow it.
  long long n = 0;
  bool digits = b < e;
  for (std::size_t i = b; i < e && digits; ++i) {
    if (s[i] < '0' || s[i] > '9') {
      digits = false;
    } else if (n <= kMaxThreads) {
      n = n * 10 + (s[i] - '0');
    }
  }
  if (!digits || n < 1 || n > kMaxThreads)
    fail("ZEK_THREADS is \"" + s + "\": the number of threads must be a whole number from 1 to " +
         std::to_string(kMaxThreads));
  return static_cast<int>(n);
}

int threads_from_environment() {
  return thread_count_of(std::getenv("ZEK_THREADS"));
}

int threads_for(int threads, std::int64_t work, std::int64_t grain) {
  if (threads <= 1 || grain <= 0) return 1;
  const std::int64_t worth = work / grain;
  return static_cast<int>(std::clamp<std::int64_t>(worth, 1, threads));
}

void parallel_for(int threads, int first, int last, const std::function<void(int, int)>& body) {
  if (last < first) return;
  const std::int64_t n = std::int64_t{last} - first + 1;
  if (threads <= 1 || n == 1) {
    body(first, last);
    return;
  }
  const int workers = static_cast<int>(std::min<std::int64_t>(threads, n));
  // A few chunks a thread, handed out in ascending order: a thread that drew cheap indices takes
  // more, and the chunks stay large enough that handing them out costs nothing.
  const std::int64_t chunks = std::min<std::int64_t>(n, std::int64_t{workers} * 4);
  const std::int64_t size = (n + chunks - 1) / chunks;
  const std::int64_t count = (n + size - 1) / size;

  std::atomic<std::int64_t> next{0};
  // The lowest chunk that failed, and its exception.
  std::atomic<std::int64_t> failed{std::numeric_limits<std::int64_t>::max()};
  std::mutex failure_lock;
  std::exception_ptr failure;

  const auto work = [&] {
    for (;;) {
      const std::int64_t c = next.fetch_add(1);
      // Chunks come in ascending order: once one below has failed, no later one is needed.
      if (c >= count || c > failed.load()) return;
      const std::int64_t lo = first + c * size;
      const std::int64_t hi = std::min<std::int64_t>(lo + size - 1, last);
      try {
        body(static_cast<int>(lo), static_cast<int>(hi));
      } catch (...) {
        const std::lock_guard<std::mutex> hold(failure_lock);
        if (c < failed.load()) {
          failed.store(c);
          failure = std::current_exception();
        }
      }
    }
  };

  std::vector<std::thread> pool;
  pool.reserve(static_cast<std::size_t>(workers - 1));
  for (int w = 1; w < workers; ++w) {
    try {
      pool.emplace_back(work);
    } catch (...) {
      break;  // the system has no more threads to give: those started, and this one, do it all
    }
  }
  work();
  for (auto& t : pool) t.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace zek
