#include "data_model/threads.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "data_model/error.hpp"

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

namespace {

// One call's chunks, drawn in ascending order by whichever threads take part.
struct chunked_work {
  chunked_work(int first_index, int last_index, std::int64_t chunk_size, std::int64_t chunks,
               const std::function<void(int, int)>& chunk_body)
      : first(first_index), last(last_index), size(chunk_size), count(chunks), body(chunk_body) {}

  const int first, last;
  const std::int64_t size, count;
  const std::function<void(int, int)>& body;
  std::atomic<std::int64_t> next{0};
  // The lowest chunk that failed, and its exception.
  std::atomic<std::int64_t> failed{std::numeric_limits<std::int64_t>::max()};
  std::mutex failure_lock;
  std::exception_ptr failure;

  // Takes chunks until none is left; the body's exceptions are kept, never thrown from here.
  void run() {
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
  }
};

// Set when the pool has stopped at the end of the process. Constant-initialized and trivially
// destroyed, it can be read even by a destructor that runs after the pool's: such a late call runs
// on its own thread.
constinit std::atomic<bool> pool_stopped{false};

// Threads kept for the process, so that a run of many small evaluations does not pay for starting
// threads at every one. One caller at a time owns the pool; between calls its workers sleep on a
// condition variable, without spinning first: in a run the calls come a tenth of a millisecond to
// several milliseconds apart, more than a short spin bridges. Workers are started when a call first
// needs them and stopped and joined at the end of the process, which must not come while another
// thread is inside a call.
class worker_pool {
 public:
  worker_pool() = default;
  worker_pool(const worker_pool&) = delete;
  worker_pool& operator=(const worker_pool&) = delete;

  ~worker_pool() {
    pool_stopped.store(true);
    {
      const std::lock_guard<std::mutex> hold(lock_);
      stop_ = true;
    }
    wake_.notify_all();
    for (auto& t : workers_) t.join();
  }

  // Whether this thread now owns the pool: false while another call owns it.
  bool try_acquire() { return !owned_.exchange(true, std::memory_order_acquire); }
  void release() { owned_.store(false, std::memory_order_release); }

  // The owner runs `job` with up to `helpers` workers beside it, and returns when every worker
  // that took part has left the job: the job, on the owner's stack, is then no longer reached.
  void run(chunked_work& job, int helpers) {
    start_workers(helpers);
    int seats = 0;
    {
      const std::lock_guard<std::mutex> hold(lock_);
      seats = std::min(helpers, static_cast<int>(workers_.size()));
      job_ = &job;
      seats_ = seats;
    }
    for (int s = 0; s < seats; ++s) wake_.notify_one();
    job.run();
    // Every chunk is taken: a worker that has not joined yet is not needed.
    std::unique_lock<std::mutex> hold(lock_);
    seats_ = 0;
    left_.wait(hold, [&] { return active_ == 0; });
    job_ = nullptr;
  }

 private:
  // Only the owner grows the pool. A system that gives no more threads leaves it smaller.
  void start_workers(int helpers) {
    while (static_cast<int>(workers_.size()) < helpers) {
      try {
        workers_.emplace_back([this] { serve(); });
      } catch (...) {
        return;
      }
    }
  }

  void serve() {
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
      wake_.wait(hold, [&] { return stop_ || seats_ > 0; });
      if (stop_) return;
      --seats_;
      ++active_;
      chunked_work* job = job_;
      hold.unlock();
      job->run();
      hold.lock();
      if (--active_ == 0) left_.notify_one();
    }
  }

  std::atomic<bool> owned_{false};
  std::mutex lock_;
  std::condition_variable wake_;      // a job has seats, or the pool stops
  std::condition_variable left_;      // the last worker has left the job
  std::vector<std::thread> workers_;  // changed by the owner only
  chunked_work* job_ = nullptr;       // the owner's job while it has seats or workers
  int seats_ = 0;                     // workers the job still takes
  int active_ = 0;                    // workers in the job
  bool stop_ = false;
};

worker_pool& shared_pool() {
  static worker_pool pool;
  return pool;
}

}  // namespace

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

  chunked_work job(first, last, size, count, body);
  worker_pool* pool = pool_stopped.load() ? nullptr : &shared_pool();
  if (pool != nullptr && pool->try_acquire()) {
    struct owner {
      worker_pool& pool;
      ~owner() { pool.release(); }
    } hold{*pool};
    pool->run(job, std::min(workers, kMaxThreads) - 1);
  } else {
    // The pool is busy (or stopped): this is a call from inside a body (on a worker or on the
    // owner), which waiting would deadlock, or a call from another thread. The same chunks, on this
    // thread.
    job.run();
  }
  if (job.failure) std::rethrow_exception(job.failure);
}

}  // namespace zek
