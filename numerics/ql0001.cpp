#include "numerics/ql0001.hpp"

#include <climits>
#include <cmath>
#include <cstdint>
#include <string>

#include "data_model/writer.hpp"
#include "numerics/ql0002.hpp"

namespace zek {
namespace {

// Every message is an empty record followed by a record that begins with 8 blanks.
void message(std::ostream& out, const std::string& text) {
  out << '\n' << "        " << text << '\n';
}

}  // namespace

void ql0001(int m, int me, int mmax, int n, int nmax, int mnn, View<double, 2> c,
            View<double, 1> d, View<double, 2> a, View<double, 1> b, View<double, 1> xl,
            View<double, 1> xu, View<double, 1> x, View<double, 1> u, std::ostream& iout,
            int& ifail, int iprint, View<double, 1> war, int lwar, View<int, 1> iwar, int liwar,
            double qleps) {
  // A zero last diagonal element (the bordered matrices of the optimizer end in one) becomes the
  // accuracy, in the caller's array, whatever the outcome of the call.
  if (std::fabs(c(nmax, nmax)) < qleps) c(nmax, nmax) = qleps;

  // 40 (m + n), formed in 64 bits; sizes that large fail the workspace tests anyway.
  const std::int64_t maxit64 = 40 * (static_cast<std::int64_t>(m) + n);
  const int maxit = maxit64 > INT_MAX ? INT_MAX : static_cast<int>(maxit64);

  // The method sees the constraints as a'x >= -b. Only places the caller declared are written.
  for (int j = 1; j <= m && j <= lwar; ++j) war(j) = -b(j);

  const std::int64_t nm = nmax;
  const std::int64_t lw = 3 * nm * nm / 2 + 10 * nm + m;
  const bool print = iprint > 0;
  if (lwar < static_cast<std::int64_t>(mmax) + 1 + lw) {
    ifail = 5;
    if (print) message(iout, "***QL: LWAR TOO SMALL");
    return;
  }
  if (liwar < n) {
    ifail = 5;
    if (print) message(iout, "***QL: LIWAR TOO SMALL");
    return;
  }
  if (static_cast<std::int64_t>(mnn) < static_cast<std::int64_t>(m) + 2 * static_cast<std::int64_t>(n)) {
    ifail = 5;
    if (print) message(iout, "***QL: MNN TOO SMALL");
    return;
  }

  // The mode word is read only once the sizes are known to be sound.
  const bool lql = iwar(1) == 1;

  int nact = 0;
  int info = 0;
  double diag = 0.0;
  ql0002(n, m, me, mmax, m + n, mnn, nmax, lql, a, war.window(0, Dim(mmax)), d, c, xl, xu, x,
         nact, iwar, maxit, qleps, info, diag, war.window(mmax, Dim(lw)), static_cast<int>(lw));

  ifail = 0;
  if (info == 1) {
    ifail = 1;
    if (print) message(iout, "***QL: TOO MANY ITERATIONS (MORE THAN" + fmt_i(maxit, 6) + ")");
    return;
  }
  if (info == 2) {
    ifail = 2;
    if (print) message(iout, "***QL: ACCURACY INSUFFICIENT TO ATTAIN CONVERGENCE");
    return;
  }

  const int idiag = diag > 0.0 && diag < 1000.0 ? static_cast<int>(diag) : 0;
  if (print && idiag > 0)
    message(iout, "***QL: MATRIX G WAS ENLARGED" + fmt_i(idiag, 3) + "-TIMES BY UNITMATRIX");

  if (info < 0) {
    const int k = -info;
    ifail = 10 + k;
    if (print && nact > 0) {
      message(iout, "***QL: CONSTRAINT " + fmt_i(k, 5) + " NOT CONSISTENT TO ");
      for (int first = 1; first <= nact; first += 10) {
        std::string line(10, ' ');
        for (int i = first; i <= nact && i < first + 10; ++i) line += fmt_i(iwar(i), 5);
        iout << line << '\n';
      }
    }
    return;
  }

  for (int j = 1; j <= mnn; ++j) u(j) = 0.0;
  for (int i = 1; i <= nact; ++i) u(iwar(i)) = war(mmax + i);
}

}  // namespace zek
