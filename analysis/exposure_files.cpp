#include "analysis/exposure_files.hpp"

#include "analysis/reader.hpp"
#include "analysis/writer.hpp"

namespace zek {

void write_exposure_file(const variable& v, std::string_view stem, const RecordArray<double, 3>& z,
                         int nsubjects) {
  // Files of a line per record run to hundreds of megabytes: their lines are formatted a block at
  // a time, straight into the block that is written.
  constexpr std::size_t kBlockBytes = std::size_t{1} << 20;
  OutputFile out(run_file_name(v.pathname, v.procid, stem, ".dat"));
  FreeLineBlock block(kBlockBytes + 4096);
  for (int n = 1; n <= nsubjects; ++n)
    for (int m = 1; m <= v.j_main(n); ++m) {
      block.num(v.sub_id_main(n)).num(v.age_main(n, m));
      for (int e = 1; e <= v.nex; ++e) block.num(z(n, m, e));
      block.end_line();
      if (block.size() >= kBlockBytes) {
        out.lines(block);
        block.clear();
      }
    }
  out.lines(block);
  out.close();
}

}  // namespace zek
