// The incremental recalibration against the full one (abmon_calibrated_exposures) on generated
// cohorts: after the full calibration and after every step of random paths through the
// coefficients, every calibrated value, window average and compacted exposure bit for bit.
#include "programs/zek_abmon/recalibration.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "calibration/calibrate.hpp"
#include "calibration/group_lookup.hpp"
#include "tests/programs/zek_abmon/generated_run.hpp"

namespace zek::abmon {
namespace {

using test::same_bits;

// Records whose window holds a record of another risk-set group than their own.
int windows_across_groups(const variable& v, const group_lookup& groups) {
  int across = 0;
  for (int i = 1; i <= v.nmain; ++i)
    for (int j = v.month1; j <= v.jmain_new(i); ++j) {
      const int own = groups.group_of(v.agemain_new(i, j));
      for (int m = std::max(1, j - v.month + 1); m <= j - v.month1 + 1; ++m)
        if (groups.group_of(v.agemain_new(i, m)) != own) {
          ++across;
          break;
        }
    }
  return across;
}

TEST(IncrementalRecalibration, MatchesTheFullCalibrationAlongRandomCoefficientPaths) {
  std::mt19937_64 rng(4711);
  auto uniform = [&] { return static_cast<double>(rng() >> 11) * 0x1.0p-53; };
  int d = 0;
  for (const auto& design : test::recalibration_designs()) {
    SCOPED_TRACE(design.name);
    // Every other design hands the averages over a subject at a time.
    const int batch = d++ % 2 == 0 ? incremental_recalibration::kDefaultBatch : 1;
    test::generated_run g(design.knobs);
    variable& v = *g.v;
    ASSERT_GE(v.ngrp, 4);
    const int nl = v.nex + v.ncov + 1;
    const group_lookup groups(v);
    if (v.month > 1) {
      EXPECT_GT(windows_across_groups(v, groups), 50);
    }

    Array<double, 3> a("a");
    RecordArray<double, 3> po("po"), ave("ave"), out("out"), kept("kept");
    a.allocate(v.ngrp, nl, v.nex);
    for (int e = 1; e <= v.nex; ++e)
      for (int l = 1; l <= nl; ++l)
        for (int k = 1; k <= v.ngrp; ++k) a(k, l, e) = v.acom(k, l, e);

    const int nmain_new = v.nmain_new;
    std::vector<int> j_main;
    for (int n = 1; n <= v.nmain; ++n) j_main.push_back(v.j_main(n));
    v.nmain_new = -1;
    incremental_recalibration rc(v, groups, batch);
    rc.calibrate_all(v, a, kept);
    for (int f = 1; f <= rc.records(); ++f) rc.tag(f, f, -f);  // each record tagged with itself
    // The same on four threads, every group walked in parts of a few subjects: the same
    // calibration, and the same averages handed over in the same order.
    v.nthreads = 4;
    incremental_recalibration rc4(v, groups, batch, 8);
    v.nthreads = 1;
    RecordArray<double, 3> kept4("kept4");
    rc4.calibrate_all(v, a, kept4);
    for (int f = 1; f <= rc4.records(); ++f) rc4.tag(f, f, -f);
    ASSERT_EQ(kept4.size(), kept.size());
    for (std::int64_t x = 0; x < kept.size(); ++x)
      ASSERT_TRUE(same_bits(kept4.data()[x], kept.data()[x])) << x;
    for (int f = 1; f <= rc.records(); ++f)
      for (int e = 1; e <= v.nex; ++e)
        ASSERT_TRUE(same_bits(rc4.point_value(f, e), rc.point_value(f, e))) << f;
    EXPECT_EQ(v.nmain_new, nmain_new);
    for (int n = 1; n <= v.nmain; ++n)
      EXPECT_EQ(v.j_main(n), j_main[static_cast<std::size_t>(n - 1)]);

    // `kept` follows the reported changes only; the full calibration recomputes everything.
    int flagged_seen = 0, outside_seen = 0, subjects_left_out = 0;
    auto compare = [&](int step) {
      calibrated_exposures(v, groups, a, po, ave, out);
      int bad = 0;
      for (int e = 1; e <= v.nex; ++e)
        for (int i = 1; i <= v.nmain; ++i)
          for (int j = 1; j <= v.jmain_new(i); ++j) {
            // The stream holds the subjects in the analysis alone.
            if (rc.compacted_subject_of(i) == 0) {
              if (step == 0 && e == 1) ++subjects_left_out;
              break;
            }
            const int f = rc.position(i, j);
            if (!same_bits(rc.point_value(f, e), po(i, j, e)) ||
                !same_bits(rc.average(f, e), ave(i, j, e)))
              ++bad;
            if (step == 0 && e == 1) {
              if (v.missing(i, j) != 0) ++flagged_seen;
              if (rc.compacted_record(f) == 0) ++outside_seen;
            }
          }
      for (std::int64_t x = 0; x < out.size(); ++x)
        if (!same_bits(out.data()[x], kept.data()[x])) ++bad;
      EXPECT_EQ(bad, 0) << "after step " << step;
      return bad == 0;
    };
    ASSERT_TRUE(compare(0));
    EXPECT_GT(flagged_seen, 50);  // among the subjects in the analysis
    EXPECT_GT(subjects_left_out, 0);
    EXPECT_GT(outside_seen, flagged_seen);

    // Each step moves one to three coefficients of random groups and exposures: by the forward
    // difference's step, by a larger relative amount, or back to the fitted value.
    int reported = 0;
    for (int step = 1; step <= 30; ++step) {
      const int moves = 1 + static_cast<int>(rng() % 3);
      for (int q = 0; q < moves; ++q) {
        const int k = 1 + static_cast<int>(rng() % static_cast<unsigned>(v.ngrp));
        const int l = 1 + static_cast<int>(rng() % static_cast<unsigned>(nl));
        const int e = 1 + static_cast<int>(rng() % static_cast<unsigned>(v.nex));
        const double u = uniform();
        a(k, l, e) = u < 0.4 ? a(k, l, e) + 1.0e-4
                             : (u < 0.7 ? a(k, l, e) * (0.5 + uniform()) : v.acom(k, l, e));
      }
      bool outside = false;
      std::vector<std::array<std::uint64_t, 4>> handed, handed4;
      rc.update(a, [&](int first, int second, int e, double x) {
        if (second != -first) outside = true;
        const int n = rc.compacted_subject(first), m = rc.compacted_record(first);
        if (n <= 0 || m <= 0) outside = true;
        if (n > 0 && m > 0) kept(n, m, e) = x;
        ++reported;
        handed.push_back({static_cast<std::uint64_t>(first), static_cast<std::uint64_t>(second),
                          static_cast<std::uint64_t>(e), std::bit_cast<std::uint64_t>(x)});
      });
      ASSERT_FALSE(outside) << "a record outside the analysis, or another record's tag, was "
                               "handed over";
      rc4.update(a, [&](int first, int second, int e, double x) {
        handed4.push_back({static_cast<std::uint64_t>(first), static_cast<std::uint64_t>(second),
                           static_cast<std::uint64_t>(e), std::bit_cast<std::uint64_t>(x)});
      });
      ASSERT_EQ(handed4, handed) << "step " << step;
      if (!compare(step)) break;
    }
    EXPECT_GT(reported, 500);

    // What the stream holds goes back to the Cox input's places alone.
    RecordArray<double, 3> rewritten("rewritten");
    rewritten.allocate(v.age_main.layout(), Dim(1, v.nex));
    rc.write_compacted(rewritten);
    for (std::int64_t x = 0; x < out.size(); ++x)
      ASSERT_TRUE(same_bits(rewritten.data()[x], out.data()[x]));
  }
}

// Branches in lanes against each branch walked alone: every lane hands over what its branch hands
// over, in the same order, bit for bit; a lane that moves another group stops the walk.
TEST(IncrementalRecalibration, BranchLanesHandOverWhatEachBranchHandsOver) {
  for (const auto& design : test::recalibration_designs()) {
    SCOPED_TRACE(design.name);
    test::generated_run g(design.knobs);
    variable& v = *g.v;
    const int nl = v.nex + v.ncov + 1;
    const group_lookup groups(v);
    incremental_recalibration rc(v, groups);
    for (int f = 1; f <= rc.records(); ++f) rc.tag(f, f, f % 3 == 0 ? f + 7 : 0);
    Array<double, 3> a("a");
    RecordArray<double, 3> out("out");
    a.allocate(v.ngrp, nl, v.nex);
    for (int e = 1; e <= v.nex; ++e)
      for (int l = 1; l <= nl; ++l)
        for (int k = 1; k <= v.ngrp; ++k) a(k, l, e) = 0.4 / l + 0.01 * k - 0.02 * e;
    rc.calibrate_all(v, a, out);
    struct handed {
      int first, second, e;
      double x;
      bool operator==(const handed& o) const {
        return first == o.first && second == o.second && e == o.e && same_bits(x, o.x);
      }
    };
    const int e = v.nex, k = 2;
    const int lanes = std::min(nl, incremental_recalibration::kLanes);
    std::vector<Array<double, 3>> moved(static_cast<std::size_t>(lanes));
    std::vector<const Array<double, 3>*> at;
    std::vector<std::vector<handed>> alone(static_cast<std::size_t>(lanes)),
        together(static_cast<std::size_t>(lanes));
    incremental_recalibration::branch_room room;
    for (int q = 0; q < lanes; ++q) {
      Array<double, 3>& m = moved[static_cast<std::size_t>(q)];
      m.allocate(v.ngrp, nl, v.nex);
      m.copy_from(a);
      m(k, q + 1, e) += 1.0e-4;
      at.push_back(&m);
      rc.branch(m, k, e, room, [&](int first, int second, int ee, double x) {
        alone[static_cast<std::size_t>(q)].push_back({first, second, ee, x});
      });
    }
    rc.branch_lanes(at, k, e, room, [&](int q, int first, int second, int ee, double x) {
      together.at(static_cast<std::size_t>(q)).push_back({first, second, ee, x});
    });
    for (int q = 0; q < lanes; ++q) {
      EXPECT_FALSE(alone[static_cast<std::size_t>(q)].empty());
      EXPECT_TRUE(together[static_cast<std::size_t>(q)] == alone[static_cast<std::size_t>(q)])
          << "lane " << q;
    }
    moved.back()(k + 1, 1, e) += 1.0e-4;
    EXPECT_THROW(rc.branch_lanes(at, k, e, room, [](int, int, int, int, double) {}), RunError);
  }
}

TEST(IncrementalRecalibration, UpdatesNeedAFullCalibrationAndCoefficientsOfEveryGroup) {
  test::generated_run g(test::recalibration_designs().front().knobs);
  variable& v = *g.v;
  const group_lookup groups(v);
  incremental_recalibration rc(v, groups);
  Array<double, 3> a("a"), small("small");
  RecordArray<double, 3> out("out");
  a.allocate(v.ngrp, v.nex + v.ncov + 1, v.nex);
  small.allocate(v.ngrp - 1, v.nex + v.ncov + 1, v.nex);
  const auto ignore = [](int, int, int, double) {};
  EXPECT_THROW(rc.update(a, ignore), RunError);
  EXPECT_THROW(rc.calibrate_all(v, small, out), RunError);
  rc.calibrate_all(v, a, out);
  EXPECT_THROW(rc.update(small, ignore), RunError);
  EXPECT_THROW(rc.position(1, v.jmain_new(1) + 1), RunError);
  // A calibrated value that is not finite stops the run, and no update may start from what the
  // failed one left.
  a(1, 1, 1) = std::numeric_limits<double>::infinity();
  EXPECT_THROW(rc.update(a, ignore), RunError);
  a(1, 1, 1) = 0.0;
  EXPECT_THROW(rc.update(a, ignore), RunError);
}

}  // namespace
}  // namespace zek::abmon
