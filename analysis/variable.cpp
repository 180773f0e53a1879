#include "analysis/variable.hpp"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>

#include "analysis/reader.hpp"

namespace zek {

namespace {

// Every array of the data model with its extents, in the order of creation; set-up and release
// both walk this one list, so they cannot disagree on it.
template <class F>
void visit_arrays(variable& v, const input_layout& layout, F&& f) {
  const std::int64_t nm = v.nmain, nam = v.nage_main, nv = v.nval, nav = v.nage_val;
  // No run has more distinct failure times, or risk-set groups, than subjects: a larger capacity
  // would hold nothing but cost memory in every array indexed by failure time or group.
  const std::int64_t nex = v.nex, nd = std::int64_t{v.nex} + v.ncovm,
                     ng = std::min<std::int64_t>(v.nageobs, v.nmain);
  const Dim covm(0, v.ncovvm), covv(0, v.ncov);
  // An array the program does not have is created empty: any use of it is an index error.
  auto when = [](bool has, std::int64_t n) { return has ? n : std::int64_t{0}; };
  const bool flags = layout.record_flags, res = layout.residual_block;
  const std::int64_t fm = when(flags, nm), rm = when(res, nm), pm = when(layout.summary_copies, nm);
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
  f(v.age_main, nm, nam);
  f(v.bc_main, nm, nam);
  f(v.period, fm, nam);
  f(v.missing, fm, nam);
  f(v.zs_depmain, nm, nam, nex);
  f(v.zs_depmain_po, pm, nam, nex);
  f(v.zs_depmain_res, rm, nam, nex);
  f(v.covar_main, nm, nam, covm);
  f(v.zshat_depmain, nm, nam, nex);
  f(v.zshat_depmain_po, pm, nam, nex);
  f(v.zshat_depmainnew, fm, nam, nex);
  f(v.idmain_new, fm);
  f(v.jmain_new, fm);
  f(v.agemain_new, fm, nam);
  f(v.bcmain_new, fm, nam);
  f(v.zsdepmain_new, fm, nam, nex);
  f(v.covmain_new, fm, nam, covm);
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
  f(v.ry_main, ng);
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
  f(v.zs_common, nm, nam, nex);
  f(v.covar_common, nm, nam, covm);
  f(v.betaes_naiv, nd);
  f(v.serror_naiv, nd);
  f(v.betaes_zek, nd);
  f(v.serror_zek, nd);
  // Created after every other array, and so released last.
  f(v.useind, when(layout.calibration_flag, nm), nam);
}

// Bytes of memory available to this process: what the system reports available, bounded by the
// process's address-space limit; -1 when neither can be read.
std::int64_t available_memory() {
  std::int64_t avail = -1;
  std::ifstream meminfo("/proc/meminfo");
  for (std::string key; meminfo >> key;) {
    std::int64_t kb = 0;
    meminfo >> kb;
    if (key == "MemAvailable:") {
      avail = kb * 1024;
      break;
    }
    meminfo.ignore(256, '\n');
  }
  return avail;
}

std::string megabytes(std::int64_t bytes) {
  return std::to_string((bytes + (1 << 20) - 1) >> 20) + " MB";
}

}  // namespace

std::int64_t data_model_bytes(variable& v, const input_layout& layout) {
  std::int64_t bytes = 0;
  visit_arrays(v, layout, [&](auto& a, auto... dims) {
    using A = std::remove_reference_t<decltype(a)>;
    using T = typename A::element_type;
    constexpr int R = sizeof...(dims);
    const Shape<R> shape(std::array<Dim, R>{Dim(dims)...}, a.name());
    std::int64_t b = 0;
    if (__builtin_mul_overflow(shape.size(), static_cast<std::int64_t>(sizeof(T)), &b) ||
        __builtin_add_overflow(bytes, b, &bytes))
      fail("the data model of this run would need more memory than 64 bits can count (array " +
           std::string(a.name()) + ")");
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

void size_data_model(variable& v, const input_layout& layout) {
  // A run that cannot fit stops before it creates anything, with what it would need; the
  // machine would otherwise end it without a word part of the way through.
  const std::int64_t need = data_model_bytes(v, layout);
  const std::int64_t have = available_memory();
  if (have >= 0 && need > have)
    fail("the data model of this run needs " + megabytes(need) + " (nmain = " +
         std::to_string(v.nmain) + " subjects of up to nage_main = " + std::to_string(v.nage_main) +
         " records, nval = " + std::to_string(v.nval) +
         " of up to nage_val = " + std::to_string(v.nage_val) +
         ", nageobs = " + std::to_string(v.nageobs) + ", valobs = " + std::to_string(v.valobs) +
         "), more than the " + megabytes(have) + " of memory available: check the run parameters");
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

void deallocvar(variable& v) {
  // Every array is released, whether the program has it or not: an empty one stays empty.
  input_layout all;
  all.record_flags = all.residual_block = all.calibration_flag = all.moment_calibration = true;
  visit_arrays(v, all, [](auto& a, auto...) { a.release(); });
}

}  // namespace zek
