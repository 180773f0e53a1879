#include "data_model/exposure_files.hpp"

#include <algorithm>
#include <vector>

#include "data_model/reader.hpp"
#include "data_model/threads.hpp"
#include "data_model/writer.hpp"

namespace zek {

namespace {

// Files of a line per record run to hundreds of megabytes: their lines are formatted a block at
// a time, straight into the block that is written.
constexpr std::size_t kBlockBytes = std::size_t{1} << 20;
// A thread's range in a round: the records of this much text at the longest lines, which fill
// a block at lines of half the longest (blanks, a 6-digit identifier, a 17-digit exposure), so
// that the rounds, each of which waits for its slowest thread, are few. A range of longer lines
// grows its block.
constexpr std::int64_t kRangeBytes = std::int64_t{2} << 20;

// The most a record's line can take: a blank before every number, at most 11 characters for the
// identifier and 24 for a double (its shortest form), then a newline.
std::int64_t max_line_bytes(int nex) {
  return 1 + 11 + (1 + std::int64_t{nex}) * (1 + 24) + 1;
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
  // Room for a block at most (fresh pages are costly at their first touch, and more so when
  // threads touch them at once), less for short ranges.
  const auto capacity = static_cast<std::size_t>(std::min<std::int64_t>(
      std::min<std::int64_t>(range_records, kBlockBytes) * max_line_bytes(v.nex),
      kBlockBytes + 4096));
  // Made empty here and given their room by the thread that first fills them: fresh pages cost
  // about a millisecond a megabyte at their first touch, which each thread pays for its own.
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
        // Filled where this thread alone touches it: blocks side by side in their vector share
        // cache lines, whose every write would stall the other threads.
        FreeLineBlock block =
            first_round ? FreeLineBlock(capacity) : std::move(blocks[static_cast<std::size_t>(i)]);
        block.clear();
        const subject_range& r = ranges[static_cast<std::size_t>(i)];
        for (int n = r.first; n <= r.last; ++n)
          for (int m = 1; m <= v.j_main(n); ++m) format_record(v, z, n, m, block);
        blocks[static_cast<std::size_t>(i)] = std::move(block);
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
