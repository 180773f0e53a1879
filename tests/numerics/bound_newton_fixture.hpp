#pragma once
// A problem for the bound-constrained Newton minimiser with its arrays, for the tests: the fit's
// settings (bound type 0, unit scale factors, zeroed options) unless a test changes them.
#include <cmath>
#include <limits>
#include <vector>

#include "data_model/array.hpp"
#include "numerics/bound_newton.hpp"

namespace zek::testing {

struct BoxRun {
  int n;
  Array<double, 1> xguess{"xguess"}, xlb{"xlb"}, xub{"xub"}, xscale{"xscale"}, x{"x"},
      rparam{"rparam"};
  Array<int, 1> iparam{"iparam"};
  int ibtype = 0;
  double fscale = 1.0, fvalue = 0.0;
  BcoahObjective f;
  BcoahGradient g;
  BcoahHessian h;
  BoundNewton minimiser;

  explicit BoxRun(int nn) : n(nn) {
    for (auto* a : {&xguess, &xlb, &xub, &xscale, &x}) a->allocate(nn);
    iparam.allocate(kBcoahOptions);
    rparam.allocate(kBcoahOptions);
    for (int i = 1; i <= nn; ++i) {
      xlb(i) = -std::numeric_limits<double>::infinity();
      xub(i) = std::numeric_limits<double>::infinity();
      xscale(i) = 1.0;
    }
  }
  void box(double lo, double up) {
    for (int i = 1; i <= n; ++i) {
      xlb(i) = lo;
      xub(i) = up;
    }
  }
  void bounds(const std::vector<double>& lo, const std::vector<double>& up) {
    for (int i = 1; i <= n; ++i) {
      xlb(i) = lo[static_cast<std::size_t>(i - 1)];
      xub(i) = up[static_cast<std::size_t>(i - 1)];
    }
  }
  void start(const std::vector<double>& x0) {
    for (int i = 1; i <= n; ++i) xguess(i) = x0[static_cast<std::size_t>(i - 1)];
  }
  // Runs the minimiser (catching Undefined at the points it chooses) and returns its error state.
  template <class Undefined = void>
  int solve() {
    minimiser.dbcoah<Undefined>(f, g, h, n, xguess.view(), ibtype, xlb.view(), xub.view(),
                                xscale.view(), fscale, iparam.view(), rparam.view(), x.view(),
                                fvalue);
    return minimiser.iercd();
  }
  const BcoahCounts& counts() const { return minimiser.counts(); }
};

}  // namespace zek::testing
