#pragma once
// Threads that change no bit of a result: work is split over an index range whose indices write
// disjoint results (a failure time's risk-set sums, a group's fit), each index's work is done by
// one thread exactly as a single thread does it, and whatever is combined across indices is
// combined afterwards by the caller in index order. A run's thread count is read once, from the
// environment variable ZEK_THREADS, into the data model (variable::nthreads), and passed down from
// there; one thread runs everything inline on the caller's thread.
#include <cstdint>
#include <functional>
#include <string>

namespace zek {

// Threads of a run when ZEK_THREADS is not set: the processors, at most this many.
inline constexpr int kDefaultThreadsCap = 8;
// More threads than this in ZEK_THREADS is an error of the run, not a request.
inline constexpr int kMaxThreads = 256;

// The thread count that ZEK_THREADS gives: `text` is its value, or nullptr when it is not set
// (then std::thread::hardware_concurrency(), at least 1, at most kDefaultThreadsCap). A value that
// is not a positive integer of at most kMaxThreads (surrounding blanks allowed) is an error of the
// run naming ZEK_THREADS.
int thread_count_of(const char* text);
// The same for the variable as the environment of this process holds it.
int threads_from_environment();

// The threads worth starting for `work` units (records, say) when each thread should have at least
// `grain` of them: 1..threads. Handing work to another thread, and waiting for it, costs
// microseconds, which small work does not repay.
int threads_for(int threads, std::int64_t work, std::int64_t grain);

// Calls body(lo, hi) on disjoint chunks lo..hi that together cover first..last, each chunk's
// indices in ascending order by one thread, on up to `threads` threads (the caller's among them);
// with one thread, or one index, body(first, last) runs inline. The body must write only what
// belongs to its indices. An exception from the body ends the work of later chunks; when every
// chunk is done, the exception of the chunk with the lowest indices is rethrown, which is the one
// a single thread walking first..last meets first when each index's exception depends on that
// index alone.
//
// The threads beside the caller come from a pool kept for the process: started when a call first
// asks for them (never more than kMaxThreads - 1), asleep between calls, stopped and joined at the
// end of the process. One call at a time has the pool. A call that finds it taken runs the same
// chunks, in the same order, on its own thread alone: so does a call made from inside a body,
// whether on a worker or on the caller, which would otherwise wait for itself, and a call from
// another thread while the pool is in use, which is not made to wait. The chunks depend on the
// arguments alone, never on the threads that run them, so no result changes with who runs them.
void parallel_for(int threads, int first, int last, const std::function<void(int, int)>& body);

}  // namespace zek
