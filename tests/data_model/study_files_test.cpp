#include "data_model/study_files.hpp"

#include <gtest/gtest.h>

#include "data_model/error.hpp"
#include "data_model/variable.hpp"
#include "programs/zek_abmon/profile.hpp"
#include "programs/zek_new/profile.hpp"
#include "tests/data_model.hpp"

namespace zek {
namespace {

using test::TempDir;

// Run parameters in file order: nmain nval nageobs nage_val nage_main nex isres istype mainobs
// valobs groupnum month month1 ncovm ncove ncovem.
struct Params {
  int nmain = 3, nval = 2, nageobs = 5, nage_val = 3, nage_main = 3, nex = 1, isres = 0, istype = 0,
      mainobs = 4, valobs = 3, groupnum = 2, month = 3, month1 = 1, ncovm = 1, ncove = 0,
      ncovem = 0;
  std::string text() const {
    std::string s;
    for (int x : {nmain, nval, nageobs, nage_val, nage_main, nex, isres, istype, mainobs, valobs,
                  groupnum, month, month1, ncovm, ncove, ncovem})
      s += std::to_string(x) + "\n";
    return s;
  }
};

struct RunDir : test::data_model {
  using data_model::data_model;
  void small_files(const std::string& unit = "1\n") {
    file("exunit", unit);
    file("expnames", "'alcohol'\n");
    file("covnames", "'age'\n");
    file("xinitial", "0\n0\n");
    file("xupbound", "5\n5\n");
    file("xlowbound", "-5\n-5\n");
  }
  void setup() { set_up(abmon::profile()); }
  // The text with every "{dir}" replaced by the run's directory.
  std::string in_dir(std::string text) const {
    for (std::size_t at; (at = text.find("{dir}")) != std::string::npos;)
      text.replace(at, 5, dir.path());
    return text;
  }
  // Sets up and reads the small files and both studies; the error that stops it, empty if none.
  std::string read_error() {
    return test::run_error_of([&] {
      setup();
      read_small_files(v, abmon::profile().input);
      read_main_study(v, buffers, abmon::profile().input);
      read_validation_study(v, buffers, abmon::profile().input);
    });
  }
};

// Files of the default parameters: subjects 1, 2, 3 of the main study, 1 and 2 of the validation
// study.
const char* const kMain = "1 50 0 1 1 1 0\n2 51 0 1 1 1 0\n3 52 0 1 1 1 0\n3 53 1 1 1 1 0\n";
const char* const kValidation = "1 50 1 1 1\n2 50 1 1 1\n2 51 1 1 1\n";

TEST(RunParameters, DerivedCounts) {
  const struct {
    int isres, ncovm, ncove, ncovem, ncov, ncovm_out, ncovvm;
  } cases[] = {{0, 3, 2, 1, 5, 4, 6}, {1, 3, 2, 1, 2, 4, 6}, {0, 0, 0, 0, 0, 0, 0}};
  for (const auto& c : cases) {
    Params p;
    p.isres = c.isres;
    p.ncovm = c.ncovm;
    p.ncove = c.ncove;
    p.ncovem = c.ncovem;
    RunDir r(p.text());
    r.setup();
    EXPECT_EQ(r.v.ncov, c.ncov);
    EXPECT_EQ(r.v.ncovm, c.ncovm_out);
    EXPECT_EQ(r.v.ncovvm, c.ncovvm);
    EXPECT_EQ(r.v.covar_main.lower(2), 1);  // no column 0: it would never be set
    EXPECT_EQ(r.v.covar_main.upper(2), c.ncovvm);
    EXPECT_EQ(r.v.covar_val.upper(2), c.ncov);
    EXPECT_EQ(r.v.covname.size(), c.ncovvm);
    EXPECT_EQ(r.v.betaes_naiv.size(), 1 + c.ncovm_out);
    EXPECT_EQ(r.v.acom.extent(1), 1 + 1 + c.ncov);
  }
}

TEST(RunParameters, OneReadPerLine) {
  Params p;
  std::string text = p.text();
  text.replace(0, 2, "4 7\n");  // "4 7" on the first line: nmain 4, nval from line 2
  RunDir r(text + "99\nextra lines are not read\n");
  r.setup();
  EXPECT_EQ(r.v.nmain, 4);
  EXPECT_EQ(r.v.nval, 2);
  EXPECT_EQ(r.v.ncovem, 0);
  EXPECT_EQ(r.v.sub_id_main.size(), 4);
}

TEST(RunParameters, FifteenLinesStopBeforeAnyArrayExists) {
  Params p;
  std::string text = p.text();
  text.erase(text.rfind("0\n"));
  RunDir r(text);
  const std::string msg = test::run_error_of([&] { r.setup(); });
  EXPECT_NE(msg.find("record 16"), std::string::npos) << msg;
  EXPECT_NE(msg.find("end of file where ncovem was expected"), std::string::npos) << msg;
  EXPECT_EQ(r.v.exunit.size(), 0);
}

TEST(RunParameters, ValuesThatCannotDescribeARunStopAtSetUp) {
  const struct {
    void (*set)(Params&);
    const char* message;
  } cases[] = {
      {[](Params& p) { p.nval = -2; }, "nval = -2 is negative"},
      {[](Params& p) { p.nage_main = -1; }, "nage_main = -1 is negative"},
      {[](Params& p) { p.ncovem = -1; }, "ncovem = -1 is negative"},
      {[](Params& p) { p.nex = 0; }, "nex = 0, at least one exposure is needed"},
      {[](Params& p) { p.isres = 2; }, "isres = 2, it must be 0 or 1"},
      {[](Params& p) { p.month1 = 0; }, "month1 = 0, it must be at least 1"},
      {[](Params& p) { p.month = 1, p.month1 = 2; }, "month = 1 is less than month1 = 2"},
      // Counts whose sum overflows 32 bits, and capacities beyond the study files' records.
      {[](Params& p) { p.ncovm = 2147483647, p.ncovem = 1; },
       "ncove + ncovm + ncovem = 2147483648 is more than the 10000 terms"},
      {[](Params& p) { p.nex = 10001; }, "nex = 10001 is more than the 10000 terms"},
      {[](Params& p) { p.nage_main = 1000000; },
       "nage_main = 1000000 is more than the mainobs = 4 records of its study file"},
      {[](Params& p) { p.nmain = 5; }, "nmain = 5 is more than the mainobs = 4 records"},
      {[](Params& p) { p.nval = 4; }, "nval = 4 is more than the valobs = 3 records"},
      {[](Params& p) { p.nage_val = 9; }, "nage_val = 9 is more than the valobs = 3 records"},
  };
  for (const auto& c : cases) {
    Params p;
    c.set(p);
    RunDir r(p.text());
    const std::string msg = test::run_error_of([&] { r.setup(); });
    EXPECT_NE(msg.find(c.message), std::string::npos) << msg;
    EXPECT_NE(msg.find("runparams.t.dat"), std::string::npos) << msg;
  }
}

TEST(StudyFiles, GroupingTakesExitValuesFromTheLastRecord) {
  Params p;
  RunDir r(p.text());
  r.small_files("2.5\n");
  // identifiers 1,1,2,3: three subjects, the third younger at its start than the first's exit.
  r.file(
      "main",
      "1 59 0 5.0 7.0 1 0\n1 60, 1, 10.0,\n 8.0 2 1 trailing\n2 55 1 2.5 3 1 0\n3 52 0 0 4 0 0\n");
  r.setup();
  read_small_files(r.v, abmon::profile().input);
  read_main_study(r.v, r.buffers, abmon::profile().input);
  const variable& v = r.v;
  EXPECT_EQ(v.expname(1), "alcohol   ");
  EXPECT_EQ(v.j_main(1), 2);
  EXPECT_EQ(v.j_main(2), 1);
  EXPECT_EQ(v.j_main(3), 1);
  EXPECT_EQ(v.sub_id_main(3), 3);
  EXPECT_EQ(v.zs_depmain(1, 1, 1), 2.0);  // 5.0 / 2.5
  EXPECT_EQ(v.zs_depmain(1, 2, 1), 4.0);
  EXPECT_EQ(v.covar_main(1, 2, 1), 8.0);  // covariates are not scaled
  EXPECT_EQ(v.t_main(1), 60.0);
  EXPECT_EQ(v.del_main(1), 1.0);
  EXPECT_EQ(v.pd_main(1), 2);
  EXPECT_EQ(v.mis_main(1), 1);
  EXPECT_EQ(v.t_main(3), 52.0);
  EXPECT_EQ(v.pd_main(3), 0);
}

TEST(StudyFiles, ResidualBlockAndValidationMissingCodeAfterScaling) {
  Params p;
  p.isres = 1;
  p.ncovm = 0;
  p.ncove = 1;  // the error-model covariate is carried by validation records
  p.mainobs = 3;
  RunDir r(p.text());
  r.small_files("2\n");
  r.file("covnames", "");
  r.file("xinitial", "0\n");
  r.file("xupbound", "1\n");
  r.file("xlowbound", "-1\n");
  r.file("main", "1 50 0 4 6 9 1 0\n2 51 0 2 2 9 1 0\n3 52 1 8 -2 9 1 0\n");
  r.file("validation", "10 50 -2.0 3 5\n10 51 -1.0 4 5\n11 52 6 6 5\n");
  r.setup();
  read_small_files(r.v, abmon::profile().input);
  read_main_study(r.v, r.buffers, abmon::profile().input);
  read_validation_study(r.v, r.buffers, abmon::profile().input);
  const variable& v = r.v;
  EXPECT_EQ(v.zs_depmain(1, 1, 1), 2.0);
  EXPECT_EQ(v.zs_depmain_res(1, 1, 1), 3.0);
  EXPECT_EQ(v.zs_depmain_res(3, 1, 1), -1.0);
  EXPECT_EQ(v.exunit2(1), 2.0);
  EXPECT_EQ(v.dtcalc_val(1, 1, 1), -1.0);  // the missing code: -1 times the unit in the file
  EXPECT_EQ(v.dtcalc_val(1, 2, 1), -0.5);  // -1.0 in the file is an ordinary value
  EXPECT_EQ(v.ffqcalc_val(1, 2, 1), 2.0);
  EXPECT_EQ(v.covar_val(1, 1, 1), 5.0);
  EXPECT_EQ(v.j_val(1), 2);
  EXPECT_EQ(v.t_val(1), 51.0);
  EXPECT_EQ(v.t_val(2), 52.0);
}

TEST(StudyFiles, InputThatDoesNotFitTheDeclaredSizes) {
  const struct {
    void (*set)(Params&);
    const char* main;
    const char* validation;
    const char* message;
  } cases[] = {
      {[](Params& p) { p.nmain = 2; },
       "1 50 0 1 1 1 0\n2 51 0 1 1 1 0\n3 52 0 1 1 1 0\n4 53 0 1 1 1 0\n", nullptr,
       "main.t.dat, record 3: subject 3 (identifier 3) is more than nmain = 2 subjects"},
      {[](Params& p) { p.nage_main = 1, p.nmain = 3; },
       "1 50 0 1 1 1 0\n1 51 0 1 1 1 0\n2 52 0 1 1 1 0\n3 53 0 1 1 1 0\n", nullptr,
       "main.t.dat, record 2: subject 1 (identifier 1) has more than nage_main = 1 records"},
      {[](Params& p) { p.nmain = 4; },
       "1 50 0 1 1 1 0\n2 51 0 1 1 1 0\n3 52 0 1 1 1 0\n3 53 0 1 1 1 0\n", nullptr,
       "main.t.dat: holds 3 subjects in its 4 records, but nmain = 4"},
      {[](Params& p) { p.mainobs = 0, p.nmain = 0, p.nage_main = 0; }, "", nullptr,
       "mainobs = 0 in the run parameters"},
      {[](Params& p) { p.mainobs = 5; },
       "1 50 0 1 1 1 0\n2 51 0 1 1 1 0\n3 52 0 1 1 1 0\n4 53 0 1 1 1 0\n", nullptr,
       "main.t.dat, record 5 (line 5): end of file where the subject identifier"},
      {[](Params& p) { p.nval = 1; }, nullptr, "1 50 1 1 1\n2 50 1 1 1\n2 51 1 1 1\n",
       "validation.t.dat, record 2: subject 2 (identifier 2) is more than nval = 1"},
      {[](Params& p) { p.nage_val = 1; }, nullptr, "1 50 1 1 1\n2 50 1 1 1\n2 51 1 1 1\n",
       "validation.t.dat, record 3: subject 2 (identifier 2) has more than nage_val = 1"},
      {[](Params& p) { p.valobs = 0, p.nval = 0, p.nage_val = 0; }, nullptr, "",
       "valobs = 0 in the run parameters"},
  };
  const std::string good_main = "1 50 0 1 1 1 0\n2 51 0 1 1 1 0\n3 52 0 1 1 1 0\n3 53 0 1 1 1 0\n";
  for (const auto& c : cases) {
    Params p;
    c.set(p);
    RunDir r(p.text());
    r.small_files();
    r.file("main", c.main ? c.main : good_main);
    r.file("validation", c.validation ? c.validation : "1 50 1 1 1\n2 50 1 1 1\n2 51 1 1 1\n");
    const std::string msg = r.read_error();
    EXPECT_NE(msg.find(c.message), std::string::npos) << msg;
  }
}

// A subject's last record is its exit: a later record at or below an earlier one's age would put
// the subject into a risk set after it left, or twice into one.
TEST(StudyFiles, AgesMustIncreaseWithinASubject) {
  const struct {
    const char* name;
    const char* main;
    const char* validation;
    const char* message;
  } cases[] = {
      {"a record after the exit",
       "1 50 0 1 1 1 0\n2 51 0 1 1 1 0\n3 66 0 1 1 1 0\n3 63 1 1 1 1 0\n", nullptr,
       "file {dir}/main.t.dat, record 4: subject 3 (identifier 3) has age 63 after age 66 in "
       "record 3; a subject's records must be in ascending age"},
      {"a repeated age", "1 50 0 1 1 1 0\n2 51 0 1 1 1 0\n3 52.5 0 1 1 1 0\n3 52.5 1 1 1 1 0\n",
       nullptr,
       "file {dir}/main.t.dat, record 4: subject 3 (identifier 3) has age 52.5 after age 52.5 in "
       "record 3"},
      {"validation out of order", nullptr, "1 50 1 1 1\n2 51 1 1 1\n2 50.25 1 1 1\n",
       "file {dir}/validation.t.dat, record 3: subject 2 (identifier 2) has age 50.25 after age 51 "
       "in record 2; a subject's records must be in ascending age"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Params p;
    RunDir r(p.text());
    r.small_files();
    r.file("main", c.main ? c.main : kMain);
    r.file("validation", c.validation ? c.validation : kValidation);
    const std::string msg = r.read_error();
    EXPECT_NE(msg.find(r.in_dir(c.message)), std::string::npos) << msg;
  }
}

// A value that is no number names its field, with its number where a record has several of a
// kind, and the record and line it stands on.
TEST(StudyFiles, ABadValueNamesItsField) {
  const struct {
    bool residual;
    const char* main;
    const char* validation;
    const char* message;
  } cases[] = {
      {false, "1 50 0 1 1 1 1 1 0\n2 51 0 1 x 1 1 1 0\n", nullptr,
       "main.t.dat, record 2 (line 2): expected a real number for surrogate exposure 2, found 'x'"},
      {false, "1 50 0 1 1 1 1 1 0\n2 51 0 1 1 1 y 1 0\n", nullptr,
       "main.t.dat, record 2 (line 2): expected a real number for covariate 2, found 'y'"},
      {false, nullptr, "1 50 1 1 1 1 1 1\n1 51 1 1 z 1 1 1\n",
       "validation.t.dat, record 2 (line 2): expected a real number for reference value of "
       "exposure 2, found 'z'"},
      {false, nullptr, "1 50 1 1 1 1 1 1\n1 51 1 w 1 1 1 1\n",
       "validation.t.dat, record 2 (line 2): expected a real number for surrogate value of "
       "exposure 1, found 'w'"},
      {false, nullptr, "1 50 1 1 1 1 1 1\n1 51 1 1 1 1 1 v\n",
       "validation.t.dat, record 2 (line 2): expected a real number for covariate 2, found 'v'"},
      {true, "1 50 0 4 6 9 1 0\n2 51 0 2 r 9 1 0\n", nullptr,
       "main.t.dat, record 2 (line 2): expected a real number for residual-method exposure 1, "
       "found 'r'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    Params p;
    p.nmain = p.mainobs = p.nage_main = 2;
    p.nex = 2;
    p.ncovm = 2;
    if (c.residual) p.isres = 1, p.nex = 1, p.ncovm = 0, p.ncove = 1;
    RunDir r(p.text());
    r.file("exunit", "1\n1\n");  // lines past those a file needs are not read
    r.file("expnames", "a\nb\n");
    r.file("covnames", "c\nd\n");
    for (const char* stem : {"xinitial", "xupbound", "xlowbound"}) r.file(stem, "0\n0\n0\n0\n");
    r.file("main", c.main ? c.main : "1 50 0 1 1 1 1 1 0\n2 51 0 1 1 1 1 1 0\n");
    r.file("validation", c.validation ? c.validation : "1 50 1 1 1 1 1 1\n");
    const std::string msg = r.read_error();
    EXPECT_NE(msg.find(c.message), std::string::npos) << msg;
  }
}

TEST(StudyFiles, UnitOfZeroStopsWithTheFileAndRecord) {
  Params p;
  p.nex = 2;
  p.ncovm = 0;
  RunDir r(p.text());
  r.small_files("1\n0\n");
  r.setup();
  const std::string msg =
      test::run_error_of([&] { read_small_files(r.v, abmon::profile().input); });
  EXPECT_NE(msg.find("exunit.t.dat, record 2"), std::string::npos) << msg;
  EXPECT_NE(msg.find("unit of exposure 2 is 0"), std::string::npos) << msg;
}

// An event indicator is 0 or 1: the likelihood counts a case only at 1 while the case count sums
// the indicators, so any other value would be counted two ways.
TEST(StudyFiles, EventIndicatorOtherThanZeroOrOneStops) {
  const struct {
    const char* bad;
    const char* shown;
  } cases[] = {{"2", "2"}, {"-1000000", "-1e+06"}, {"0.5", "0.5"}};
  for (const auto& [bad, shown] : cases) {
    SCOPED_TRACE(bad);
    Params p;
    RunDir r(p.text());
    r.small_files();
    r.file("main", std::string("1 50 0 1 1 1 0\n2 51 0 1 1 1 0\n3 52 ") + bad +
                       " 1 1 1 0\n3 53 1 1 1 1 0\n");
    r.setup();
    const std::string msg = test::run_error_of([&] {
      read_small_files(r.v, abmon::profile().input);
      read_main_study(r.v, r.buffers, abmon::profile().input);
    });
    EXPECT_NE(msg.find("main.t.dat, record 3"), std::string::npos) << msg;
    EXPECT_NE(msg.find(std::string("the event indicator is ") + shown + "; it must be 0 or 1"),
              std::string::npos)
        << msg;
  }
}

TEST(StudyFiles, LowerBoundAboveUpperBoundNamesBothFilesAndTheCoefficient) {
  Params p;
  RunDir r(p.text());
  r.small_files();
  r.file("xlowbound", "-5\n6\n");
  r.setup();
  const std::string msg =
      test::run_error_of([&] { read_small_files(r.v, abmon::profile().input); });
  EXPECT_NE(msg.find("coefficient 2: its lower bound 6 in "), std::string::npos) << msg;
  EXPECT_NE(msg.find("xlowbound.t.dat is above its upper bound 5 in "), std::string::npos) << msg;
  EXPECT_NE(msg.find("xupbound.t.dat"), std::string::npos) << msg;
}

// A failure-time capacity beyond the subjects costs nothing: no run has more distinct failure
// times than subjects. A data model beyond the machine's memory stops before anything is created,
// saying what it would need.
TEST(RunParameters, CapacitiesAndMemoryOfTheDataModel) {
  Params p;
  p.nageobs = 1000000;
  RunDir r(p.text());
  r.setup();
  EXPECT_EQ(r.v.tf.size(), p.nmain);
  EXPECT_EQ(r.v.xxcom.extent(1), p.nmain);

  Params huge;
  huge.nmain = huge.mainobs = 2000000000;
  RunDir big(huge.text());
  const std::string msg = test::run_error_of([&] { big.setup(); });
  EXPECT_NE(msg.find("the data model that the run parameters describe (nmain = 2000000000"),
            std::string::npos)
      << msg;
  EXPECT_NE(msg.find(" MB this process can ever have: the least of the machine's physical memory"),
            std::string::npos)
      << msg;
  EXPECT_EQ(big.v.sub_id_main.size(), 0);
}

TEST(StudyFiles, NamesAreCutToTenCharacters) {
  Params p;
  RunDir r(p.text());
  r.small_files();
  r.file("expnames", "alcohol_per_day\n");
  r.file("covnames", "'a b, c'\n");
  r.setup();
  read_small_files(r.v, abmon::profile().input);
  EXPECT_EQ(r.v.expname(1), "alcohol_pe");
  EXPECT_EQ(r.v.covname(1), "a b, c    ");
}

// Two names that only the cut to 10 characters makes one would show two coefficients under one
// name in the report and the table: a warning names both as written and as cut. Names that are
// equal as written, that stay apart when cut, or that are not cut give none.
TEST(StudyFiles, NamesMadeEqualByTheCutGetAWarning) {
  const struct {
    const char* exposure;
    const char* covariate;
    bool warned;
  } cases[] = {
      {"radon_exposure_wlm", "radon_exposure_wlm_lagged", true},
      {"radon_expo", "'radon_exposure'", true},
      {"radon_exposure_wlm", "radon_exposure_wlm", false},
      {"abcdefghij", "abcdefghik", false},
      {"abcdefghij", "abcdefghij", false},
      {"alcohol_per_day", "alcohol", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.exposure) + " and " + c.covariate);
    Params p;
    RunDir r(p.text());
    r.small_files();
    r.file("expnames", std::string(c.exposure) + "\n");
    r.file("covnames", std::string(c.covariate) + "\n");
    r.setup();
    const auto lines = test::warnings_of([&] { read_small_files(r.v, abmon::profile().input); });
    EXPECT_EQ(lines.size(), c.warned ? 1u : 0u);
    EXPECT_EQ(r.v.expname(1), (std::string(c.exposure) + "          ").substr(0, 10));
  }

  Params p;
  RunDir r(p.text());
  r.small_files();
  r.file("expnames", "radon_exposure_wlm\n");
  r.file("covnames", "radon_exposure_wlm_lagged\n");
  r.setup();
  const std::string warning =
      "warning: the names 'radon_exposure_wlm' (exposure 1, file " + r.dir.file("expnames.t.dat") +
      ") and 'radon_exposure_wlm_lagged' (covariate 1, file " + r.dir.file("covnames.t.dat") +
      ") are both 'radon_expo' when cut to the 10 characters a name keeps: the report and the "
      "table cannot tell them apart";
  EXPECT_EQ(test::warnings_of([&] { read_small_files(r.v, abmon::profile().input); }),
            std::vector<std::string>{warning});
  EXPECT_EQ(r.v.expname(1), "radon_expo");
  EXPECT_EQ(r.v.covname(1), "radon_expo");
}

// Records after the mainobs-th (valobs-th) are not read, and a warning names the file and says so.
// What follows the last record read on its own line, blank lines and separators are no records.
TEST(StudyFiles, RecordsAfterTheDeclaredCountAreNotReadAndSaidSo) {
  const std::string main = "1 50 0 1 1 1 0\n2 51 0 1 1 1 0\n3 52 0 1 1 1 0\n3 53 1 1 1 1 0";
  const std::string validation = "1 50 1 1 1\n2 50 1 1 1\n2 51 1 1 1";
  const struct {
    const char* name;
    std::string main, validation;
    std::vector<std::string> warned;  // the files warned of
  } cases[] = {
      {"exactly the records", main + "\n", validation + "\n", {}},
      {"no line end after the last record", main, validation, {}},
      {"text after the last record on its line, blank lines, separators",
       main + " 9 9 9\n\n  \n , ,\n\t\n",
       validation + " 7\n\n\n",
       {}},
      {"a record more in the main study", main + "\n4 54 0 1 1 1 0\n", validation + "\n", {"main"}},
      {"a value on a late line of the validation study",
       main + "\n",
       validation + "\n\n\n  x\n",
       {"validation"}},
      {"a record more in both",
       main + "\n\n4\n",
       validation + "\n3 52 1 1 1\n",
       {"main", "validation"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Params p;
    RunDir r(p.text());
    r.small_files();
    r.file("main", c.main);
    r.file("validation", c.validation);
    r.setup();
    const auto lines = test::warnings_of([&] {
      read_small_files(r.v, abmon::profile().input);
      read_main_study(r.v, r.buffers, abmon::profile().input);
      read_validation_study(r.v, r.buffers, abmon::profile().input);
    });
    std::vector<std::string> expected;
    for (const auto& stem : c.warned) {
      const bool is_main = stem == "main";
      const std::string n = is_main ? "4" : "3";
      expected.push_back("warning: file " + r.dir.file(stem + ".t.dat") + " holds more than the " +
                         (is_main ? "mainobs" : "valobs") + " = " + n +
                         " records of the run parameters: the records after record " + n +
                         " are not read");
    }
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(r.v.t_main(3), 53.0);
    EXPECT_EQ(r.v.t_val(2), 51.0);
  }
}

// A subject is one block of records: an identifier that comes back after other subjects' records
// stops the run at the first record where one does, in file order, naming the identifier and its
// first block, and before the counts of subjects are checked. Identifiers that never come back may
// stand in any order.
TEST(StudyFiles, AnIdentifierThatComesBackStopsTheRun) {
  const struct {
    const char* name;
    int nmain;
    const char* main;
    const char* validation;
    const char* message;  // nullptr: read without error
  } cases[] = {
      {"one record back after the next subject", 3,
       "1 50 0 1 1 1 0\n1 51 0 1 1 1 0\n2 51 0 1 1 1 0\n1 53 1 1 1 1 0\n", nullptr,
       "file {dir}/main.t.dat, record 4: identifier 1 comes back after other subjects' records "
       "(its records 1 to 2 came before them); a subject's records must be consecutive"},
      // Identifier 1 comes back first in the order of identifiers, identifier 2 in the file's.
      {"the first return in the file", 2,
       "2 50 0 1 1 1 0\n1 51 0 1 1 1 0\n2 52 0 1 1 1 0\n1 53 1 1 1 1 0\n", nullptr,
       "file {dir}/main.t.dat, record 3: identifier 2 comes back after other subjects' records "
       "(its record 1 came before them)"},
      // Sorted by age: the count of subjects, 2 here, would be passed first.
      {"a file sorted by age", 2,
       "7 50 0 1 1 1 0\n5 50 0 1 1 1 0\n7 51 0 1 1 1 0\n5 51 1 1 1 1 0\n", nullptr,
       "file {dir}/main.t.dat, record 3: identifier 7 comes back after other subjects' records "
       "(its record 1 came before them)"},
      {"the validation study", 3, nullptr, "5 50 1 1 1\n6 50 1 1 1\n5 51 1 1 1\n",
       "file {dir}/validation.t.dat, record 3: identifier 5 comes back after other subjects' "
       "records (its record 1 came before them)"},
      {"descending identifiers", 3,
       "9 50 0 1 1 1 0\n4 51 0 1 1 1 0\n4 52 0 1 1 1 0\n2 53 1 1 1 1 0\n",
       "3 50 1 1 1\n1 50 1 1 1\n1 51 1 1 1\n", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunDir r(Params{.nmain = c.nmain}.text());
    r.small_files();
    r.file("main", c.main ? c.main : kMain);
    r.file("validation", c.validation ? c.validation : kValidation);
    const std::string msg = r.read_error();
    if (!c.message) {
      EXPECT_EQ(msg, "");
      EXPECT_EQ(r.v.sub_id_main(2), 4);
      EXPECT_EQ(r.v.j_main(2), 2);
      continue;
    }
    EXPECT_NE(msg.find(r.in_dir(c.message)), std::string::npos) << msg;
  }
}

// The last record gives a subject's event: an event before it is not counted, which one warning
// says, with the first such record and how many more there are.
TEST(StudyFiles, AnEventBeforeTheLastRecordIsSaid) {
  const struct {
    const char* name;
    int nmain;
    const char* main;
    const char* warning;  // nullptr: none
  } cases[] = {
      {"events on last records", 3,
       "1 50 1 1 1 1 0\n2 51 0 1 1 1 0\n3 52 0 1 1 1 0\n3 53 1 1 1 1 0\n", nullptr},
      {"one", 3, "1 50 0 1 1 1 0\n2 51 0 1 1 1 0\n3 52 1 1 1 1 0\n3 53 0 1 1 1 0\n",
       "warning: file {dir}/main.t.dat, record 3: subject 3 (identifier 3) has an event on a "
       "record before its last; a subject's event is that of its last record"},
      {"two", 2, "1 50 0 1 1 1 0\n2 51 1 1 1 1 0\n2 52 1 1 1 1 0\n2 53 1 1 1 1 0\n",
       "warning: file {dir}/main.t.dat, record 2: subject 2 (identifier 2) has an event on a "
       "record before its last (as has 1 more record of the file);"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunDir r(Params{.nmain = c.nmain}.text());
    r.small_files();
    r.file("main", c.main);
    r.file("validation", kValidation);
    const auto lines = test::warnings_of([&] { EXPECT_EQ(r.read_error(), ""); });
    if (!c.warning) {
      EXPECT_TRUE(lines.empty());
      continue;
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind(r.in_dir(c.warning), 0), 0u) << lines[0];
  }
}

// The missing codes are compared after the division by the unit: under a unit other than 1 a
// value equal to the code as the file holds it is a value, which one warning per file says, with
// the value it is analysed as and the code under that unit. The main study's code is looked at
// where the program has one (zek_new's -100).
TEST(StudyFiles, ACodeWrittenForAnotherUnitIsSaid) {
  const struct {
    const char* name;
    const program_profile* profile;
    const char* unit;
    const char* main;
    const char* validation;
    std::vector<std::string> warnings;  // their beginnings, {dir} the directory
  } cases[] = {
      {"unit 1", &abmon::profile(), "1\n", nullptr, "1 50 -1 1 1\n2 50 1 -1 1\n2 51 1 1 1\n", {}},
      {"unit 10, codes as written for 1", &abmon::profile(), "10\n", nullptr,
       "1 50 1 1 1\n2 50 1 -1 1\n2 51 -1 1 1\n",
       {"warning: file {dir}/validation.t.dat, record 2: the surrogate value of exposure 1 is -1, "
        "the missing code as written for a unit of 1, but the unit of exposure 1 in "
        "{dir}/exunit.t.dat is 10: the code is compared after the division by the unit, so this "
        "value is analysed as -0.1, not as missing (as is 1 more record of the file); under that "
        "unit a missing value is written -10, the code times the unit"}},
      {"unit 10, codes under it", &abmon::profile(), "10\n", nullptr,
       "1 50 -10 1 1\n2 50 1 -10 1\n2 51 1 1 -1\n", {}},
      {"zek_new's main study", &new_::profile(), "0.5\n",
       "1 50 0 -100 1\n2 51 0 1 1\n3 52 0 1 1\n3 53 1 -100 1\n",
       "1 50 -1 1 1\n2 50 1 1 1\n2 51 1 1 1\n",
       {"warning: file {dir}/main.t.dat, record 1: exposure 1 is -100, the missing code as written "
        "for a unit of 1, but the unit of exposure 1 in {dir}/exunit.t.dat is 0.5: the code is "
        "compared after the division by the unit, so this value is analysed as -200, not as "
        "missing (as is 1 more record of the file); under that unit a missing value is written "
        "-50,",
        "warning: file {dir}/validation.t.dat, record 1: the reference value of exposure 1 is -1,"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool abmon_layout = c.profile == &abmon::profile();
    Params p;
    std::string params = p.text();
    if (!abmon_layout) {
      // Fourteen lines: no month, month1.
      const auto lines = test::lines_of(params);
      params.clear();
      for (std::size_t l = 0; l < lines.size(); ++l)
        if (l != 11 && l != 12) params += lines[l] + "\n";
    }
    RunDir r(params);
    r.small_files(c.unit);
    const std::string flags = abmon_layout ? " 1 0" : "";
    r.file("main", c.main ? c.main
                          : "1 50 0 1 1" + flags + "\n2 51 0 1 1" + flags + "\n3 52 0 1 1" +
                                flags + "\n3 53 1 1 1" + flags + "\n");
    r.file("validation", c.validation);
    r.set_up(*c.profile);
    const auto lines = test::warnings_of([&] {
      read_small_files(r.v, c.profile->input);
      read_main_study(r.v, r.buffers, c.profile->input);
      read_validation_study(r.v, r.buffers, c.profile->input);
    });
    ASSERT_EQ(lines.size(), c.warnings.size());
    for (std::size_t q = 0; q < lines.size(); ++q)
      EXPECT_EQ(lines[q].rfind(r.in_dir(c.warnings[q]), 0), 0u) << lines[q];
  }
}

}  // namespace
}  // namespace zek
