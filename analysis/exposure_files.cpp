#include "analysis/exposure_files.hpp"

#include <algorithm>
#include <vector>

#include "analysis/reader.hpp"
#include "analysis/threads.hpp"
#include "analysis/writer.hpp"

namespace zek {

namespace {

// Files of a line per record run to hundreds of megabytes: their lines are formatted a block at
// a time, straight into the block that is written.
constexpr std::size_t kBlockBytes = std::size_t{1} << 20;
// What a thread formats in a round at most, so that memory stays a few blocks a thread whatever
// the cohort.
constexpr std::int64_t kRangeBytes = std::int64_t{2} << 20;

// The most a record's line can take: every number a blank and at most 24 characters (a 64-bit
// integer, or the shortest form of any double), then a newline.
std::int64_t max_line_bytes(int nex) {
  return (2 + std::int64_t{nex}) * (1 + 24) + 1;
}

void format_record(const variable& v, const RecordArray<double, 3>& z, int n, int m,
                   FreeLineBlock& block) {
  block.num(v.sub_id_main(n)).num(v.age_main(n, m));
  for (int e = 1; e <= v.nex; ++e) block.num(z(n, m, e));
  block.end_line();
}

void write_sequentially(const variable& v, OutputFile& out, const RecordArray<double, 3>& z,
                        int nsubjects) {
  FreeLineBlock block(kBlockBytes + 4096);
  for (int n = 1; n <= nsubjects; ++n)
    for (int m = 1; m <= v.j_main(n); ++m) {
      format_record(v, z, n, m, block);
      if (block.size() >= kBlockBytes) {
        out.lines(block);
        block.clear();
      }
    }
  out.lines(block);
}

// Subjects first..last of a thread's range.
struct subject_range {
  int first = 1, last = 0;
};

// Rounds of up to `threads` consecutive ranges of subjects, each range about `range_records`
// records (whole subjects; those without records ride along), each formatted by one thread into
// its own block and the blocks then written in subject order: the file gets the bytes that one
// thread writes, with memory of a round's blocks only.
void write_in_rounds(const variable& v, OutputFile& out, const RecordArray<double, 3>& z,
                     int nsubjects, std::int64_t range_records, int threads) {
  const auto nblocks = static_cast<std::size_t>(threads);
  // Room for a range's lines at their longest, within a few megabytes: a larger range, or a subject
  // of many records ending one, grows its block.
  const auto capacity = static_cast<std::size_t>(
      std::min(std::min(range_records, kRangeBytes) * max_line_bytes(v.nex), 2 * kRangeBytes));
  // Made empty here and given their room by the thread that first fills them: fresh pages cost
  // about a millisecond a megabyte at their first touch, which the threads pay side by side.
  std::vector<FreeLineBlock> blocks(nblocks, FreeLineBlock(0));
  std::vector<subject_range> ranges(nblocks);
  bool first_round = true;
  int next = 1;
  while (next <= nsubjects) {
    int nranges = 0;
    while (nranges < threads && next <= nsubjects) {
      subject_range& r = ranges[static_cast<std::size_t>(nranges++)];
      r.first = next;
      std::int64_t records = 0;
      while (next <= nsubjects && records < range_records) records += v.j_main(next++);
      r.last = next - 1;
    }
    parallel_for(threads, 0, nranges - 1, [&](int lo, int hi) {
      for (int i = lo; i <= hi; ++i) {
        FreeLineBlock& block = blocks[static_cast<std::size_t>(i)];
        if (first_round) block = FreeLineBlock(capacity);
        block.clear();
        const subject_range& r = ranges[static_cast<std::size_t>(i)];
        for (int n = r.first; n <= r.last; ++n)
          for (int m = 1; m <= v.j_main(n); ++m) format_record(v, z, n, m, block);
      }
    });
    first_round = false;
    for (int i = 0; i < nranges; ++i) out.lines(blocks[static_cast<std::size_t>(i)]);
  }
}

}  // namespace

void write_exposure_file(const variable& v, std::string_view stem, const RecordArray<double, 3>& z,
                         int nsubjects) {
  write_exposure_file(v, stem, z, nsubjects,
                      std::max<std::int64_t>(1, kRangeBytes / max_line_bytes(v.nex)));
}

void write_exposure_file(const variable& v, std::string_view stem, const RecordArray<double, 3>& z,
                         int nsubjects, std::int64_t range_records) {
  OutputFile out(run_file_name(v.pathname, v.procid, stem, ".dat"));
  std::int64_t records = 0;
  for (int n = 1; n <= nsubjects; ++n) records += v.j_main(n);
  // A file of less than two ranges is not worth a thread.
  const int threads = threads_for(v.nthreads, records, range_records);
  if (threads == 1)
    write_sequentially(v, out, z, nsubjects);
  else
    write_in_rounds(v, out, z, nsubjects, range_records, threads);
  out.close();
}

}  // namespace zek
