#pragma once
// A problem for the optimizer with its arrays, workspace and output channel, for the tests.
#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "data_model/array.hpp"
#include "numerics/ffsqp.hpp"

namespace zek::testing {

struct FsqpRun {
  int nparam, nf, nineqn, nineq, neqn, neq;
  Array<double, 1> bl{"bl"}, bu{"bu"}, x{"x"}, f{"f"}, g{"g"}, w{"w"};
  Array<int, 1> iw{"iw"};
  int iwsize = 0, nwsize = 0;
  FsqpFunctions fn;
  FsqpSettings settings;
  std::ostringstream out;
  // The settings of the Cox fits unless a test changes them.
  int mode = 100, iprint = 3, miter = 500;
  double bigbnd = 1.0e10, eps = 1.0e-4, epseqn = 0.0, udelta = 0.0;

  FsqpRun(int n, int nfun, int nnl = 0, int nin = 0, int nen = 0, int ne = 0,
          int iws = 2000, int nws = 40000)
      : nparam(n), nf(nfun), nineqn(nnl), nineq(nin), neqn(nen), neq(ne), iwsize(iws),
        nwsize(nws) {
    bl.allocate(n);
    bu.allocate(n);
    x.allocate(n);
    f.allocate(std::max(nfun, 0));
    g.allocate(std::max(nin + ne, 0));
    iw.allocate(std::max(iws, 1));
    w.allocate(std::max(nws, 1));
    for (int i = 1; i <= n; ++i) {
      bl(i) = -bigbnd;
      bu(i) = bigbnd;
    }
  }
  void box(double lo, double up) {
    for (int i = 1; i <= nparam; ++i) {
      bl(i) = lo;
      bu(i) = up;
    }
  }
  void start(const std::vector<double>& x0) {
    for (int i = 1; i <= nparam; ++i) x(i) = x0[static_cast<std::size_t>(i - 1)];
  }
  int solve() {
    return ffsqp(nparam, nf, nineqn, nineq, neqn, neq, mode, iprint, miter, bigbnd, eps, epseqn,
                 udelta, bl.view(), bu.view(), x.view(), f.view(), g.view(), iw.view(), iwsize,
                 w.view(), nwsize, fn, out, settings);
  }
  std::string text() const { return out.str(); }
  // Number of times `s` occurs in the output.
  int count(const std::string& s) const {
    const std::string t = out.str();
    int n = 0;
    for (std::size_t at = t.find(s); at != std::string::npos; at = t.find(s, at + 1)) ++n;
    return n;
  }
};

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::string cur;
  for (char c : text) {
    if (c == '\n') {
      lines.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) lines.push_back(cur);
  return lines;
}

// The number in columns 45-66 of a level-2 line (or 22-43 of a level-1 line).
inline double field_value(const std::string& line, std::size_t first_column) {
  return std::stod(line.substr(first_column - 1, 22));
}

}  // namespace zek::testing
