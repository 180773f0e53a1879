#pragma once
// The Cox reference fixture (tests/data/cox, run "ref"): a main study with three Cox coefficients,
// tied events, a gap at a failure time, late entrants and a tie without events, and the values that
// reference.py computed for it independently.
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cox/cox_fit.hpp"
#include "cox/cox_workspace.hpp"
#include "cox/ordering.hpp"
#include "data_model/study_files.hpp"
#include "data_model/variable.hpp"
#include "programs/zek_abmon/profile.hpp"
#include "tests/cox/cox_support.hpp"

namespace zek::test {

inline std::string fixture_dir() {
  return std::string(ZEK_TEST_DATA) + "/cox";
}

// Name -> values of expected.ref.txt.
inline std::map<std::string, std::vector<double>> fixture_expected() {
  std::ifstream in(fixture_dir() + "/expected.ref.txt");
  std::map<std::string, std::vector<double>> out;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream ls(line);
    std::string name;
    ls >> name;
    for (double x; ls >> x;) out[name].push_back(x);
  }
  return out;
}

// The fixture read through the study files, ordered, every subject and record in the analysis,
// tie groups formed and the Cox input loaded from the surrogates.
struct fixture_run {
  variable v;
  fixture_run() {
    v.pathname = fixture_dir();
    v.procid = "ref";
    allocvar(v, abmon::profile().input);
    study_buffers b;
    read_small_files(v, abmon::profile().input);
    read_main_study(v, b, abmon::profile().input);
    ConsoleCapture quiet;
    sort_main_simple(v, v.nmain, v.nage_main, abmon::profile().cox);
    v.nmain_new = v.nmain;
    sort_main(v, v.nmain_new, v.nage_main, abmon::profile().cox);
    v.zs_common.copy_from(v.zs_depmain);
    v.covar_common.copy_from(v.covar_main);
  }

  // The warning lines of both fits of the variant on the fixture as it stands, the corrected fit
  // on the surrogates: its variance step, after a fit that converged, hands back standard errors
  // of 0.1.
  std::vector<std::string> warnings_of_both_fits(const cox_variant& var) {
    v.zshat_depmain.copy_from(v.zs_depmain);
    ConsoleCapture quiet;
    cox_workspace ws;
    return warnings_of([&] {
      naivecoxmethod(v, ws, var);
      zekcoxmethod(
          v, ws,
          [](variable& w, const View<double, 1>&, const View<double, 1>&,
             const View<double, 1>& st_errors, const View<double, 1>&, const View<double, 2>&,
             cox_workspace&) {
            for (int i = 1; i <= w.nd(); ++i) st_errors(i) = 0.1;
          },
          var);
    });
  }
};

}  // namespace zek::test
