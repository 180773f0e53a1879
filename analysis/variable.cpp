#include "analysis/variable.hpp"

#include "analysis/reader.hpp"

namespace zek {

namespace {

// Every array of the data model with its extents, in the order of creation; set-up and release
// both walk this one list, so they cannot disagree on it.
template <class F>
void visit_arrays(variable& v, F&& f) {
  const std::int64_t nm = v.nmain, nam = v.nage_main, nv = v.nval, nav = v.nage_val;
  const std::int64_t nex = v.nex, nd = std::int64_t{v.nex} + v.ncovm, ng = v.nageobs;
  const Dim covm(0, v.ncovvm), covv(0, v.ncov);
  f(v.exunit, nex);
  f(v.exunit2, nex);
  f(v.expname, nex);
  f(v.covname, std::int64_t{v.ncovvm});
  f(v.xguess, nd);
  f(v.xupbd, nd);
  f(v.xlowbd, nd);
  f(v.sub_id_main, nm);
  f(v.j_main, nm);
  f(v.t_main, nm);
  f(v.del_main, nm);
  f(v.pd_main, nm);
  f(v.mis_main, nm);
  f(v.age_main, nm, nam);
  f(v.bc_main, nm, nam);
  f(v.period, nm, nam);
  f(v.missing, nm, nam);
  f(v.zs_depmain, nm, nam, nex);
  f(v.zs_depmain_po, nm, nam, nex);
  f(v.zs_depmain_res, nm, nam, nex);
  f(v.covar_main, nm, nam, covm);
  f(v.zshat_depmain, nm, nam, nex);
  f(v.zshat_depmain_po, nm, nam, nex);
  f(v.zshat_depmainnew, nm, nam, nex);
  f(v.idmain_new, nm);
  f(v.jmain_new, nm);
  f(v.agemain_new, nm, nam);
  f(v.bcmain_new, nm, nam);
  f(v.zsdepmain_new, nm, nam, nex);
  f(v.covmain_new, nm, nam, covm);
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
}

void check_parameters(const variable& v, const std::string& file) {
  auto bad = [&](const std::string& why) { fail("run parameters in " + file + ": " + why); };
  const struct {
    const char* name;
    int value;
  } counts[] = {{"nmain", v.nmain},     {"nval", v.nval},     {"nageobs", v.nageobs},
                {"nage_val", v.nage_val}, {"nage_main", v.nage_main}, {"mainobs", v.mainobs},
                {"valobs", v.valobs},   {"ncovm", v.ncovm},   {"ncove", v.ncove},
                {"ncovem", v.ncovem}};
  for (const auto& c : counts)
    if (c.value < 0) bad(std::string(c.name) + " = " + std::to_string(c.value) + " is negative");
  if (v.nex < 1) bad("nex = " + std::to_string(v.nex) + ", at least one exposure is needed");
  if (v.isres != 0 && v.isres != 1)
    bad("isres = " + std::to_string(v.isres) + ", it must be 0 or 1");
  if (v.month1 < 1) bad("month1 = " + std::to_string(v.month1) + ", it must be at least 1");
  if (v.month < v.month1)
    bad("month = " + std::to_string(v.month) + " is less than month1 = " +
        std::to_string(v.month1));
}

}  // namespace

void derive_counts(variable& v) {
  if (v.isres == 1) {
    v.ncov = v.ncove;
  } else {
    v.ncov = v.ncove + v.ncovm;
  }
  v.ncovm = v.ncovm + v.ncovem;
  v.ncovvm = v.ncove + v.ncovm;
}

void allocvar(variable& v) {
  FreeFormatReader in(run_file_name(v.pathname, v.procid, "runparams", ".dat"));
  int* const targets[] = {&v.nmain, &v.nval,   &v.nageobs,  &v.nage_val, &v.nage_main, &v.nex,
                          &v.isres, &v.istype, &v.mainobs,  &v.valobs,   &v.groupnum,  &v.month,
                          &v.month1, &v.ncovm, &v.ncove,    &v.ncovem};
  const char* const names[] = {"nmain",   "nval",   "nageobs",  "nage_val", "nage_main", "nex",
                               "isres",   "istype", "mainobs",  "valobs",   "groupnum",  "month",
                               "month1",  "ncovm",  "ncove",    "ncovem"};
  for (int k = 0; k < 16; ++k) {
    in.begin_read();
    *targets[k] = in.read_int(names[k]);
  }
  check_parameters(v, in.path());
  derive_counts(v);
  visit_arrays(v, [](auto& a, auto... dims) { a.allocate(dims...); });
  // Names are texts of 10 characters, blank until read.
  v.expname.fill(std::string(kNameWidth, ' '));
  v.covname.fill(std::string(kNameWidth, ' '));
}

void deallocvar(variable& v) {
  visit_arrays(v, [](auto& a, auto...) { a.release(); });
}

}  // namespace zek
