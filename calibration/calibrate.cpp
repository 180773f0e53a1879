#include "calibration/calibrate.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "data_model/exposure_summaries.hpp"
#include "data_model/threads.hpp"

namespace zek {

namespace {

// Records a thread should have before another one is started.
constexpr std::int64_t kRecordsPerThread = 16384;

std::int64_t records_of(const record_source& records) {
  std::int64_t n = 0;
  for (int i = 1; i <= records.nsubjects; ++i) n += (*records.nrec)(i);
  return n;
}

}  // namespace

record_source main_study_records(const variable& v, const RecordArray<int, 2>* calibration_flag) {
  record_source r;
  r.nsubjects = v.nmain;
  r.nrec = &v.j_main;
  r.age = &v.age_main;
  r.surrogate = &v.zs_depmain;
  r.covar = &v.covar_main;
  r.calibration_flag = calibration_flag;
  return r;
}

void calibrate_records(const variable& v, const group_lookup& groups, const Array<double, 3>& a,
                       const record_source& records, RecordArray<double, 3>& po) {
  const int nex = v.nex, ncov = v.ncov, nl = nex + ncov + 1;
  if (a.extent(0) < v.ngrp || a.extent(1) < nl || a.extent(2) < nex)
    fail("Dimension does not match: calibration coefficients of " + std::to_string(a.extent(0)) +
         " groups by " + std::to_string(a.extent(1)) + " by " + std::to_string(a.extent(2)) +
         " for " + std::to_string(v.ngrp) + " groups by " + std::to_string(nl) + " by " +
         std::to_string(nex));
  po.allocate(records.age->layout(), Dim(1, nex));
  const auto& nrec = *records.nrec;
  const auto& age = *records.age;
  const auto& sur = *records.surrogate;
  const auto& cov = *records.covar;
  // The coefficients of each group as one column, so that a record's products read one column.
  Array<double, 2> coef("coef");
  coef.allocate(std::int64_t{nl} * nex, v.ngrp);
  for (int k = 1; k <= v.ngrp; ++k)
    for (int e = 1; e <= nex; ++e)
      for (int l = 1; l <= nl; ++l) coef((e - 1) * nl + l, k) = a(k, l, e);
  // Every record is calibrated on its own, so the order of the visits changes no value; subject by
  // subject, record by record walks the record arrays in storage order. Ranges of subjects go to
  // the run's threads: a value that stops the run stops it with the first record a walk of all
  // subjects in order meets, which is in the lowest range that stops.
  parallel_for(
      threads_for(v.nthreads, records_of(records), kRecordsPerThread), 1, records.nsubjects,
      [&](int i_first, int i_last) {
        std::vector<double> w(static_cast<std::size_t>(nl));
        for (int i = i_first; i <= i_last; ++i)
          for (int j = 1; j <= nrec(i); ++j) {
            if (records.missing != nullptr && (*records.missing)(i, j) != 0) continue;
            if (records.calibration_flag != nullptr && (*records.calibration_flag)(i, j) < 1) {
              for (int e = 1; e <= nex; ++e) po(i, j, e) = sur(i, j, e);
              continue;
            }
            const int k = groups.group_of(age(i, j));
            if (k == 0) continue;  // no window holds its failure time: left at 0.0
            w[0] = 1.0;
            for (int m = 1; m <= nex; ++m) w[static_cast<std::size_t>(m)] = sur(i, j, m);
            for (int c = 1; c <= ncov; ++c) w[static_cast<std::size_t>(nex + c)] = cov(i, j, c);
            for (int e = 1; e <= nex; ++e) {
              const int base = (e - 1) * nl;
              po(i, j, e) = calibrated_value(
                  nl, [&](int l) { return coef(base + l, k); },
                  [&](int l) { return w[static_cast<std::size_t>(l - 1)]; });
            }
          }
      });
}

void calibrated_cumulative_exposures(const variable& v, const group_lookup& groups,
                                     const Array<double, 3>& a, const record_source& records,
                                     RecordArray<double, 3>& po, RecordArray<double, 3>& out) {
  calibrate_records(v, groups, a, records, po);
  out.allocate_like(po);
  cumulative_summary(v, po, out);
}

}  // namespace zek
