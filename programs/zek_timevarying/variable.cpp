#include "programs/zek_timevarying/variable.hpp"

namespace zek::timevarying {

namespace {

// The program's own arrays with their extents, in the order of creation; allocation and release
// both walk this one list.
template <class F>
void visit_program_arrays(variable& v, F&& f) {
  const std::int64_t nm = v.nmain, nex = v.nex, ng = v.nageobs, no = v.valobs;
  f(v.dtcalc_valtmp, no, nex);
  f(v.ffqcalc_valtmp, no, nex);
  f(v.fnum, nm);
  f(v.fsub, ng, std::int64_t{2});
  f(v.ageobs, nm);
  f(v.cntcom, ng);
  f(v.xcom, no, ng);
  f(v.ycom, no, ng);
  f(v.meanx, ng);
  f(v.meany, ng);
  f(v.varx, ng);
  f(v.vary, ng);
  f(v.covxy, ng);
  f(v.acom_set, ng);
}

}  // namespace

void allocate_program_arrays(variable& v) {
  visit_program_arrays(v, [](auto& a, auto... dims) { a.allocate(dims...); });
}

void release_program_arrays(variable& v) {
  visit_program_arrays(v, [](auto& a, auto...) { a.release(); });
}

}  // namespace zek::timevarying
