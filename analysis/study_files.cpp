/*
 * Loads the numeric and text inputs of a run into the arrays of the data model, which must already
 * have their extents. The unit values have to be read first, because both study readers divide by
 * them. Each study reader works in two stages: it fills flat arrays with one row per record in the
 * study_buffers, then group_records finds the subject boundaries and a callback copies each row to
 * its (subject, record) place. Bad input ends in fail or the reader's error, so a normal return
 * means that the subject counts matched the run parameters.
 */
#include "analysis/study_files.hpp"

#include <string>

#include "analysis/reader.hpp"
#include "analysis/writer.hpp"

namespace zek {

namespace {

[[noreturn]] void record_error(const std::string& path, std::int64_t record,
                               const std::string& why) {
  fail("file " + path + ", record " + std::to_string(record) + ": " + why);
}

// Builds the label a message uses for one value, such as "unit of exposure 2".
std::string indexed(const char* what, std::int64_t i) {
  return std::string(what) + " " + std::to_string(i);
}

// Reads `count` values of one kind, one read each, from a small file.
template <class Store>
void read_values(const variable& v, const char* stem, std::int64_t count, const char* what,
                 Store&& store) {
  // The file is opened before the loop, so a count of 0 still opens it but reads nothing from it.
  FreeFormatReader in(run_file_name(v.pathname, v.procid, stem, ".dat"));
  for (std::int64_t i = 1; i <= count; ++i) {
    in.begin_read();
    store(in, i, indexed(what, i));
  }
}

// Groups records 1..nrec into subjects by adjacent equal identifiers; place(i, k, j) stores record
// i as record j of subject k. Returns the number of subjects.
template <class Place>
std::int64_t group_records(const Array<int, 1>& ids, std::int64_t nrec, std::int64_t max_subjects,
                           std::int64_t max_records, const std::string& path,
                           const char* subjects_param, const char* records_param, Place&& place) {
  // k is the current subject and j its record number. Identifiers 7, 7, 9, 7 give subjects 1, 1,
  // 2, 3 with records 1, 2, 1, 1: only neighbours are compared, so an identifier that returns
  // later starts another subject.
  std::int64_t k = 0, j = 0;
  for (std::int64_t i = 1; i <= nrec; ++i) {
    // The test for i == 1 comes first so that ids(0), which lies below the first index, is not
    // read.
    if (i == 1 || ids(i) != ids(i - 1)) {
      ++k;
      j = 0;
      // Both limits are checked before place runs, because the callbacks use k and j as indices
      // into arrays created with exactly these extents.
      if (k > max_subjects)
        record_error(path, i,
                     "subject " + std::to_string(k) + " (identifier " + std::to_string(ids(i)) +
                         ") is more than " + subjects_param + " = " + std::to_string(max_subjects) +
                         " subjects");
    }
    ++j;
    if (j > max_records)
      record_error(path, i,
                   "subject " + std::to_string(k) + " (identifier " + std::to_string(ids(i)) +
                       ") has more than " + records_param + " = " + std::to_string(max_records) +
                       " records");
    place(i, k, j);
  }
  // Too many subjects already failed inside the loop, so only too few can remain here. The count
  // returned therefore equals max_subjects, and callers may loop over all subjects knowing that
  // each has at least one record.
  if (k < max_subjects)
    fail("file " + path + ": holds " + std::to_string(k) + " subjects in its " +
         std::to_string(nrec) + " records, but " + subjects_param + " = " +
         std::to_string(max_subjects));
  return k;
}

// A finite value can still overflow when its unit is tiny: 1e300 divided by 1e-10 exceeds the
// range of a double. The record number passed in lets the message point at the offending row.
double scaled(double value, double unit, const std::string& path, std::int64_t record) {
  const double s = value / unit;
  if (!std::isfinite(s)) record_error(path, record, "exposure value divided by its unit overflows");
  return s;
}

}  // namespace

// Extents come from the run parameters, so these must be read and their counts derived beforehand.
// Arrays for columns the layout lacks get extent 0.
void study_buffers::allocate(const variable& v, const input_layout& layout) {
  const std::int64_t mo = v.mainobs, vo = v.valobs;
  sub_id_maintmp.allocate(mo);
  age_maintmp.allocate(mo);
  bc_maintmp.allocate(mo);
  // With a residual block the row is twice as wide: for nex = 3, columns 1 to 3 hold the
  // surrogates and 4 to 6 the residual-method exposures. The width follows the layout alone, so
  // with isres = 0 the second half exists but is not filled.
  ffqcalc_maintmp.allocate(mo, (layout.residual_block ? 2 : 1) * std::int64_t{v.nex});
  covar_maintmp.allocate(mo, v.ncovvm);
  periodtmp.allocate(layout.record_flags ? mo : 0);
  missingtmp.allocate(layout.record_flags ? mo : 0);
  useind_tmp.allocate(layout.calibration_flag ? mo : 0);
  sub_id_valtmp.allocate(vo);
  age_valtmp.allocate(vo);
  dtcalc_valtmp.allocate(vo, v.nex);
  ffqcalc_valtmp.allocate(vo, v.nex);
  covar_valtmp.allocate(vo, v.ncov);
}

void study_buffers::release() {
  sub_id_maintmp.release();
  age_maintmp.release();
  bc_maintmp.release();
  ffqcalc_maintmp.release();
  covar_maintmp.release();
  periodtmp.release();
  missingtmp.release();
  useind_tmp.release();
  sub_id_valtmp.release();
  age_valtmp.release();
  dtcalc_valtmp.release();
  ffqcalc_valtmp.release();
  covar_valtmp.release();
}

void read_small_files(variable& v, const input_layout& layout) {
  // One coefficient for each exposure and each of the ncovm covariates; the starting values and
  // both bounds files hold this many values.
  const std::int64_t nd = std::int64_t{v.nex} + v.ncovm;
  read_values(v, "exunit", v.nex, "unit of exposure",
              [&](FreeFormatReader& in, std::int64_t i, const std::string& what) {
                v.exunit(i) = in.read_real(what);
                // A zero is refused here, at the value itself, so that scaled can divide without
                // testing its unit.
                if (v.exunit(i) == 0.0) in.error(what + " is 0; exposures are divided by it");
              });
  read_values(v, "expnames", v.nex, "name of exposure",
              [&](FreeFormatReader& in, std::int64_t i, const std::string& what) {
                v.expname(i) = in.read_name(what);
              });
  read_values(v, "covnames", v.ncovm, "name of covariate",
              [&](FreeFormatReader& in, std::int64_t i, const std::string& what) {
                v.covname(i) = in.read_name(what);
              });
  if (layout.starting_values)
    read_values(v, "xinitial", nd, "starting value of coefficient",
                [&](FreeFormatReader& in, std::int64_t i, const std::string& what) {
                  v.xguess(i) = in.read_real(what);
                });
  // Without bounds in the layout the two arrays have extent 0, so neither the reads nor the
  // comparison below may run.
  if (!layout.coefficient_bounds) return;
  read_values(v, "xupbound", nd, "upper bound of coefficient",
              [&](FreeFormatReader& in, std::int64_t i, const std::string& what) {
                v.xupbd(i) = in.read_real(what);
              });
  read_values(v, "xlowbound", nd, "lower bound of coefficient",
              [&](FreeFormatReader& in, std::int64_t i, const std::string& what) {
                v.xlowbd(i) = in.read_real(what);
              });
  // A box without a point: no fit could start.
  for (std::int64_t i = 1; i <= nd; ++i)
    if (v.xlowbd(i) > v.xupbd(i))
      fail("coefficient " + std::to_string(i) + ": its lower bound " + format_real(v.xlowbd(i)) +
           " in " + run_file_name(v.pathname, v.procid, "xlowbound", ".dat") +
           " is above its upper bound " + format_real(v.xupbd(i)) + " in " +
           run_file_name(v.pathname, v.procid, "xupbound", ".dat"));
}

void read_main_study(variable& v, study_buffers& b, const input_layout& layout) {
  FreeFormatReader in(run_file_name(v.pathname, v.procid, "main", ".dat"));
  const std::string& path = in.path();
  if (v.mainobs < 1)
    fail("file " + path + ": mainobs = " + std::to_string(v.mainobs) +
         " in the run parameters; the main study needs at least one record");
  // Both conditions are needed: the layout provides the columns and isres says whether the file
  // holds them. When this is false, the covariates follow the surrogates directly in each record,
  // so a wrong isres would shift every later field.
  const bool residual = layout.residual_block && v.isres != 0;
  const int nex = v.nex;

  for (std::int64_t i = 1; i <= v.mainobs; ++i) {
    in.begin_read();
    b.sub_id_maintmp(i) = in.read_int("the subject identifier");
    b.age_maintmp(i) = in.read_real("the age");
    b.bc_maintmp(i) = in.read_real("the event indicator");
    // The likelihood counts an event only where the indicator is 1, the case counts sum it: any
    // other value would make the two disagree.
    if (b.bc_maintmp(i) != 0.0 && b.bc_maintmp(i) != 1.0)
      in.error("the event indicator is " + format_real(b.bc_maintmp(i)) + "; it must be 0 or 1");
    for (int e = 1; e <= nex; ++e)
      b.ffqcalc_maintmp(i, e) = in.read_real({"surrogate exposure", e});
    if (residual)
      for (int e = 1; e <= nex; ++e)
        b.ffqcalc_maintmp(i, nex + e) = in.read_real({"residual-method exposure", e});
    for (int c = 1; c <= v.ncovvm; ++c)
      b.covar_maintmp(i, c) = in.read_real({"covariate", c});
    if (layout.record_flags) {
      b.periodtmp(i) = in.read_int("the period flag");
      b.missingtmp(i) = in.read_int("the missing flag");
    }
    if (layout.calibration_flag) b.useind_tmp(i) = in.read_int("the calibration flag");
  }

  // Scaling waits until all records are read and happens once, in the buffers, before grouping
  // copies the values into the model. Running it again would divide twice.
  for (int e = 1; e <= nex; ++e)
    for (std::int64_t i = 1; i <= v.mainobs; ++i)
      b.ffqcalc_maintmp(i, e) = scaled(b.ffqcalc_maintmp(i, e), v.exunit(e), path, i);
  if (residual) {
    // The residual-method exposures have no units file of their own; they take the units of the
    // surrogates.
    v.exunit2.copy_from(v.exunit);
    for (int e = 1; e <= nex; ++e)
      for (std::int64_t i = 1; i <= v.mainobs; ++i)
        b.ffqcalc_maintmp(i, nex + e) =
            scaled(b.ffqcalc_maintmp(i, nex + e), v.exunit2(e), path, i);
  }

  group_records(b.sub_id_maintmp, v.mainobs, v.nmain, v.nage_main, path, "nmain", "nage_main",
                [&](std::int64_t i, std::int64_t k, std::int64_t j) {
                  // Written again for each record of the subject, harmlessly, since a subject's
                  // records share one identifier.
                  v.sub_id_main(k) = b.sub_id_maintmp(i);
                  for (int e = 1; e <= nex; ++e) v.zs_depmain(k, j, e) = b.ffqcalc_maintmp(i, e);
                  if (residual)
                    for (int e = 1; e <= nex; ++e)
                      v.zs_depmain_res(k, j, e) = b.ffqcalc_maintmp(i, nex + e);
                  v.age_main(k, j) = b.age_maintmp(i);
                  v.bc_main(k, j) = b.bc_maintmp(i);
                  if (layout.record_flags) {
                    v.period(k, j) = b.periodtmp(i);
                    v.missing(k, j) = b.missingtmp(i);
                  }
                  if (layout.calibration_flag) v.useind(k, j) = b.useind_tmp(i);
                  for (int c = 1; c <= v.ncovvm; ++c) v.covar_main(k, j, c) = b.covar_maintmp(i, c);
                  // Overwritten with each record, so it ends as the subject's number of records,
                  // which the loop below uses as the index of the last one.
                  v.j_main(k) = static_cast<int>(j);
                });

  // The last record is the last in file order; ages are not sorted or compared. Ages 50, 52, 54
  // give t_main = 54, and the event indicator and flags come from that same third record.
  for (int k = 1; k <= v.nmain; ++k) {
    const int last = v.j_main(k);
    v.t_main(k) = v.age_main(k, last);
    v.del_main(k) = v.bc_main(k, last);
    if (layout.record_flags) {
      v.pd_main(k) = v.period(k, last);
      v.mis_main(k) = v.missing(k, last);
    }
  }
}

// Needs exunit from read_small_files. These records carry no event indicator or flags, and no
// layout choice alters them.
void read_validation_study(variable& v, study_buffers& b) {
  FreeFormatReader in(run_file_name(v.pathname, v.procid, "validation", ".dat"));
  const std::string& path = in.path();
  if (v.valobs < 1)
    fail("file " + path + ": valobs = " + std::to_string(v.valobs) +
         " in the run parameters; the validation study needs at least one record");
  const int nex = v.nex;

  for (std::int64_t i = 1; i <= v.valobs; ++i) {
    in.begin_read();
    b.sub_id_valtmp(i) = in.read_int("the subject identifier");
    b.age_valtmp(i) = in.read_real("the age");
    // The two values of an exposure stand side by side: with nex = 2 the order is reference 1,
    // surrogate 1, reference 2, surrogate 2.
    for (int e = 1; e <= nex; ++e) {
      b.dtcalc_valtmp(i, e) = in.read_real({"reference value of exposure", e});
      b.ffqcalc_valtmp(i, e) = in.read_real({"surrogate value of exposure", e});
    }
    for (int c = 1; c <= v.ncov; ++c)
      b.covar_valtmp(i, c) = in.read_real({"covariate", c});
  }

  for (int e = 1; e <= nex; ++e)
    for (std::int64_t i = 1; i <= v.valobs; ++i) {
      // Surrogate and reference are divided by the same unit, which keeps the pair on one scale.
      b.ffqcalc_valtmp(i, e) = scaled(b.ffqcalc_valtmp(i, e), v.exunit(e), path, i);
      b.dtcalc_valtmp(i, e) = scaled(b.dtcalc_valtmp(i, e), v.exunit(e), path, i);
    }

  group_records(b.sub_id_valtmp, v.valobs, v.nval, v.nage_val, path, "nval", "nage_val",
                [&](std::int64_t i, std::int64_t k, std::int64_t j) {
                  v.sub_id_val(k) = b.sub_id_valtmp(i);
                  for (int e = 1; e <= nex; ++e) {
                    v.dtcalc_val(k, j, e) = b.dtcalc_valtmp(i, e);
                    v.ffqcalc_val(k, j, e) = b.ffqcalc_valtmp(i, e);
                  }
                  v.age_val(k, j) = b.age_valtmp(i);
                  for (int c = 1; c <= v.ncov; ++c) v.covar_val(k, j, c) = b.covar_valtmp(i, c);
                  v.j_val(k) = static_cast<int>(j);
                });

  // Relies on group_records having filled every subject up to nval, so j_val(k) is at least 1.
  for (int k = 1; k <= v.nval; ++k) v.t_val(k) = v.age_val(k, v.j_val(k));
}

}  // namespace zek
