#include "analysis/exposure_files.hpp"

#include "analysis/reader.hpp"
#include "analysis/writer.hpp"

namespace zek {

void write_exposure_file(const variable& v, std::string_view stem, const RecordArray<double, 3>& z,
                         int nsubjects) {
  OutputFile out(run_file_name(v.pathname, v.procid, stem, ".dat"));
  FreeLine line;  // one line's storage for all of them
  for (int n = 1; n <= nsubjects; ++n)
    for (int m = 1; m <= v.j_main(n); ++m) {
      line.clear();
      line << v.sub_id_main(n) << v.age_main(n, m);
      for (int e = 1; e <= v.nex; ++e) line << z(n, m, e);
      out.line(line);
    }
  out.close();
}

}  // namespace zek
