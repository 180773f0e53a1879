#pragma once
// Errors of a run. Every failure that ends a run (bad input, input that does not fit the declared
// sizes, invalid arithmetic, a violated internal limit) is thrown as a RunError; each program's
// entry point catches it, writes its text to standard error and exits with status 1.
#include <cmath>
#include <stdexcept>
#include <string>

namespace zek {

class RunError : public std::runtime_error {
 public:
  explicit RunError(const std::string& what) : std::runtime_error(what) {}
};

[[noreturn]] inline void fail(const std::string& what) { throw RunError(what); }

// A value that the run goes on to use must be a finite number; `what` names the computation.
inline double checked(double value, const char* what) {
  if (!std::isfinite(value)) fail(std::string("invalid arithmetic result (") +
                                  (std::isnan(value) ? "NaN" : "overflow") + ") in " + what);
  return value;
}

// Division whose divisor may legitimately be zero only through a fault upstream.
inline double checked_div(double num, double den, const char* what) {
  if (den == 0.0) fail(std::string("division by zero in ") + what);
  return checked(num / den, what);
}

inline double checked_exp(double x, const char* what) { return checked(std::exp(x), what); }

}  // namespace zek
