#pragma once
// The data model of a run: the run parameters and the counts derived from them, the main-study and
// validation-study data, tie groups and failure times, risk-set groups with their calibration
// results, the input of the Cox routines and the estimates. One instance per run, passed
// explicitly to every routine that reads or writes it.
//
// Arrays are indexed from 1 (subject, record, exposure, covariate, group, ...). The arrays of the
// main study's records are record arrays: each subject's records side by side, with room for the
// records the subject has (record_array.hpp). The validation study's covariates run from column 0,
// which is never set.
#include <cstdint>
#include <functional>
#include <string>

#include "data_model/array.hpp"
#include "data_model/input_layout.hpp"
#include "data_model/memory.hpp"
#include "data_model/record_array.hpp"

namespace zek {

struct variable {
  // Run identity (command line).
  std::string pathname;  // data directory, at most 255 characters
  std::string procid;    // run identifier, its first 20 characters
  int outfile1 = 0;      // channel number of the text report
  // Threads the run's evaluations may use (ZEK_THREADS, read once at set-up); 1 runs everything
  // on one thread. No result depends on it.
  int nthreads = 1;

  // Run parameters, in the order of the run-parameter file.
  int nmain = 0, nval = 0, nageobs = 0, nage_val = 0, nage_main = 0, nex = 0, isres = 0, istype = 0,
      mainobs = 0, valobs = 0, groupnum = 0, month = 0, month1 = 0, ncovm = 0, ncove = 0,
      ncovem = 0;
  // Derived counts: covariates of the error model, and of a main-study record. (zek_timevarying
  // reads ncov, one count for both models.)
  int ncov = 0, ncovvm = 0;
  // zek_timevarying: the switch of the covariance between the true exposure at one record and the
  // surrogates at the subject's other records (a run parameter), and the within-person
  // correlation and its damping exponent (the covariance-structure file).
  int ismodel = 0;
  double icc = 0.0, tau = 0.0;
  // zek_timevarying: the factor of that covariance (1.0 when ismodel is 2, else 0.0), and 1 once
  // the variance step has taken the covariance of the moments.
  double slp = 0.0;
  int idbgstop = 0;

  // Counts set during the run.
  int ndist = 0, nfa = 0, ngrp = 0, nmain_new = 0, nmain_newcp = 0, mainobscp = 0;

  // Outcome of the two Cox fits for the report: -1 until the fit has run, then its ifail (0 =
  // success); and whether the standard errors of each fit hold values the run computed.
  int ifail_naiv = -1, ifail_zek = -1;
  bool serror_naiv_set = false, serror_zek_set = false;
  // A fit that ran and handed back no estimate at all (zek_cum_imsl's minimiser after an error):
  // its rows are then not available, as those of a fit that has not run.
  bool betaes_naiv_absent = false, betaes_zek_absent = false;

  // Units, names, starting values and bounds.
  Array<double, 1> exunit{"exunit"}, exunit2{"exunit2"};
  Array<std::string, 1> expname{"expname"}, covname{"covname"};
  Array<double, 1> xguess{"xguess"}, xupbd{"xupbd"}, xlowbd{"xlowbd"};

  // Main-study subjects.
  Array<int, 1> sub_id_main{"sub_id_main"}, j_main{"j_main"};
  Array<double, 1> t_main{"t_main"}, del_main{"del_main"};
  Array<int, 1> pd_main{"pd_main"}, mis_main{"mis_main"};

  // Main-study records (subject, record[, exposure or covariate 1..ncovvm]), created when the
  // main study is read (the ones read) or when first written (the others).
  RecordArray<double, 2> age_main{"age_main"}, bc_main{"bc_main"};
  RecordArray<int, 2> period{"period"}, missing{"missing"};
  // zek_cum_imsl: the calibration flag of each record (1 or more: calibrated; else observed).
  RecordArray<int, 2> useind{"useind"};
  RecordArray<double, 3> zs_depmain{"zs_depmain"}, zs_depmain_po{"zs_depmain_po"},
      zs_depmain_res{"zs_depmain_res"}, covar_main{"covar_main"}, zshat_depmain{"zshat_depmain"},
      zshat_depmain_po{"zshat_depmain_po"}, zshat_depmainnew{"zshat_depmainnew"};

  // Copies kept before the analysis filter (the record arrays hold the storage the filter left).
  Array<int, 1> idmain_new{"idmain_new"}, jmain_new{"jmain_new"};
  RecordArray<double, 2> agemain_new{"agemain_new"}, bcmain_new{"bcmain_new"};
  RecordArray<double, 3> zsdepmain_new{"zsdepmain_new"}, covmain_new{"covmain_new"};

  // Validation study.
  Array<int, 1> sub_id_val{"sub_id_val"}, j_val{"j_val"};
  Array<double, 1> t_val{"t_val"};
  Array<double, 2> age_val{"age_val"};
  Array<double, 3> dtcalc_val{"dtcalc_val"}, ffqcalc_val{"ffqcalc_val"}, covar_val{"covar_val"},
      zt_depval{"zt_depval"}, zs_depval{"zs_depval"};

  // Tie groups and failure times. fsub(m, 1..2): the first and last subject of the tie group of
  // failure time m; ageobs(t): the exit time of tie group t; fnum: zeros. No step reads these three.
  Array<int, 1> ilow{"ilow"}, iup{"iup"};
  Array<double, 1> evcnt{"evcnt"}, tf{"tf"};
  Array<int, 2> fsub{"fsub"};
  Array<double, 1> ageobs{"ageobs"};
  Array<int, 1> fnum{"fnum"};

  // Risk-set groups and calibration results. ry_main(j): the first main-study subject still under
  // observation at failure time j; ry_val(j) the same over the validation subjects, which no step
  // reads.
  Array<int, 1> ry_main{"ry_main"}, ry_val{"ry_val"};
  Array<double, 1> age_low{"age_low"}, age_up{"age_up"};
  Array<int, 1> count4{"count4"};
  Array<int, 2> id_val{"id_val"};
  Array<double, 3> xxcom{"xxcom"}, yycom{"yycom"}, acom{"acom"};
  Array<double, 2> rsquare{"rsquare"};
  // rsquare_set(g, e) = 1 when rsquare(g, e) holds a value; 0 when the fit quality does not exist
  // (responses that do not vary), which the report shows as not available.
  Array<int, 2> rsquare_set{"rsquare_set"};
  // acom_set(g) = 1 when acom(g, ., .) holds the group's error-model fit, which the report shows;
  // 0 where the fit does not exist (zek_timevarying: a singular fit, which feeds only the report).
  Array<int, 1> acom_set{"acom_set"};
  // zek_timevarying: the first exposure's gathered observations, surrogate xcom(o, g) and
  // reference ycom(o, g); cntcom a copy of count4 taken when the gathering ends; and the five
  // moments of each group's observations (divisor count4), the calibration's parameters.
  Array<double, 2> xcom{"xcom"}, ycom{"ycom"};
  Array<int, 1> cntcom{"cntcom"};
  Array<double, 1> meanx{"meanx"}, meany{"meany"}, varx{"varx"}, vary{"vary"}, covxy{"covxy"};

  // Cox input: loaded by load_cox_input, it reads the arrays it was loaded from.
  RecordArray<double, 3> zs_common{"zs_common"}, covar_common{"covar_common"};

  // Estimates (exposure coefficients first).
  Array<double, 1> betaes_naiv{"betaes_naiv"}, serror_naiv{"serror_naiv"}, betaes_zek{"betaes_zek"},
      serror_zek{"serror_zek"};

  int nd() const { return nex + ncovm; }  // number of Cox coefficients
  // The name of Cox coefficient i, as the report gives it: the exposure's name for i <= nex, then
  // the Cox covariates' names.
  const std::string& coefficient_name(int i) const {
    return i <= nex ? expname(i) : covname(i - nex);
  }
};

// The set-up of the data model of a run, in its three steps: the run parameters read from
// "runparams" in the layout's order; the counts derived by the layout's rule (parameters that
// cannot describe a run stop the run there, before any array exists); every array the layout's
// program has sized at its final extents (the others stay empty), every element zero and every
// name blank, except the main study's record arrays, which reading the main study creates with the
// room each subject's records take. Returns the run-parameter file's name. A data model larger
// than this process could ever have (require_memory) stops the run before anything is created,
// with what it would need.
std::string read_run_parameters(variable& v, const input_layout& layout);
void size_data_model(variable& v, const input_layout& layout);
// The bytes the data model of the layout's program takes at the counts v holds once its main study
// is read (the arrays of the set-up and the mainobs records read), before any is created. The
// record arrays created later are checked when they are created.
std::int64_t data_model_bytes(variable& v, const input_layout& layout);
// The check of size_data_model, with the memory limits from `ask` (asked only when the data model
// is large enough to be worth checking).
void require_data_model_memory(variable& v, const input_layout& layout,
                               const std::function<memory_limits()>& ask);
void allocvar(variable& v, const input_layout& layout);
// Every main-study record array the layout's program has, created over `records` with every element
// zero (the others released): the data model of a main study filled by hand instead of read.
void size_main_records(variable& v, const input_layout& layout, record_layout_ptr records);
// Releases every array.
void deallocvar(variable& v);

}  // namespace zek
