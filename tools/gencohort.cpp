#include "tools/gencohort.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <random>
#include <vector>

#include "data_model/error.hpp"
#include "data_model/reader.hpp"
#include "data_model/writer.hpp"

namespace zek::gen {

namespace {

// Portable draws: mt19937_64 is fully specified by the standard; the distributions are not, so
// uniforms and normals are formed here.
class draws {
 public:
  explicit draws(std::uint64_t seed) : eng_(seed) {}
  double uniform() { return static_cast<double>(eng_() >> 11) * 0x1.0p-53; }
  double normal() {
    double u1 = uniform();
    while (u1 <= 0.0) u1 = uniform();
    const double u2 = uniform();
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
  }
  int integer(int lo, int hi) { return lo + static_cast<int>(uniform() * (hi - lo + 1)); }
  bool chance(double p) { return uniform() < p; }

 private:
  std::mt19937_64 eng_;
};

double rounded(double x) {
  return std::round(x * 1.0e4) / 1.0e4;
}

void write_lines(const std::string& path, const std::vector<FreeLine>& lines) {
  OutputFile f(path);
  for (const auto& l : lines) f.line(l);
  f.close();
}

}  // namespace

cohort_counts write_cohort(const std::string& dir, const std::string& run_id,
                           const cohort_knobs& k) {
  if (k.nmain < 1 || k.nval < 1 || k.nex < 1 || k.rmin < 1 || k.rmax < k.rmin || k.vrmin < 1 ||
      k.vrmax < k.vrmin || k.age_max < k.age_min)
    fail("cohort generator: knobs describe no cohort");
  draws rnd(k.seed);
  // The calibration flags come from a stream of their own, so that zek_cum's and zek_cum_imsl's
  // formats of one seed and knobs hold the same cohort, with and without the flags.
  draws flag_draws(k.seed ^ 0x9e3779b97f4a7c15ULL);
  auto name = [&](std::string_view stem) { return run_file_name(dir, run_id, stem, ".dat"); };
  const bool abmon = k.format == input_format::zek_abmon;
  const bool imsl = k.format == input_format::zek_cum_imsl;
  const bool timevarying = k.format == input_format::zek_timevarying;
  if (timevarying && (k.ncove != 0 || k.ncovem != 0))
    fail("cohort generator: zek_timevarying has one covariate count for both models (ncovm)");
  // Without the window average's programs, the residual method drops the covariates of both
  // models: a record then carries the error model's and the Cox model's own covariates only.
  const bool drops_shared = !abmon && !timevarying && k.isres == 1;
  const int ncovm = drops_shared ? 0 : k.ncovm;
  const int ncovvm = k.ncove + ncovm + k.ncovem;
  const int ncov_val = timevarying ? k.ncovm : k.isres == 1 ? k.ncove : k.ncove + k.ncovm;
  // The validation study's missing code after division by the unit.
  const double missing_code = timevarying ? -100.0 : -1.0;
  const int ncoxcov = ncovm + k.ncovem;
  cohort_counts c;
  c.nmain = k.nmain;
  c.nval = k.nval;

  // Main study.
  std::vector<FreeLine> main_lines;
  int min_age = k.age_max + k.rmax, max_age = k.age_min;
  for (int i = 1; i <= k.nmain; ++i) {
    const int entry = rnd.integer(k.age_min, k.age_max);
    const int nrec = rnd.integer(k.rmin, k.rmax);
    std::vector<double> level(static_cast<std::size_t>(k.nex));
    for (auto& l : level) l = 1.0 + 0.8 * rnd.normal();
    std::vector<double> cov(static_cast<std::size_t>(ncovvm));
    for (int j = 1; j <= nrec; ++j) {
      const int age = entry + j - 1;
      std::vector<double> truth(static_cast<std::size_t>(k.nex));
      for (int e = 0; e < k.nex; ++e)
        truth[static_cast<std::size_t>(e)] =
            level[static_cast<std::size_t>(e)] + 0.3 * rnd.normal();
      for (int q = 0; q < ncovvm; ++q)
        cov[static_cast<std::size_t>(q)] =
            (q % 2 == 0) ? rounded(rnd.normal()) : (rnd.chance(0.5) ? 1.0 : 0.0);
      double eta = k.beta * truth[0];
      for (int q = k.ncove; q < ncovvm; ++q) eta += 0.2 * cov[static_cast<std::size_t>(q)];
      const bool last_possible = j == nrec;
      const bool event = rnd.chance(1.0 - std::exp(-k.base_hazard * std::exp(eta)));
      const bool last = event || last_possible;
      FreeLine l;
      l << i << static_cast<double>(age) << (event ? 1.0 : 0.0);
      for (int e = 0; e < k.nex; ++e)
        l << rounded((truth[static_cast<std::size_t>(e)] + k.error_sd * rnd.normal()) * k.unit);
      if (abmon && k.isres != 0)
        for (int e = 0; e < k.nex; ++e)
          l << rounded((truth[static_cast<std::size_t>(e)] - level[static_cast<std::size_t>(e)] +
                        k.error_sd * rnd.normal()) *
                       k.unit);
      for (double x : cov) l << x;
      // The exit record is kept in the analysis more often than the others, so that most subjects
      // enter it.
      const double scale = last ? 0.5 : 1.0;
      if (abmon) {
        l << (rnd.chance(k.p_period0 * scale) ? 0 : 1 + (j > nrec / 2 ? 1 : 0));
        l << (rnd.chance(k.p_missing * scale) ? 1 : 0);
      }
      // The flag keeps the observed exposure at 0 or below and asks for calibration at 1 or
      // above, whatever its value.
      if (imsl)
        l << (flag_draws.chance(k.p_observed) ? (flag_draws.chance(0.5) ? 0 : -1)
                                              : (flag_draws.chance(0.5) ? 1 : 2));
      main_lines.push_back(l);
      ++c.mainobs;
      c.nage_main = std::max(c.nage_main, j);
      min_age = std::min(min_age, age);
      max_age = std::max(max_age, age);
      if (event) ++c.events;
      if (last) break;
    }
  }
  write_lines(name("main"), main_lines);

  // Validation study: reference values are the true exposures. The subjects' follow-up is spread
  // evenly over the main study's ages, so that every failure age has validation records and every
  // risk-set group can be fitted.
  std::vector<FreeLine> val_lines;
  const int span = max_age - min_age + 1;
  for (int i = 1; i <= k.nval; ++i) {
    const int nrec = rnd.integer(k.vrmin, k.vrmax);
    const int centre = min_age + static_cast<int>((static_cast<double>(i) - 0.5) * span / k.nval);
    const int entry = std::clamp(centre - nrec / 2, min_age, std::max(min_age, max_age - nrec + 1));
    std::vector<double> level(static_cast<std::size_t>(k.nex));
    for (auto& l : level) l = 1.0 + 0.8 * rnd.normal();
    for (int j = 1; j <= nrec; ++j) {
      FreeLine l;
      l << 1000 + i << static_cast<double>(entry + j - 1);
      const bool coded = rnd.chance(k.p_valmissing);
      for (int e = 0; e < k.nex; ++e) {
        const double truth = level[static_cast<std::size_t>(e)] + 0.3 * rnd.normal();
        const double ref = (coded && e == 0) ? missing_code : rounded(truth);
        l << ref * k.unit << rounded((truth + k.error_sd * rnd.normal()) * k.unit);
      }
      for (int q = 0; q < ncov_val; ++q)
        l << ((q % 2 == 0) ? rounded(rnd.normal()) : (rnd.chance(0.5) ? 1.0 : 0.0));
      val_lines.push_back(l);
      ++c.valobs;
      c.nage_val = std::max(c.nage_val, j);
    }
  }
  write_lines(name("validation"), val_lines);

  c.nageobs = max_age - min_age + 1;
  std::vector<FreeLine> params;
  if (timevarying) {
    for (int x : {c.nmain, c.nval, c.nageobs, c.nage_val, c.nage_main, k.nex, k.ncovm, k.isres,
                  k.ismodel, c.mainobs, c.valobs, k.groupnum})
      params.push_back(FreeLine() << x);
    write_lines(name("covpara"), {FreeLine() << k.icc << k.tau});
  } else {
    for (int x : {c.nmain, c.nval, c.nageobs, c.nage_val, c.nage_main, k.nex, k.isres, k.istype,
                  c.mainobs, c.valobs, k.groupnum})
      params.push_back(FreeLine() << x);
    if (abmon) {
      params.push_back(FreeLine() << k.month);
      params.push_back(FreeLine() << k.month1);
    }
    for (int x : {k.ncovm, k.ncove, k.ncovem}) params.push_back(FreeLine() << x);
  }
  write_lines(name("runparams"), params);
  std::vector<FreeLine> units, expnames, covnames, init, up, low;
  for (int e = 1; e <= k.nex; ++e) {
    units.push_back(FreeLine() << k.unit);
    expnames.push_back(FreeLine() << "'expo" + std::to_string(e) + "'");
  }
  for (int q = 1; q <= ncoxcov; ++q)
    covnames.push_back(FreeLine() << "'cov" + std::to_string(q) + "'");
  for (int q = 1; q <= k.nex + ncoxcov; ++q) {
    init.push_back(FreeLine() << 0.0);
    up.push_back(FreeLine() << 5.0);
    low.push_back(FreeLine() << -5.0);
  }
  write_lines(name("exunit"), units);
  write_lines(name("expnames"), expnames);
  write_lines(name("covnames"), covnames);
  if (timevarying) return c;
  write_lines(name("xinitial"), init);
  if (!imsl) {
    write_lines(name("xupbound"), up);
    write_lines(name("xlowbound"), low);
  }
  return c;
}

bool set_knob(cohort_knobs& k, const std::string& assignment) {
  const auto eq = assignment.find('=');
  if (eq == std::string::npos) return false;
  const std::string key = assignment.substr(0, eq);
  const std::string val = assignment.substr(eq + 1);
  auto as_int = [&](int& out) {
    auto [p, ec] = std::from_chars(val.data(), val.data() + val.size(), out);
    return ec == std::errc() && p == val.data() + val.size();
  };
  auto as_real = [&](double& out) {
    auto [p, ec] = std::from_chars(val.data(), val.data() + val.size(), out);
    return ec == std::errc() && p == val.data() + val.size();
  };
  if (key == "format") {
    const struct {
      const char* name;
      input_format format;
    } formats[] = {{"zek_abmon", input_format::zek_abmon},
                   {"zek_cum", input_format::zek_cum},
                   {"zek_cum_imsl", input_format::zek_cum_imsl},
                   {"zek_new", input_format::zek_new},
                   {"zek_timevarying", input_format::zek_timevarying}};
    for (const auto& f : formats)
      if (val == f.name) {
        k.format = f.format;
        return true;
      }
    return false;
  }
  if (key == "seed") {
    auto [p, ec] = std::from_chars(val.data(), val.data() + val.size(), k.seed);
    return ec == std::errc() && p == val.data() + val.size();
  }
  const struct {
    const char* name;
    int* field;
  } ints[] = {{"nmain", &k.nmain},     {"rmin", &k.rmin},       {"rmax", &k.rmax},
              {"nex", &k.nex},         {"ncovm", &k.ncovm},     {"ncove", &k.ncove},
              {"ncovem", &k.ncovem},   {"isres", &k.isres},     {"istype", &k.istype},
              {"month", &k.month},     {"month1", &k.month1},   {"nval", &k.nval},
              {"vrmin", &k.vrmin},     {"vrmax", &k.vrmax},     {"groupnum", &k.groupnum},
              {"age_min", &k.age_min}, {"age_max", &k.age_max}, {"ismodel", &k.ismodel}};
  for (const auto& f : ints)
    if (key == f.name) return as_int(*f.field);
  const struct {
    const char* name;
    double* field;
  } reals[] = {{"unit", &k.unit},
               {"p_period0", &k.p_period0},
               {"p_missing", &k.p_missing},
               {"p_valmissing", &k.p_valmissing},
               {"beta", &k.beta},
               {"base_hazard", &k.base_hazard},
               {"p_observed", &k.p_observed},
               {"icc", &k.icc},
               {"tau", &k.tau},
               {"error_sd", &k.error_sd}};
  for (const auto& f : reals)
    if (key == f.name) return as_real(*f.field);
  return false;
}

}  // namespace zek::gen
