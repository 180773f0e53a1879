#include "data_model/study_files.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "data_model/reader.hpp"
#include "data_model/writer.hpp"

namespace zek {

namespace {

[[noreturn]] void record_error(const std::string& path, std::int64_t record,
                               const std::string& why) {
  fail("file " + path + ", record " + std::to_string(record) + ": " + why);
}

std::string indexed(const char* what, std::int64_t i) {
  return std::string(what) + " " + std::to_string(i);
}

// Reads `count` values of one kind, one read each, from a small file.
template <class Store>
void read_values(const variable& v, const char* stem, std::int64_t count, const char* what,
                 Store&& store) {
  FreeFormatReader in(run_file_name(v.pathname, v.procid, stem, ".dat"));
  for (std::int64_t i = 1; i <= count; ++i) {
    in.begin_read();
    store(in, i, indexed(what, i));
  }
}

// A subject is a run of consecutive records with one identifier: an identifier that comes back
// after another subject's records would make a second subject of its records, its history cut in
// two (its window or cumulative summaries started again), and where the subjects then outnumber
// the run parameters' count the message would name a record far from the cause. So the first
// identifier that comes back, in file order, stops the run before any count is checked: a file
// sorted by age, as a long-format export gives it, gets this message.
void require_consecutive_subjects(const Array<int, 1>& ids, std::int64_t nrec,
                                  const std::string& path) {
  // Identifiers ascending from run to run cannot come back: no search is needed.
  bool ascending = true;
  for (std::int64_t i = 2; i <= nrec && ascending; ++i) ascending = ids(i) >= ids(i - 1);
  if (ascending) return;
  struct run {
    int id;
    std::int64_t first, last;
  };
  std::vector<run> runs;
  for (std::int64_t i = 1; i <= nrec; ++i)
    if (i == 1 || ids(i) != ids(i - 1)) {
      runs.push_back({ids(i), i, i});
    } else {
      runs.back().last = i;
    }
  // The runs by identifier, each identifier's in file order (the run's place breaks ties): every
  // run after the first of its identifier is a return, and the earliest of them in the file is
  // the one reported.
  std::vector<std::pair<int, std::size_t>> order(runs.size());
  for (std::size_t q = 0; q < order.size(); ++q) order[q] = {runs[q].id, q};
  std::sort(order.begin(), order.end());
  std::size_t head = 0, back = 0, back_head = 0;
  bool found = false;
  for (std::size_t q = 0; q < order.size(); ++q) {
    if (q == 0 || order[q].first != order[q - 1].first) {
      head = order[q].second;
      continue;
    }
    if (!found || order[q].second < back) {
      back = order[q].second;
      back_head = head;
      found = true;
    }
  }
  if (!found) return;
  const run& first = runs[back_head];
  const std::string before =
      first.first == first.last
          ? "its record " + std::to_string(first.first) + " came"
          : "its records " + std::to_string(first.first) + " to " + std::to_string(first.last) +
                " came";
  record_error(path, runs[back].first,
               "identifier " + std::to_string(first.id) +
                   " comes back after other subjects' records (" + before +
                   " before them); a subject's records must be consecutive, one block of records "
                   "per identifier");
}

// Groups records 1..nrec into subjects by adjacent equal identifiers; place(i, k, j) stores record
// i as record j of subject k. A subject's ages, age(i), must increase strictly from record to
// record: its last record is its exit, and a record after that exit, or two at one age, would put
// it into a risk set after it left, or twice into one. Returns the number of subjects.
template <class Age, class Place>
std::int64_t group_records(const Array<int, 1>& ids, std::int64_t nrec, std::int64_t max_subjects,
                           std::int64_t max_records, const std::string& path,
                           const char* subjects_param, const char* records_param, Age&& age,
                           Place&& place) {
  require_consecutive_subjects(ids, nrec, path);
  std::int64_t k = 0, j = 0;
  for (std::int64_t i = 1; i <= nrec; ++i) {
    if (i == 1 || ids(i) != ids(i - 1)) {
      ++k;
      j = 0;
      if (k > max_subjects)
        record_error(path, i,
                     "subject " + std::to_string(k) + " (identifier " + std::to_string(ids(i)) +
                         ") is more than " + subjects_param + " = " + std::to_string(max_subjects) +
                         " subjects");
    }
    ++j;
    if (j > max_records)
      record_error(path, i,
                   "subject " + std::to_string(k) + " (identifier " + std::to_string(ids(i)) +
                       ") has more than " + records_param + " = " + std::to_string(max_records) +
                       " records");
    if (j > 1 && !(age(i) > age(i - 1)))
      record_error(path, i,
                   "subject " + std::to_string(k) + " (identifier " + std::to_string(ids(i)) +
                       ") has age " + format_real(age(i)) + " after age " +
                       format_real(age(i - 1)) + " in record " + std::to_string(i - 1) +
                       "; a subject's records must be in ascending age, each older than the one "
                       "before");
    place(i, k, j);
  }
  if (k < max_subjects)
    fail("file " + path + ": holds " + std::to_string(k) + " subjects in its " +
         std::to_string(nrec) + " records, but " + subjects_param + " = " +
         std::to_string(max_subjects));
  return k;
}

// A name of an exposure or covariate as written, and where.
struct written_name {
  std::string text;
  const char* kind;  // "exposure" or "covariate"
  std::int64_t index;
  std::string file;
};

// Names that differ as written but are one name as kept: the report and the table would show two
// coefficients under one name. A warning for each name that meets an earlier one so.
void warn_names_cut_alike(const std::vector<written_name>& names) {
  std::map<std::string, std::size_t> first;  // a kept name and the first name kept as it
  for (std::size_t n = 0; n < names.size(); ++n) {
    const written_name& b = names[n];
    const std::string kept = kept_name(b.text);
    const auto [at, fresh] = first.try_emplace(kept, n);
    if (fresh) continue;
    const written_name& a = names[at->second];
    if (a.text == b.text || (a.text.size() <= kNameWidth && b.text.size() <= kNameWidth)) continue;
    const auto shown = [](const written_name& w) {
      return echo_token(w.text) + " (" + w.kind + " " + std::to_string(w.index) + ", file " +
             w.file + ")";
    };
    warn("the names " + shown(a) + " and " + shown(b) + " are both " +
         echo_token(trim_right(kept)) + " when cut to the " + std::to_string(kNameWidth) +
         " characters a name keeps: the report and the table cannot tell them apart");
  }
}

// Records after the count the run parameters give are not read; a file that holds any says so.
void warn_records_not_read(const FreeFormatReader& in, std::uint64_t records_end,
                           const char* count_param, std::int64_t count) {
  if (!in.values_after_line_of(records_end)) return;
  warn("file " + in.path() + " holds more than the " + count_param + " = " + std::to_string(count) +
       " records of the run parameters: the records after record " + std::to_string(count) +
       " are not read");
}

// The missing codes are compared with the values divided by the unit, so under a unit other than
// 1 a value written as the bare code is a value. `count` records hold such a value of exposure 1
// as read, the first of them record `first` (from 1) as `what`. One warning for the file.
struct codes_as_read {
  std::int64_t first = 0, count = 0;
  std::string what;
  void add(std::int64_t record, const char* value) {
    if (count++ == 0) first = record, what = value;
  }
};
void warn_of_codes_as_read(const variable& v, const std::string& path, double code,
                           const codes_as_read& coded) {
  if (coded.count == 0) return;
  const double unit = v.exunit(1);
  const std::int64_t others = coded.count - 1;
  const std::string more =
      others == 0   ? ""
      : others == 1 ? " (as is 1 more record of the file)"
                    : " (as are " + std::to_string(others) + " more records of the file)";
  warn("file " + path + ", record " + std::to_string(coded.first) + ": " + coded.what + " is " +
       format_real(code) + ", the missing code as written for a unit of 1, but the unit of "
       "exposure 1 in " + run_file_name(v.pathname, v.procid, "exunit", ".dat") + " is " +
       format_real(unit) + ": the code is compared after the division by the unit, so this value "
       "is analysed as " + format_real(code / unit) + ", not as missing" + more +
       "; under that unit a missing value is written " + format_real(code * unit) +
       ", the code times the unit");
}

// An event on a record before a subject's last is no event of the analysis: the subject's event
// is its last record's, at its exit. `last(k)` is the last record of subject k (from 1).
template <class Event, class Last>
void warn_of_events_before_the_exit(const variable& v, const std::string& path, const Event& event,
                                    const Last& last) {
  std::int64_t count = 0, first = 0, i = 1;
  int subject = 0;
  for (int k = 1; k <= v.nmain; ++k)
    for (; i <= last(k); ++i)
      if (i < last(k) && event(i)) {
        if (count++ == 0) first = i, subject = k;
      }
  if (count == 0) return;
  const std::string more =
      count == 1   ? ""
      : count == 2 ? " (as has 1 more record of the file)"
                   : " (as have " + std::to_string(count - 1) + " more records of the file)";
  warn("file " + path + ", record " + std::to_string(first) + ": subject " +
       std::to_string(subject) + " (identifier " + std::to_string(v.sub_id_main(subject)) +
       ") has an event on a record before its last" + more +
       "; a subject's event is that of its last record, which gives its exit time, and an event "
       "before it is not counted: end each subject's records at its event, or set the event "
       "indicator of the earlier records to 0");
}

double scaled(double value, double unit, const std::string& path, std::int64_t record) {
  const double s = value / unit;
  if (!std::isfinite(s)) record_error(path, record, "exposure value divided by its unit overflows");
  return s;
}

}  // namespace

std::string missing_codes_follow_the_unit() {
  return "the missing codes of the study files are compared after the division by the unit: "
         "under a new unit, write a missing value as the code times that unit";
}

void study_buffers::allocate(const variable& v) {
  const std::int64_t vo = v.valobs;
  sub_id_valtmp.allocate(vo);
  age_valtmp.allocate(vo);
  dtcalc_valtmp.allocate(vo, v.nex);
  ffqcalc_valtmp.allocate(vo, v.nex);
  covar_valtmp.allocate(vo, v.ncov);
}

void study_buffers::release() {
  sub_id_valtmp.release();
  age_valtmp.release();
  dtcalc_valtmp.release();
  ffqcalc_valtmp.release();
  covar_valtmp.release();
}

std::vector<std::string_view> input_file_stems(const input_layout& layout) {
  std::vector<std::string_view> stems = {"runparams"};
  if (layout.covariance_structure_file) stems.push_back("covpara");
  for (const char* stem : {"exunit", "expnames", "covnames"}) stems.push_back(stem);
  if (layout.starting_values) stems.push_back("xinitial");
  if (layout.coefficient_bounds)
    for (const char* stem : {"xupbound", "xlowbound"}) stems.push_back(stem);
  for (const char* stem : {"main", "validation"}) stems.push_back(stem);
  return stems;
}

void check_input_files(const variable& v, const input_layout& layout) {
  for (const std::string_view stem : input_file_stems(layout))
    check_input_file(run_file_name(v.pathname, v.procid, stem, ".dat"));
}

void read_small_files(variable& v, const input_layout& layout) {
  const std::int64_t nd = std::int64_t{v.nex} + v.ncovm;
  read_values(v, "exunit", v.nex, "unit of exposure",
              [&](FreeFormatReader& in, std::int64_t i, const std::string& what) {
                v.exunit(i) = in.read_real(what);
                if (v.exunit(i) == 0.0) in.error(what + " is 0; exposures are divided by it");
              });
  std::vector<written_name> names;
  read_values(v, "expnames", v.nex, "name of exposure",
              [&](FreeFormatReader& in, std::int64_t i, const std::string& what) {
                names.push_back({in.read_text(what), "exposure", i, in.path()});
                v.expname(i) = kept_name(names.back().text);
              });
  read_values(v, "covnames", v.ncovm, "name of covariate",
              [&](FreeFormatReader& in, std::int64_t i, const std::string& what) {
                names.push_back({in.read_text(what), "covariate", i, in.path()});
                v.covname(i) = kept_name(names.back().text);
              });
  warn_names_cut_alike(names);
  if (layout.starting_values)
    read_values(v, "xinitial", nd, "starting value of coefficient",
                [&](FreeFormatReader& in, std::int64_t i, const std::string& what) {
                  v.xguess(i) = in.read_real(what);
                });
  if (!layout.coefficient_bounds) return;
  read_values(v, "xupbound", nd, "upper bound of coefficient",
              [&](FreeFormatReader& in, std::int64_t i, const std::string& what) {
                v.xupbd(i) = in.read_real(what);
              });
  read_values(v, "xlowbound", nd, "lower bound of coefficient",
              [&](FreeFormatReader& in, std::int64_t i, const std::string& what) {
                v.xlowbd(i) = in.read_real(what);
              });
  // A box without a point: no fit could start.
  for (std::int64_t i = 1; i <= nd; ++i)
    if (v.xlowbd(i) > v.xupbd(i))
      fail("coefficient " + std::to_string(i) + ": its lower bound " + format_real(v.xlowbd(i)) +
           " in " + run_file_name(v.pathname, v.procid, "xlowbound", ".dat") +
           " is above its upper bound " + format_real(v.xupbd(i)) + " in " +
           run_file_name(v.pathname, v.procid, "xupbound", ".dat"));
}

void read_main_study(variable& v, study_buffers&, const input_layout& layout) {
  FreeFormatReader in(run_file_name(v.pathname, v.procid, "main", ".dat"));
  const std::string& path = in.path();
  if (v.mainobs < 1)
    fail("file " + path + ": mainobs = " + std::to_string(v.mainobs) +
         " in the run parameters; the main study needs at least one record");
  const bool residual = layout.residual_block && v.isres != 0;
  const int nex = v.nex, ncovvm = v.ncovvm;

  // Consecutive records of one identifier are one subject's, so the records in file order are
  // the subjects' records in the order of the record arrays: each value goes straight to its
  // place, record i (from 1) at slot i - 1, and only the identifiers are kept aside to group them.
  const std::int64_t n = v.mainobs;
  const auto slots = [n](std::int64_t columns) { return static_cast<std::size_t>(n * columns); };
  Array<int, 1> ids("sub_id_main as read");
  ids.allocate(n);
  RecordArray<double, 2>::storage age(slots(1)), bc(slots(1));
  RecordArray<double, 3>::storage zs(slots(nex)), res(slots(residual ? nex : 0)),
      cov(slots(ncovvm));
  RecordArray<int, 2>::storage period(slots(layout.record_flags ? 1 : 0)),
      missing(slots(layout.record_flags ? 1 : 0)), useind(slots(layout.calibration_flag ? 1 : 0));
  const auto at = [](std::int64_t i, std::int64_t columns, std::int64_t c) {
    return static_cast<std::size_t>((i - 1) * columns + (c - 1));
  };
  // Record i's values, read by `part` from the start of its read.
  const auto read_record = [&](FreeFormatReader& part, std::int64_t i) {
    ids(i) = part.read_int("the subject identifier");
    double& age_i = age[at(i, 1, 1)];
    double& bc_i = bc[at(i, 1, 1)];
    age_i = part.read_real("the age");
    bc_i = part.read_real("the event indicator");
    // The likelihood counts an event only where the indicator is 1, the case counts sum it: any
    // other value would make the two disagree.
    if (bc_i != 0.0 && bc_i != 1.0)
      part.error("the event indicator is " + format_real(bc_i) + "; it must be 0 or 1");
    for (int e = 1; e <= nex; ++e) zs[at(i, nex, e)] = part.read_real({"surrogate exposure", e});
    if (residual)
      for (int e = 1; e <= nex; ++e)
        res[at(i, nex, e)] = part.read_real({"residual-method exposure", e});
    for (int c = 1; c <= ncovvm; ++c) cov[at(i, ncovvm, c)] = part.read_real({"covariate", c});
    if (layout.record_flags) {
      period[at(i, 1, 1)] = part.read_int("the period flag");
      missing[at(i, 1, 1)] = part.read_int("the missing flag");
    }
    if (layout.calibration_flag) useind[at(i, 1, 1)] = part.read_int("the calibration flag");
  };
  std::optional<std::uint64_t> records_end =
      read_records_by_lines(in, n, v.nthreads, kFileBytesPerThread, read_record);
  if (!records_end) {
    for (std::int64_t i = 1; i <= n; ++i) {
      in.begin_read();
      read_record(in, i);
    }
    records_end = in.position();
  }
  warn_records_not_read(in, *records_end, "mainobs", n);

  if (layout.main_missing_code && v.exunit(1) != 1.0 && nex >= 1) {
    codes_as_read coded;
    for (std::int64_t i = 1; i <= n; ++i)
      if (zs[at(i, nex, 1)] == *layout.main_missing_code) coded.add(i, "exposure 1");
    warn_of_codes_as_read(v, path, *layout.main_missing_code, coded);
  }
  // Scaled exposure by exposure, each over the records in file order: the first value that
  // overflows is the one reported.
  for (int e = 1; e <= nex; ++e)
    for (std::int64_t i = 1; i <= n; ++i)
      zs[at(i, nex, e)] = scaled(zs[at(i, nex, e)], v.exunit(e), path, i);
  if (residual) {
    v.exunit2.copy_from(v.exunit);
    for (int e = 1; e <= nex; ++e)
      for (std::int64_t i = 1; i <= n; ++i)
        res[at(i, nex, e)] = scaled(res[at(i, nex, e)], v.exunit2(e), path, i);
  }

  std::vector<std::int64_t> first(static_cast<std::size_t>(v.nmain) + 1);
  const auto age_of = [&](std::int64_t i) { return age[at(i, 1, 1)]; };
  group_records(ids, n, v.nmain, v.nage_main, path, "nmain", "nage_main", age_of,
                [&](std::int64_t i, std::int64_t k, std::int64_t j) {
                  if (j == 1) v.sub_id_main(k) = ids(i);
                  first[static_cast<std::size_t>(k)] = i;
                  v.j_main(k) = static_cast<int>(j);
                });
  ids.release();
  warn_of_events_before_the_exit(
      v, path, [&](std::int64_t i) { return bc[at(i, 1, 1)] == 1.0; },
      [&](int k) { return first[static_cast<std::size_t>(k)]; });

  // Every record array held the records of an earlier study, if any: none of them is kept.
  const record_layout_ptr records = RecordLayout::from_offsets(std::move(first), "age_main");
  size_main_records(v, layout, nullptr);
  v.age_main.adopt(records, std::move(age));
  v.bc_main.adopt(records, std::move(bc));
  v.zs_depmain.adopt(records, Dim(1, nex), std::move(zs));
  if (residual) v.zs_depmain_res.adopt(records, Dim(1, nex), std::move(res));
  v.covar_main.adopt(records, Dim(1, ncovvm), std::move(cov));
  if (layout.record_flags) {
    v.period.adopt(records, std::move(period));
    v.missing.adopt(records, std::move(missing));
  }
  if (layout.calibration_flag) v.useind.adopt(records, std::move(useind));

  for (int k = 1; k <= v.nmain; ++k) {
    const int last = v.j_main(k);
    v.t_main(k) = v.age_main(k, last);
    v.del_main(k) = v.bc_main(k, last);
    if (layout.record_flags) {
      v.pd_main(k) = v.period(k, last);
      v.mis_main(k) = v.missing(k, last);
    }
  }
}

void read_validation_study(variable& v, study_buffers& b, const input_layout& layout) {
  FreeFormatReader in(run_file_name(v.pathname, v.procid, "validation", ".dat"));
  const std::string& path = in.path();
  if (v.valobs < 1)
    fail("file " + path + ": valobs = " + std::to_string(v.valobs) +
         " in the run parameters; the validation study needs at least one record");
  const int nex = v.nex;

  b.allocate(v);
  for (std::int64_t i = 1; i <= v.valobs; ++i) {
    in.begin_read();
    b.sub_id_valtmp(i) = in.read_int("the subject identifier");
    b.age_valtmp(i) = in.read_real("the age");
    for (int e = 1; e <= nex; ++e) {
      b.dtcalc_valtmp(i, e) = in.read_real({"reference value of exposure", e});
      b.ffqcalc_valtmp(i, e) = in.read_real({"surrogate value of exposure", e});
    }
    for (int c = 1; c <= v.ncov; ++c) b.covar_valtmp(i, c) = in.read_real({"covariate", c});
  }
  warn_records_not_read(in, in.position(), "valobs", v.valobs);
  if (v.exunit(1) != 1.0 && nex >= 1) {
    const double code = layout.validation_missing_code;
    codes_as_read coded;
    for (std::int64_t i = 1; i <= v.valobs; ++i) {
      if (b.dtcalc_valtmp(i, 1) == code) {
        coded.add(i, "the reference value of exposure 1");
      } else if (b.ffqcalc_valtmp(i, 1) == code) {
        coded.add(i, "the surrogate value of exposure 1");
      }
    }
    warn_of_codes_as_read(v, path, code, coded);
  }

  for (int e = 1; e <= nex; ++e)
    for (std::int64_t i = 1; i <= v.valobs; ++i) {
      b.ffqcalc_valtmp(i, e) = scaled(b.ffqcalc_valtmp(i, e), v.exunit(e), path, i);
      b.dtcalc_valtmp(i, e) = scaled(b.dtcalc_valtmp(i, e), v.exunit(e), path, i);
    }

  const auto age_of = [&](std::int64_t i) { return b.age_valtmp(i); };
  group_records(b.sub_id_valtmp, v.valobs, v.nval, v.nage_val, path, "nval", "nage_val", age_of,
                [&](std::int64_t i, std::int64_t k, std::int64_t j) {
                  v.sub_id_val(k) = b.sub_id_valtmp(i);
                  for (int e = 1; e <= nex; ++e) {
                    v.dtcalc_val(k, j, e) = b.dtcalc_valtmp(i, e);
                    v.ffqcalc_val(k, j, e) = b.ffqcalc_valtmp(i, e);
                  }
                  v.age_val(k, j) = b.age_valtmp(i);
                  for (int c = 1; c <= v.ncov; ++c) v.covar_val(k, j, c) = b.covar_valtmp(i, c);
                  v.j_val(k) = static_cast<int>(j);
                });

  b.release();
  for (int k = 1; k <= v.nval; ++k) v.t_val(k) = v.age_val(k, v.j_val(k));
}

}  // namespace zek
