#include "calibration/xhat.hpp"

#include "analysis/reader.hpp"
#include "analysis/writer.hpp"

namespace zek {

void write_record_exposures(const variable& v, std::string_view stem,
                            const Array<double, 3>& values) {
  OutputFile f(run_file_name(v.pathname, v.procid, stem, ".dat"));
  for (int n = 1; n <= v.nmain_new; ++n)
    for (int m = 1; m <= v.j_main(n); ++m) {
      FreeLine line;
      line << v.sub_id_main(n) << v.age_main(n, m);
      for (int e = 1; e <= v.nex; ++e) line << values(n, m, e);
      f.line(line);
    }
  f.close();
}

void write_xhat(const variable& v) { write_record_exposures(v, "xhat", v.zshat_depmain); }

}  // namespace zek
