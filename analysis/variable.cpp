#include "analysis/variable.hpp"

#include "analysis/reader.hpp"

namespace zek {

namespace {

// Every array of the data model with its extents, in the order of creation; set-up and release
// both walk this one list, so they cannot disagree on it.
template <class F>
void visit_arrays(variable& v, const input_layout& layout, F&& f) {
  const std::int64_t nm = v.nmain, nam = v.nage_main, nv = v.nval, nav = v.nage_val;
  const std::int64_t nex = v.nex, nd = std::int64_t{v.nex} + v.ncovm, ng = v.nageobs;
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
  f(v.zs_common, nm, nam, nex);
  f(v.covar_common, nm, nam, covm);
  f(v.betaes_naiv, nd);
  f(v.serror_naiv, nd);
  f(v.betaes_zek, nd);
  f(v.serror_zek, nd);
  // Created after every other array, and so released last.
  f(v.useind, when(layout.calibration_flag, nm), nam);
}

}  // namespace

std::string read_run_parameters(variable& v, const input_layout& layout) {
  FreeFormatReader in(run_file_name(v.pathname, v.procid, "runparams", ".dat"));
  for (const auto& p : layout.parameters) {
    in.begin_read();
    v.*p.member = in.read_int(p.name);
  }
  return in.path();
}

void size_data_model(variable& v, const input_layout& layout) {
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
  all.record_flags = all.residual_block = all.calibration_flag = true;
  visit_arrays(v, all, [](auto& a, auto...) { a.release(); });
}

}  // namespace zek
