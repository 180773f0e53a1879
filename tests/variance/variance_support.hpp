#pragma once
// Test support for the variance routines: a data model that carries only the counts the
// derivative-carrying operations read, random numbers, running a routine in a child process the
// way a program runs it, to see its message and exit status, and an incremental score derivative
// compared with the direct evaluation.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "frame/program.hpp"
#include "data_model/variable.hpp"
#include "tests/cox/cox_support.hpp"
#include "variance/score_derivative.hpp"

namespace zek::test {

inline variable counts_only(int nex, int ncov) {
  variable v;
  v.nex = nex;
  v.ncov = ncov;
  return v;
}

inline double uniform(std::mt19937_64& rng, double lo, double hi) {
  return lo + (hi - lo) * (static_cast<double>(rng() >> 11) * 0x1.0p-53);
}

// Runs `body` as zek_abmon's entry point runs a run, and exits with the status it would return.
[[noreturn]] inline void exit_as_program(const std::function<void()>& body) {
  char prog[] = "zek_abmon", dir[] = ".", id[] = "t";
  char* argv[] = {prog, dir, id, nullptr};
  std::exit(run_program("zek_abmon", {}, 3, argv, [&](const run_identity&) { body(); }));
}

// Directions of a score derivative scaled to made-up columns of ng groups with nl parameters and
// ne exposures: centres of both signs, spreads about 1.
inline difference_directions made_up_directions(int ng, int nl, int ne) {
  difference_directions d;
  d.unit = false;
  d.centre.allocate(ng, nl);
  d.spread.allocate(ng, nl);
  d.response_spread.allocate(ng, ne);
  for (int k = 1; k <= ng; ++k) {
    for (int l = 2; l <= nl; ++l) {
      d.centre(k, l) = 0.6 * k - 1.1 * l;
      d.spread(k, l) = 0.5 + 0.25 * l + 0.1 * k;
    }
    for (int e = 1; e <= ne; ++e) d.response_spread(k, e) = 0.7 + 0.2 * e - 0.05 * k;
  }
  return d;
}

// Coefficients of the Cox model at which a score derivative is taken: moderate values of both
// signs.
inline Array<double, 1> some_beta(int ndm) {
  Array<double, 1> b("bval");
  b.allocate(ndm);
  for (int l = 1; l <= ndm; ++l) b(l) = (l % 2 == 1 ? 0.35 : -0.2) / l;
  return b;
}

// What an evaluation of the score derivative G leaves behind: G, the console, the Cox input and
// the main study's counts.
struct derivative_outcome {
  Array<double, 2> g{"g_fval"};
  std::string console;
  RecordArray<double, 3> zs_common{"zs_common"}, covar_common{"covar_common"};
  int nmain_new = 0;
  std::vector<int> j_main;
};

// G of `derivative`, which fills the array it is given, on the Cox input the caller loaded.
inline derivative_outcome take_derivative(
    variable& v, int ndm, const std::function<void(Array<double, 2>&)>& derivative) {
  derivative_outcome o;
  o.g.allocate(v.ngrp * v.nex * (v.nex + v.ncov + 1), ndm);
  {
    ConsoleCapture console;
    derivative(o.g);
    o.console = console.text();
  }
  o.zs_common.copy_from(v.zs_common);
  o.covar_common.copy_from(v.covar_common);
  o.nmain_new = v.nmain_new;
  for (int i = 1; i <= v.nmain; ++i) o.j_main.push_back(v.j_main(i));
  return o;
}

inline std::int64_t differing_bits(const double* a, const double* b, std::int64_t n) {
  std::int64_t d = 0;
  for (std::int64_t x = 0; x < n; ++x)
    if (!same_bits(a[x], b[x])) ++d;
  return d;
}

// The incremental evaluation of G against the direct one: G bit for bit, one console line per
// evaluation and the same text, and the Cox input and counts they leave. Returns the number of
// elements of G that are not zero.
inline std::int64_t expect_same_derivative(const derivative_outcome& fast,
                                           const derivative_outcome& direct) {
  std::int64_t nonzero = 0;
  for (std::int64_t c = 1; c <= direct.g.extent(1); ++c)
    for (std::int64_t r = 1; r <= direct.g.extent(0); ++r) {
      EXPECT_EQ(fast.g(r, c), direct.g(r, c)) << "G(" << r << ", " << c << ")";
      if (direct.g(r, c) != 0.0) ++nonzero;
    }
  EXPECT_EQ(differing_bits(fast.g.data(), direct.g.data(), direct.g.size()), 0);
  // One "Gradient=" line per evaluation, each score in shortest round-trip form: the same text
  // is the same bits of every evaluation.
  EXPECT_EQ(lines_of(direct.console).size(), static_cast<std::size_t>(1 + direct.g.extent(0)));
  EXPECT_EQ(fast.console, direct.console);
  EXPECT_EQ(differing_bits(fast.zs_common.data(), direct.zs_common.data(), direct.zs_common.size()),
            0);
  EXPECT_EQ(differing_bits(fast.covar_common.data(), direct.covar_common.data(),
                           direct.covar_common.size()),
            0);
  EXPECT_EQ(fast.nmain_new, direct.nmain_new);
  EXPECT_EQ(fast.j_main, direct.j_main);
  return nonzero;
}

}  // namespace zek::test
