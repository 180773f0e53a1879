#include "data_model/variable.hpp"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>

#include "data_model/memory.hpp"
#include "data_model/reader.hpp"

namespace zek {

namespace {

// Every array of the data model created at set-up, with its extents, in the order of creation;
// set-up and release both walk this one list, so they cannot disagree on it. The main study's
// record arrays are not among them: their rooms are those of the subjects read.
template <class F>
void visit_arrays(variable& v, const input_layout& layout, F&& f) {
  const std::int64_t nm = v.nmain, nv = v.nval, nav = v.nage_val;
  // No run has more distinct failure times, or risk-set groups, than subjects: a larger capacity
  // would hold nothing but cost memory in every array indexed by failure time or group.
  const std::int64_t nex = v.nex, nd = std::int64_t{v.nex} + v.ncovm,
                     ng = std::min<std::int64_t>(v.nageobs, v.nmain);
  const Dim covv(0, v.ncov);
  // An array the program does not have is created empty: any use of it is an index error.
  auto when = [](bool has, std::int64_t n) { return has ? n : std::int64_t{0}; };
  const bool flags = layout.record_flags, res = layout.residual_block;
  const std::int64_t fm = when(flags, nm);
  f(v.exunit, nex);
  f(v.exunit2, when(res, nex));
  f(v.expname, nex);
  f(v.covname, std::int64_t{v.ncovvm});
  f(v.xguess, when(layout.starting_values, nd));
  f(v.xupbd, when(layout.coefficient_bounds, nd));
  f(v.xlowbd, when(layout.coefficient_bounds, nd));
  f(v.sub_id_main, nm);
  f(v.j_main, nm);
  f(v.t_main, nm);
  f(v.del_main, nm);
  f(v.pd_main, fm);
  f(v.mis_main, fm);
  f(v.idmain_new, fm);
  f(v.jmain_new, fm);
  f(v.sub_id_val, nv);
  f(v.j_val, nv);
  f(v.t_val, nv);
  f(v.age_val, nv, nav);
  f(v.dtcalc_val, nv, nav, nex);
  f(v.ffqcalc_val, nv, nav, nex);
  f(v.covar_val, nv, nav, covv);
  f(v.zt_depval, nv, nav, nex);
  f(v.zs_depval, nv, nav, nex + v.ncov);
  f(v.ilow, nm);
  f(v.iup, nm);
  f(v.evcnt, nm);
  f(v.tf, ng);
  f(v.fsub, when(layout.failure_time_tie_groups, ng), std::int64_t{2});
  f(v.ageobs, when(layout.tie_group_exit_times, nm));
  f(v.fnum, when(layout.tie_group_exit_times, nm));
  f(v.ry_main, ng);
  f(v.ry_val, when(layout.validation_first_at_risk, ng));
  f(v.age_low, ng);
  f(v.age_up, ng);
  f(v.count4, ng);
  f(v.id_val, std::int64_t{v.valobs}, ng);
  f(v.xxcom, std::int64_t{v.valobs}, ng, nex + v.ncov);
  f(v.yycom, std::int64_t{v.valobs}, ng, nex);
  f(v.acom, ng, nex + v.ncov + 1, nex);
  f(v.rsquare, ng, nex);
  f(v.rsquare_set, ng, nex);
  f(v.acom_set, ng);
  const std::int64_t mg = when(layout.moment_calibration, ng);
  f(v.xcom, std::int64_t{v.valobs}, mg);
  f(v.ycom, std::int64_t{v.valobs}, mg);
  f(v.cntcom, mg);
  f(v.meanx, mg);
  f(v.meany, mg);
  f(v.varx, mg);
  f(v.vary, mg);
  f(v.covxy, mg);
  f(v.betaes_naiv, nd);
  f(v.serror_naiv, nd);
  f(v.betaes_zek, nd);
  f(v.serror_zek, nd);
}

// Every record array of the main study the layout's program has, with its columns (none for the
// arrays of one value per record): f(array, has, columns).
template <class F>
void visit_record_arrays(variable& v, const input_layout& layout, F&& f) {
  const Dim exps(1, v.nex), covs(1, v.ncovvm), none(1, 1);
  const bool flags = layout.record_flags, copies = layout.summary_copies;
  f(v.age_main, true, none);
  f(v.bc_main, true, none);
  f(v.period, flags, none);
  f(v.missing, flags, none);
  f(v.useind, layout.calibration_flag, none);
  f(v.zs_depmain, true, exps);
  f(v.zs_depmain_po, copies, exps);
  f(v.zs_depmain_res, layout.residual_block, exps);
  f(v.covar_main, true, covs);
  f(v.zshat_depmain, true, exps);
  f(v.zshat_depmain_po, copies, exps);
  f(v.zshat_depmainnew, flags, exps);
  f(v.agemain_new, flags, none);
  f(v.bcmain_new, flags, none);
  f(v.zsdepmain_new, flags, exps);
  f(v.covmain_new, flags, covs);
  f(v.zs_common, true, exps);
  f(v.covar_common, true, covs);
}

// Bytes of `count` elements of `size` bytes added to `bytes`; false on overflow.
bool add_bytes(std::int64_t& bytes, std::int64_t count, std::int64_t size) {
  std::int64_t b = 0;
  return !__builtin_mul_overflow(count, size, &b) && !__builtin_add_overflow(bytes, b, &bytes);
}

// The arrays the main-study file is read into, with their columns: f(array, columns).
template <class F>
void for_main_study_fields(variable& v, const input_layout& layout, F&& f) {
  f(v.age_main, 1);
  f(v.bc_main, 1);
  f(v.zs_depmain, v.nex);
  if (layout.residual_block && v.isres != 0) f(v.zs_depmain_res, v.nex);
  f(v.covar_main, v.ncovvm);
  if (layout.record_flags) {
    f(v.period, 1);
    f(v.missing, 1);
  }
  if (layout.calibration_flag) f(v.useind, 1);
}

}  // namespace

std::int64_t data_model_bytes(variable& v, const input_layout& layout) {
  std::int64_t bytes = 0;
  auto too_large = [](const char* name) {
    fail("the data model of this run would need more memory than 64 bits can count (array " +
         std::string(name) + ")");
  };
  visit_arrays(v, layout, [&](auto& a, auto... dims) {
    using A = std::remove_reference_t<decltype(a)>;
    using T = typename A::element_type;
    constexpr int R = sizeof...(dims);
    const Shape<R> shape(std::array<Dim, R>{Dim(dims)...}, a.name());
    if (!add_bytes(bytes, shape.size(), static_cast<std::int64_t>(sizeof(T)))) too_large(a.name());
  });
  // The main study as read: mainobs records of every field a record carries, and where each
  // subject's records start.
  const std::int64_t records = v.mainobs < 0 ? 0 : v.mainobs;
  if (!add_bytes(bytes, std::int64_t{v.nmain} + 1, sizeof(std::int64_t))) too_large("age_main");
  for_main_study_fields(v, layout, [&](auto& a, std::int64_t columns) {
    using T = typename std::remove_reference_t<decltype(a)>::element_type;
    std::int64_t n = 0;
    if (__builtin_mul_overflow(records, columns, &n) ||
        !add_bytes(bytes, n, static_cast<std::int64_t>(sizeof(T))))
      too_large(a.name());
  });
  return bytes;
}

std::string read_run_parameters(variable& v, const input_layout& layout) {
  FreeFormatReader in(run_file_name(v.pathname, v.procid, "runparams", ".dat"));
  for (const auto& p : layout.parameters) {
    in.begin_read();
    v.*p.member = in.read_int(p.name);
  }
  return in.path();
}

void require_data_model_memory(variable& v, const input_layout& layout,
                               const std::function<memory_limits()>& ask) {
  require_memory(
      data_model_bytes(v, layout),
      "the data model that the run parameters describe (nmain = " + std::to_string(v.nmain) +
          " subjects of mainobs = " + std::to_string(v.mainobs) + " records, nval = " +
          std::to_string(v.nval) + " of up to nage_val = " + std::to_string(v.nage_val) +
          ", nageobs = " + std::to_string(v.nageobs) + ", valobs = " + std::to_string(v.valobs) +
          ")",
      ask);
}

void size_data_model(variable& v, const input_layout& layout) {
  // A run that cannot fit stops before it creates anything, with what it would need; the
  // machine would otherwise end it without a word part of the way through.
  require_data_model_memory(v, layout, system_memory_limits);
  visit_arrays(v, layout, [](auto& a, auto... dims) { a.allocate(dims...); });
  // Names are texts of 10 characters, blank until read.
  v.expname.fill(std::string(kNameWidth, ' '));
  v.covname.fill(std::string(kNameWidth, ' '));
}

void allocvar(variable& v, const input_layout& layout) {
  const std::string file = read_run_parameters(v, layout);
  layout.derive_counts(v, file);
  size_data_model(v, layout);
}

void size_main_records(variable& v, const input_layout& layout, record_layout_ptr records) {
  visit_record_arrays(v, layout, [&](auto& a, bool has, Dim columns) {
    using A = std::remove_reference_t<decltype(a)>;
    if (!has || !records) {
      a.release();
    } else if constexpr (std::is_same_v<A, RecordArray<typename A::element_type, 2>>) {
      a.allocate(records);
    } else {
      a.allocate(records, columns);
    }
  });
}

void deallocvar(variable& v) {
  // Every array is released, whether the program has it or not: an empty one stays empty.
  input_layout all;
  all.record_flags = all.residual_block = all.calibration_flag = all.moment_calibration = true;
  all.tie_group_exit_times = true;
  visit_record_arrays(v, all, [](auto& a, bool, Dim) { a.release(); });
  visit_arrays(v, all, [](auto& a, auto...) { a.release(); });
}

}  // namespace zek
