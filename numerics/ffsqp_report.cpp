// The optimizer's output: its exponent field, its labelled lines, the input-error line and the
// report made at the start of every iteration and at the end of a pass.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "data_model/writer.hpp"
#include "numerics/ffsqp_internal.hpp"

namespace zek::fsqp {

// A mantissa 0.d...d with `decimals` digits and an exponent E+dd, or +ddd without the E when it
// needs three digits; right-aligned in `width`, asterisks when it does not fit.
std::string fmt_e(double value, int width, int decimals) {
  const std::size_t w = static_cast<std::size_t>(width);
  std::string body;
  // NaN and infinities have no exponent, so they are written as words, which then follow the same
  // width rule as numbers.
  if (!std::isfinite(value)) {
    body = std::isnan(value) ? "NaN" : (value > 0 ? "Infinity" : "-Infinity");
  } else {
    const double a = std::fabs(value);
    std::string digits;
    int exp10 = 0;
    if (a == 0.0) {
      // Zero keeps exp10 at 0, so with 14 decimals it prints fourteen zeros after the point and
      // E+00.
      digits.assign(static_cast<std::size_t>(decimals), '0');
    } else {
      // d.ddd...e+x with `decimals` significant digits, rounded once by the library.
      char buf[64];
      // The %e form puts one digit before the point, so asking for decimals - 1 more gives exactly
      // `decimals` significant digits: 1234.5 with 5 decimals becomes 1.2345e+03.
      std::snprintf(buf, sizeof buf, "%.*e", decimals - 1, a);
      const std::string s(buf);
      const std::size_t e = s.find('e');
      // With a single digit there is no point in the text; taking the substring from position 2
      // would then pick up exponent characters.
      digits = s.substr(0, 1) + (decimals > 1 ? s.substr(2, e - 2) : std::string());
      // Moving the point to the left of the first digit raises the exponent by one: 1.2345e+03
      // becomes 0.12345E+04.
      exp10 = std::atoi(s.c_str() + e + 1) + 1;
    }
    const int ae = std::abs(exp10);
    std::string ex;
    // Both exponent forms take four characters, E+04 or +100, so the digits stay aligned when the
    // magnitude grows.
    if (ae <= 99) {
      ex = std::string("E") + (exp10 < 0 ? '-' : '+') + (ae < 10 ? "0" : "") + std::to_string(ae);
    } else if (ae <= 999) {
      ex = std::string(1, exp10 < 0 ? '-' : '+') + std::to_string(ae);
    } else {
      return std::string(w, '*');
    }
    // signbit, unlike value < 0, also keeps the minus of a negative zero.
    body = std::string(std::signbit(value) ? "-" : "") + "0." + digits + ex;
  }
  if (body.size() > w) return std::string(w, '*');
  return std::string(w - body.size(), ' ') + body;
}

// Text longer than the field is cut, never spilled, so the values after a label keep their
// columns.
std::string text_field(std::string_view text, int width) {
  const std::size_t w = static_cast<std::size_t>(width);
  if (text.size() >= w) return std::string(text.substr(0, w));
  return std::string(text) + std::string(w - text.size(), ' ');
}

namespace {

// The longest finite number takes 21 characters (sign, "0.", 14 digits, 4 for the exponent), so 22
// leaves at least one blank and asterisks cannot occur.
std::string e22(double v) { return fmt_e(v, 22, 14); }

// Level 1: label in columns 2-21, values in 22-43; level 2: label in 17-36, values in 45-66.
void labelled_line(std::ostream& io, std::string_view s1, double z, int level) {
  if (level == 1) io << ' ' << text_field(s1, 20) << e22(z) << '\n';
  else if (level == 2) io << std::string(16, ' ') << text_field(s1, 20) << std::string(8, ' ') << e22(z) << '\n';
}

// The indents equal what labelled_line writes before its value: 1 + 20 = 21, and 16 + 20 + 8 = 44.
void continuation_line(std::ostream& io, double z, int level) {
  if (level == 1) io << std::string(21, ' ') << e22(z) << '\n';
  else if (level == 2) io << std::string(44, ' ') << e22(z) << '\n';
}

}  // namespace

// Job 2 prints the first n entries of z1 and ignores z; other jobs print z and never touch z1,
// which may then be an empty view.
void sbout1(std::ostream& io, int n, std::string_view s1, double z, V1 z1, int job, int level) {
  if (job != 2) {
    labelled_line(io, s1, z, level);
    return;
  }
  // An empty vector prints nothing, not even its label; out relies on this when a pass has no
  // constraints.
  if (n <= 0) return;
  labelled_line(io, s1, z1(1), level);
  for (int k = 2; k <= n; ++k) continuation_line(io, z1(k), level);
}

void sbout1_scalar(std::ostream& io, std::string_view s1, double z, int level) {
  sbout1(io, 0, s1, z, V1(), 1, level);
}

void sbout1_vector(std::ostream& io, int n, std::string_view s1, V1 z1, int level) {
  sbout1(io, n, s1, 0.0, z1, 2, level);
}

// Label in columns 17-24, index in 25-29, closing text in 30, values in 45-66.
void sbout2(std::ostream& io, int n, int i, std::string_view s1, std::string_view s2, V1 z) {
  if (n <= 0) return;
  // 16 + 8 + 5 + 1 + 14 = 44 characters precede the value, which matches the level 2 continuation
  // lines below.
  io << std::string(16, ' ') << text_field(s1, 8) << fmt_i(i, 5) << text_field(s2, 1)
     << std::string(14, ' ') << e22(z(1)) << '\n';
  for (int k = 2; k <= n; ++k) continuation_line(io, z(k), 2);
}

void error(std::string_view text, int& inform, std::ostream& io) {
  io << ' ' << text_field(text, 40) << '\n';
  inform = 7;
}

void count_line(std::ostream& io, std::string_view label, long long value) {
  io << ' ' << text_field(label, 20) << fmt_i(value, 22) << '\n';
}

namespace {

void termination_message(std::ostream& io, int info, double sktnom) {
  switch (info) {
    case 0:
      io << " Normal termination: You have obtained a solution !!\n";
      if (sktnom > 0.1) io << " Warning: Norm of Kuhn-Tucker vector is large !!\n";
      break;
    case 3:
      io << " Warning : Maximum iterations have been reached before obtaining a solution !!\n";
      break;
    case 4:
      io << " Error : Step size has been smaller than the computed machine precision !!\n";
      break;
    case 5:
    case 6:
      io << " Error : Failure of the QP solver in constructing " << (info == 5 ? "d0" : "d1")
         << " !!\n";
      io << "         A more robust QP solver may succeed.\n";
      break;
    case 8:
      io << " Error : The new iterate is numerically equivalent to \n";
      io << " the current iterate, though the stopping criterion\n";
      io << " is not satisfied.\n";
      break;
    case 9:
      io << " Error : Could not satisfy nonlinear equality\n";
      io << " constraints - penalty parameter too large.\n";
      break;
    default:
      return;  // 1, 2 and 7 are reported by the stage that failed
  }
  io << '\n';
}

}  // namespace

void out(State& st, const Pass& p, const Iterate& it) {
  std::ostream& io = st.out();
  const int nparam = p.nparam;
  const int nob = p.nob;
  const int ncnstr = p.ncnstr;
  auto finish = [&] {
    st.initvl = 0;
    // With a span of 10 or more, ipyes is 0 only when the new count is a multiple of it: for 10,
    // counts 1 to 9 silence the next call and 10 lets it print. Shorter spans leave ipyes alone.
    if (st.ipsp >= 10) st.ipyes = st.iter % st.ipsp;
  };

  // A pass that has already stopped is reported even when its iteration falls between two spans.
  if (st.nstop == 0) st.ipyes = 0;
  // The nstop test keeps the termination code of a pass that has already stopped from being
  // overwritten by 3.
  if (st.iter >= p.miter && st.nstop != 0) {
    st.info = 3;
    st.nstop = 0;
  }
  if (st.ipp == 0 || st.ipyes > 0) {
    st.iter = st.iter + 1;
    finish();
    return;
  }
  if (st.info != 1 && st.info != 2) {
    // Print level 1 shows only the starting values and the final report; the calls between just
    // count.
    if (st.ipp == 1 && st.nstop != 0) {
      st.iter = st.iter + 1;
      if (st.initvl != 0) {
        if (nob > 0 && p.feasb) sbout1_vector(io, nob, "objectives", p.f, 1);
        if (nob > 1) sbout1_scalar(io, "objmax", it.fmax, 1);
        if (ncnstr == 0) io << "\n\n";
        sbout1_vector(io, ncnstr, "constraints", p.g, 1);
        if (ncnstr != 0) io << "\n\n";
      }
      finish();
      return;
    }
    // ffsqp1 prints this line after out returns, and a stopped pass leaves the loop before that.
    // It must precede the increment, so that it shows the number of the iteration just finished.
    if (st.nstop == 0 && (st.ipp == 1 || (st.ipp >= 2 && st.ipsp >= 10)))
      count_line(io, "iteration", st.iter);
    st.iter = st.iter + 1;
    if (st.initvl == 0) sbout1_vector(io, nparam, "x", p.x, 1);
    if (nob > 0) sbout1_vector(io, nob, "objectives", p.f, 1);
    if (st.modd == 1 && st.iter > 1) sbout1_scalar(io, "objective max4", it.fm, 1);
    if (nob > 1) sbout1_scalar(io, "objmax", it.fmax, 1);
    if (ncnstr != 0) {
      sbout1_vector(io, ncnstr, "constraints", p.g, 1);
      if (p.feasb) {
        // Sum of the absolute nonlinear equality values, which follow the nnineq inequalities in
        // g; nn - nineqn is their number in the main pass.
        double snecv = 0.0;
        for (int k = st.nnineq + 1; k <= st.nnineq + p.nn - p.nineqn; ++k)
          snecv = snecv + std::fabs(p.g(k));
        if (st.initvl == 0 && p.nn - p.nineqn != 0) sbout1_scalar(io, "SNECV", snecv, 1);
      }
    }
    // The count is already advanced, so 1 means the starting point: there is no step, norm or
    // evaluation count to show yet.
    if (st.iter <= 1) {
      io << "\n\n";
      if (st.ipsp < 10) count_line(io, "iteration", st.iter);
      finish();
      return;
    }
    if (st.ipp >= 2 && st.initvl == 0) sbout1_scalar(io, "step", it.steps, 1);
    if (st.initvl == 0 && (st.nstop == 0 || st.info != 0 || st.ipp == 2)) {
      sbout1_scalar(io, "d0norm", it.d0nm, 1);
      sbout1_scalar(io, "ktnorm", it.sktnom, 1);
    }
    if (st.initvl == 0 && p.feasb) count_line(io, "ncallf", st.ncallf);
    // The feasibility pass has nn = 0, but its objectives are constraints, so it reports
    // constraint evaluations too.
    if (st.initvl == 0 && (p.nn != 0 || !p.feasb)) count_line(io, "ncallg", st.ncallg);
    if (st.nstop != 0) io << "\n\n";
    // The count is already advanced, so this line heads the coming iteration.
    if (st.nstop != 0 && st.iter <= p.miter && st.ipsp < 10) count_line(io, "iteration", st.iter);
  }
  // Only a stopped pass goes on to the termination code and its message.
  if (st.nstop != 0 || st.ipp == 0) {
    finish();
    return;
  }
  io << "\n\n";
  count_line(io, "inform", st.info);
  termination_message(io, st.info, it.sktnom);
  io << "\n\n";
  finish();
}

}  // namespace zek::fsqp
