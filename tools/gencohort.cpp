/*
 * Simulates a main study and a validation study and writes them as the input files of one of
 * several programs, with matching run parameters, names, starting values and bounds. write_cohort
 * draws everything from a seed; the main study comes first because its age range places the
 * validation subjects, and the run parameters follow both because they hold counts gathered on the
 * way. set_knob and knob_help share one table of pointers to members, through which text is read
 * into a cohort_knobs and the defaults are shown.
 */
#include "tools/gencohort.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <random>
#include <variant>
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
  // The top 53 bits fit a double's significand exactly, so the result lies in [0, 1) and never
  // rounds up to 1.
  double uniform() { return static_cast<double>(eng_() >> 11) * 0x1.0p-53; }
  // Box-Muller, cosine half only. A zero u1 is drawn again because its logarithm would be
  // infinite; the sine half is dropped, so nothing but the engine carries over between calls.
  double normal() {
    double u1 = uniform();
    while (u1 <= 0.0) u1 = uniform();
    const double u2 = uniform();
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
  }
  // Both ends can come up: integer(3, 5) scales by 3, so a uniform of 0.99 gives 3 + 2 = 5. Needs
  // hi >= lo.
  int integer(int lo, int hi) { return lo + static_cast<int>(uniform() * (hi - lo + 1)); }
  // Takes one uniform whatever p is, so a changed probability does not by itself shift the later
  // draws.
  bool chance(double p) { return uniform() < p; }

 private:
  std::mt19937_64 eng_;
};

// Four decimals, halves away from zero: 1.23456 becomes 1.2346.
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
  // draws::integer needs ordered ranges, and the code below relies on at least one subject, record
  // and exposure: truth[0] drives the hazard and nval is a divisor.
  if (k.nmain < 1 || k.nval < 1 || k.nex < 1 || k.rmin < 1 || k.rmax < k.rmin || k.vrmin < 1 ||
      k.vrmax < k.vrmin || k.age_max < k.age_min)
    fail("cohort generator: knobs describe no cohort");
  std::error_code made;
  std::filesystem::create_directories(dir, made);
  if (made) fail("cohort generator: cannot create the directory " + dir + ": " + made.message());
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
  // Covariate columns of a main-study record, in the order error model only, both models, Cox
  // model only. For zek_new with ncove 1, ncovm 2 and ncovem 1, the main records hold 4, the
  // validation records 3 and the Cox model 3; with isres 1 these become 2, 1 and 1.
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
  // Each starts beyond or at the far end of the possible ages, so the first record sets both; the
  // highest possible age is age_max + rmax - 1.
  int min_age = k.age_max + k.rmax, max_age = k.age_min;
  // The order and number of draws in this loop are part of the result: one more call to rnd shifts
  // every value after it, the validation study's included, and the same seed then gives another
  // cohort.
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
      // The hazard uses the true exposure in its own scale, before unit and measurement error are
      // applied. Starting at ncove skips the error-model-only columns: with ncove 1 and four
      // columns, q runs over 1, 2 and 3.
      double eta = k.beta * truth[0];
      for (int q = k.ncove; q < ncovvm; ++q) eta += 0.2 * cov[static_cast<std::size_t>(q)];
      const bool last_possible = j == nrec;
      // Turns a yearly hazard into a probability below 1 however large eta is: a hazard of 0.01
      // gives about 0.00995.
      const bool event = rnd.chance(1.0 - std::exp(-k.base_hazard * std::exp(eta)));
      const bool last = event || last_possible;
      FreeLine l;
      // Column order is fixed by the order of these insertions: subject, age, event, surrogates,
      // then the parts that depend on the format around the covariates.
      l << i << static_cast<double>(age) << (event ? 1.0 : 0.0);
      for (int e = 0; e < k.nex; ++e)
        l << rounded((truth[static_cast<std::size_t>(e)] + k.error_sd * rnd.normal()) * k.unit);
      // A second set of exposure columns: the record's deviation from the subject's own level,
      // with a fresh error draw rather than the one in the surrogate above.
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
        // 0 puts the record outside the period; otherwise the code is 1 in the first half of the
        // planned records and 2 after it. With nrec 5, nrec / 2 is 2, so records 1 and 2 get 1 and
        // records 3 to 5 get 2.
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
    // Midpoints of nval equal slices of the age range: ages 40 to 69 and 3 subjects give 45, 55
    // and 65.
    const int centre = min_age + static_cast<int>((static_cast<double>(i) - 0.5) * span / k.nval);
    // Shifts the follow-up to stay within the main study's ages: with a top age of 69, centre 69
    // and 5 records, entry moves from 67 to 65. The inner max matters when nrec exceeds the span,
    // since std::clamp needs its upper bound not below its lower one.
    const int entry = std::clamp(centre - nrec / 2, min_age, std::max(min_age, max_age - nrec + 1));
    std::vector<double> level(static_cast<std::size_t>(k.nex));
    for (auto& l : level) l = 1.0 + 0.8 * rnd.normal();
    for (int j = 1; j <= nrec; ++j) {
      FreeLine l;
      l << 1000 + i << static_cast<double>(entry + j - 1);
      const bool coded = rnd.chance(k.p_valmissing);
      for (int e = 0; e < k.nex; ++e) {
        // Drawn even for a coded record, because the surrogate is still built from it; the code
        // replaces only the first exposure's reference.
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
    // One value a line without labels, so the position alone tells what a value is;
    // zek_timevarying has its own list, with ncovm and ismodel but no istype.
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
    // These are the knobs as given, not the local ncovm, so the shared count is written even where
    // the residual method left those columns out of the records.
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
  // One line for each Cox coefficient, exposures first, then covariates: nex 1 with ncoxcov 3
  // gives 4 lines.
  for (int q = 1; q <= k.nex + ncoxcov; ++q) {
    init.push_back(FreeLine() << 0.0);
    up.push_back(FreeLine() << 5.0);
    low.push_back(FreeLine() << -5.0);
  }
  write_lines(name("exunit"), units);
  write_lines(name("expnames"), expnames);
  write_lines(name("covnames"), covnames);
  // zek_timevarying gets neither starting values nor bounds; zek_cum_imsl, below, gets starting
  // values only.
  if (timevarying) return c;
  write_lines(name("xinitial"), init);
  if (!imsl) {
    write_lines(name("xupbound"), up);
    write_lines(name("xlowbound"), low);
  }
  return c;
}

namespace {

// Every knob once: set_knob reads this table and knob_help lists it, so the help cannot name a
// knob the parser refuses, nor miss one it takes.
using knob_field = std::variant<input_format cohort_knobs::*, std::uint64_t cohort_knobs::*,
                                int cohort_knobs::*, double cohort_knobs::*>;

// The pointer to member names a field without an object, so the same entry serves to write a
// caller's knobs and to read the defaults.
struct knob {
  const char* name;
  knob_field field;
  const char* meaning;
};

const struct {
  const char* name;
  input_format format;
} formats[] = {{"zek_abmon", input_format::zek_abmon},
               {"zek_cum", input_format::zek_cum},
               {"zek_cum_imsl", input_format::zek_cum_imsl},
               {"zek_new", input_format::zek_new},
               {"zek_timevarying", input_format::zek_timevarying}};

const knob knobs[] = {
    {"format", &cohort_knobs::format, "the program whose input files are written (formats below)"},
    {"seed", &cohort_knobs::seed, "seed of the random numbers: one seed and set of knobs, one cohort"},
    {"nmain", &cohort_knobs::nmain, "main-study subjects"},
    {"rmin", &cohort_knobs::rmin, "fewest records of a main-study subject (an event ends it sooner)"},
    {"rmax", &cohort_knobs::rmax, "most records of a main-study subject"},
    {"age_min", &cohort_knobs::age_min, "lowest entry age; records follow one year apart"},
    {"age_max", &cohort_knobs::age_max, "highest entry age"},
    {"nex", &cohort_knobs::nex, "exposures measured with error"},
    {"ncovm", &cohort_knobs::ncovm,
     "covariates in the error model and the Cox model (zek_timevarying: ncov)"},
    {"ncove", &cohort_knobs::ncove, "covariates in the error model only (not zek_timevarying)"},
    {"ncovem", &cohort_knobs::ncovem, "covariates in the Cox model only (not zek_timevarying)"},
    {"isres", &cohort_knobs::isres, "run parameter isres: 1 for the residual method"},
    {"istype", &cohort_knobs::istype,
     "run parameter istype: 3 cumulative total (zek_cum, zek_cum_imsl); 4 simply updated, 5 "
     "baseline (zek_new)"},
    {"month", &cohort_knobs::month, "zek_abmon: run parameter month (the window's start)"},
    {"month1", &cohort_knobs::month1, "zek_abmon: run parameter month1 (the window's end)"},
    {"nval", &cohort_knobs::nval, "validation subjects"},
    {"vrmin", &cohort_knobs::vrmin, "fewest records of a validation subject"},
    {"vrmax", &cohort_knobs::vrmax, "most records of a validation subject"},
    {"groupnum", &cohort_knobs::groupnum, "run parameter groupnum"},
    {"unit", &cohort_knobs::unit, "unit of every exposure (exunit); the files hold values times it"},
    {"beta", &cohort_knobs::beta, "log hazard ratio per unit of the first true exposure"},
    {"base_hazard", &cohort_knobs::base_hazard, "yearly hazard at exposure and covariates 0"},
    {"error_sd", &cohort_knobs::error_sd, "standard deviation of the surrogates' measurement error"},
    {"p_period0", &cohort_knobs::p_period0,
     "zek_abmon: chance that a record lies outside the analysis period"},
    {"p_missing", &cohort_knobs::p_missing,
     "zek_abmon: chance that a record's exposure is flagged missing"},
    {"p_valmissing", &cohort_knobs::p_valmissing,
     "chance that a validation record's first reference is the missing code"},
    {"p_observed", &cohort_knobs::p_observed,
     "zek_cum_imsl: chance that a record's flag keeps its observed exposure"},
    {"ismodel", &cohort_knobs::ismodel, "zek_timevarying: run parameter ismodel"},
    {"icc", &cohort_knobs::icc, "zek_timevarying: the within-person correlation icc (covpara)"},
    {"tau", &cohort_knobs::tau,
     "zek_timevarying: tau (covpara): 0 compound symmetry, 1 AR(1), else damped"},
};

// The whole text must be one number: "12x", "1.5" for an int, an empty text, a leading space or
// plus sign, and a value out of range are all refused. Use out only when the result is true.
template <class T>
bool parse(const std::string& text, T& out) {
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && p == text.data() + text.size();
}

// Being no template, this overload is preferred to the one above for a format.
bool parse(const std::string& text, input_format& out) {
  for (const auto& f : formats)
    if (text == f.name) {
      out = f.format;
      return true;
    }
  return false;
}

std::string shown(input_format f) {
  for (const auto& x : formats)
    if (x.format == f) return x.name;
  return "?";
}

// Shortest text that reads back as the same double, so 0.3 shows as 0.3 where std::to_string gives
// 0.300000. to_chars writes no terminating zero, hence the end pointer.
std::string shown(double x) {
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, x);
  return std::string(buf, r.ptr);
}

// Takes the integer knobs; doubles and formats match the plain overloads above exactly, and those
// win.
template <class T>
std::string shown(T x) {
  return std::to_string(x);
}

}  // namespace

// Splits at the first equals sign and returns false for a missing sign, an unknown knob or a value
// that does not parse. Ranges are not checked here; write_cohort tests the counts and age limits
// together, once all knobs are set.
bool set_knob(cohort_knobs& k, const std::string& assignment) {
  const auto eq = assignment.find('=');
  if (eq == std::string::npos) return false;
  const std::string key = assignment.substr(0, eq);
  const std::string val = assignment.substr(eq + 1);
  // The visited pointer's type selects the parse overload, so a knob of a new type needs an
  // alternative in knob_field and matching parse and shown functions.
  for (const auto& kn : knobs)
    if (key == kn.name)
      return std::visit([&](auto field) { return parse(val, k.*field); }, kn.field);
  return false;
}

// The numbers in this text repeat constants written out in write_cohort (0.8, 0.3, 0.2, the
// missing codes), so a change there must be made here too.
std::string cohort_help() {
  return "the cohort (every draw from the seed):\n"
         "- main study: a subject enters at a whole age from age_min to age_max and has one record a\n"
         " year, rmin to rmax of them; an event ends its records.\n"
         "- exposures: each subject has a true level of each exposure, normal with mean 1 and\n"
         " standard deviation 0.8; a record's true value is that level plus a normal deviation of\n"
         " standard deviation 0.3, and its surrogate the true value plus a normal error of standard\n"
         " deviation error_sd (values written times unit, to four decimals).\n"
         "- covariates: drawn anew at every record, apart from the exposures and from each other, in\n"
         " the order of their columns (error model only, both models, Cox model only): the 1st,\n"
         " 3rd, 5th, ... standard normal (to four decimals), the 2nd, 4th, 6th, ... 0 or 1 with\n"
         " chance 1/2 each. The validation study's covariates are drawn the same way.\n"
         "- events: at each record the subject fails with probability\n"
         " 1 - exp(-base_hazard * exp(beta * its true exposure 1 + 0.2 * each Cox covariate)).\n"
         "- validation study: nval subjects spread evenly over the main study's ages, vrmin to vrmax\n"
         " records a year apart; the reference values are the true exposures, the surrogates as in\n"
         " the main study; a record carries the missing code as exposure 1's reference with\n"
         " chance p_valmissing (-1, zek_timevarying -100, times unit).\n";
}

std::string knob_help() {
  const cohort_knobs defaults;
  std::string text = "knobs, each as knob=value (shown with its default):\n";
  for (const auto& kn : knobs) {
    std::string left = std::string("  ") + kn.name + "=" +
                       std::visit([&](auto field) { return shown(defaults.*field); }, kn.field);
    // Pads to column 24 but keeps at least two spaces and never cuts: 10 characters become 24, 30
    // become 32.
    left.resize(std::max<std::size_t>(left.size() + 2, 24), ' ');
    text += left + kn.meaning + "\n";
  }
  text += "formats:";
  for (const auto& f : formats) text += std::string(" ") + f.name;
  return text + "\n";
}

}  // namespace zek::gen
