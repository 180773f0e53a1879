#include "data_model/input_layout.hpp"

#include <gtest/gtest.h>

#include "data_model/variable.hpp"
#include "programs/zek_abmon/profile.hpp"
#include "programs/zek_cum/profile.hpp"
#include "programs/zek_cum_imsl/profile.hpp"
#include "programs/zek_new/profile.hpp"
#include "programs/zek_timevarying/profile.hpp"
#include "tests/data_model.hpp"

namespace zek {
namespace {

using test::data_model;
using test::run_params;

// The fourteen-value run parameters: with isres = 1 the covariates of both models are dropped
// from both models (the value read for ncovm goes), otherwise they enter both; the data model is
// sized by the derived counts.
TEST(FourteenRunParameters, DerivedCountsAndTheArraysTheySize) {
  const struct {
    int isres, ncovm, ncove, ncovem;
    int ncov, ncovm_out, ncovvm;
  } cases[] = {
      {1, 3, 2, 1, 2, 1, 3}, {0, 3, 2, 1, 5, 4, 6},
      {1, 2, 1, 0, 1, 0, 1},  // the Cox model holds the exposures alone
      {0, 0, 0, 2, 0, 2, 2}, {0, 0, 0, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("isres " + std::to_string(c.isres) + ", ncovm " + std::to_string(c.ncovm) +
                 ", ncove " + std::to_string(c.ncove) + ", ncovem " + std::to_string(c.ncovem));
    run_params p;
    p.nmain = 4;
    p.nage_main = 3;
    p.nval = 2;
    p.nage_val = 2;
    p.nageobs = 5;
    p.nex = 2;
    p.isres = c.isres;
    p.ncovm = c.ncovm;
    p.ncove = c.ncove;
    p.ncovem = c.ncovem;
    data_model m(p, cum::profile());
    const auto& v = m.v;
    EXPECT_EQ(v.ncov, c.ncov);
    EXPECT_EQ(v.ncovm, c.ncovm_out);
    EXPECT_EQ(v.ncovvm, c.ncovvm);
    EXPECT_EQ(v.ncove, c.ncove);
    EXPECT_EQ(v.ncovem, c.ncovem);
    EXPECT_EQ(v.covar_main.upper(2), c.ncovvm);
    EXPECT_EQ(v.covar_common.upper(2), c.ncovvm);
    EXPECT_EQ(v.covname.size(), c.ncovvm);
    EXPECT_EQ(v.covar_val.upper(2), c.ncov);
    EXPECT_EQ(v.zs_depval.extent(2), 2 + c.ncov);
    EXPECT_EQ(v.acom.extent(1), 2 + c.ncov + 1);
    EXPECT_EQ(v.betaes_zek.size(), 2 + c.ncovm_out);
    EXPECT_EQ(v.xupbd.size(), 2 + c.ncovm_out);
  }
}

// zek_cum has no analysis filter, window average or residual exposure block: those members are
// empty; the copies taken before the summaries exist.
TEST(FourteenRunParameters, MembersOfZekCum) {
  run_params p;
  p.nmain = 4;
  p.nage_main = 3;
  p.isres = 1;
  data_model m(p, cum::profile());
  const auto& v = m.v;
  for (std::int64_t size : {v.period.size(), v.missing.size(), v.pd_main.size(), v.mis_main.size(),
                            v.zs_depmain_res.size(), v.exunit2.size(), v.idmain_new.size(),
                            v.jmain_new.size(), v.agemain_new.size(), v.zsdepmain_new.size(),
                            v.covmain_new.size(), v.zshat_depmainnew.size(), v.useind.size()})
    EXPECT_EQ(size, 0);
  EXPECT_EQ(v.zs_depmain_po.size(), 12);
  EXPECT_EQ(v.zshat_depmain_po.size(), 12);
}

// A sixteen-line file made for zek_abmon is read as fourteen values: its lines 12 and 13 (month,
// month1) become ncovm and ncove, its line 14 ncovem, and its last two lines are not read.
TEST(FourteenRunParameters, SixteenLineFileOfZekAbmon) {
  run_params p;
  p.nmain = 4;
  p.nage_main = 3;
  p.nex = 1;
  p.month = 7;
  p.month1 = 4;
  p.ncovm = 2;
  p.ncove = 9;   // line 15: not read
  p.ncovem = 8;  // line 16: not read
  data_model m(p.text(abmon::profile().input));
  m.set_up(cum::profile());
  const auto& v = m.v;
  EXPECT_EQ(v.ncove, 4);
  EXPECT_EQ(v.ncovem, 2);
  EXPECT_EQ(v.ncov, 4 + 7);
  EXPECT_EQ(v.ncovm, 7 + 2);
  EXPECT_EQ(v.ncovvm, 4 + 9);
  EXPECT_EQ(v.month, 0);
  EXPECT_EQ(v.month1, 0);
}

// A risk-set group gathers at least groupnum validation records: below 1 the run-parameter file
// of every layout is wrong, and the run stops at set-up naming it.
TEST(RunParameterChecks, GroupnumBelowOneStopsEveryProgram) {
  const struct {
    const char* name;
    const program_profile& profile;
  } programs[] = {{"zek_abmon", abmon::profile()},
                  {"zek_cum", cum::profile()},
                  {"zek_cum_imsl", cum_imsl::profile()},
                  {"zek_new", new_::profile()},
                  {"zek_timevarying", timevarying::profile()}};
  for (const auto& prog : programs)
    for (int groupnum : {0, -5}) {
      SCOPED_TRACE(std::string(prog.name) + ", groupnum " + std::to_string(groupnum));
      run_params p;
      p.groupnum = groupnum;
      data_model m(p.text(prog.profile.input));
      const std::string msg = test::run_error_of([&] { m.set_up(prog.profile); });
      EXPECT_NE(msg.find("run parameters in " + m.dir.file("runparams.t.dat") +
                         ": groupnum = " + std::to_string(groupnum) + ", it must be at least 1"),
                std::string::npos)
          << msg;
      EXPECT_EQ(m.v.exunit.size(), 0);  // nothing created
    }
}

TEST(FourteenRunParameters, ThirteenLinesStop) {
  std::string text = run_params{}.text(cum::profile().input);
  text.erase(text.rfind(" 0\n"));
  data_model m(text);
  const std::string msg = test::run_error_of([&] { m.set_up(cum::profile()); });
  EXPECT_NE(msg.find("runparams.t.dat"), std::string::npos) << msg;
  EXPECT_NE(msg.find("end of file where ncovem was expected"), std::string::npos) << msg;
}

}  // namespace
}  // namespace zek
