// Moves a start point that violates a bound or a linear constraint to the nearest point that
// satisfies all of them: minimise |d|^2 / 2 subject to the bounds shifted by x0 and the linear
// constraints, which their linearisation at x0 states exactly.
#include "numerics/ffsqp_internal.hpp"
#include "numerics/ql0001.hpp"

namespace zek::fsqp {

// g holds the constraint values at their own constraint indices, as the caller keeps them.
void initpt(State& st, int nparam, int nnl, int neq, int neqn, int nclin, int /*nctotl*/,
            int nrowa, V1 x0, V1 bndl, V1 bndu, VI iw, int leniw, V1 x, V1 bl, V1 bu, V1 g,
            V2 gradg, V1 a1, V1 cvec, V2 hess, V1 clamda, V1 bj, V1 w, int lenw) {
  st.info = 1;
  auto index_of = [&](int i) { return nnl + i <= st.nnineq ? nnl + i : nnl + i + neqn; };
  for (int i = 1; i <= nclin; ++i) {
    const int j = index_of(i);
    st.valnom = g(j);
    st.gradcn(nparam, j, x0, column(gradg, i));
  }
  for (int i = 1; i <= nparam; ++i) {
    bl(i) = bndl(i) - x0(i);
    bu(i) = bndu(i) - x0(i);
    cvec(i) = 0.0;
  }
  V2 a = a1.window(0, nrowa, nparam);
  // Rows in reverse order, so that the linear equalities, listed last, come first.
  for (int i = nclin; i >= 1; --i) {
    const int r = nclin - i + 1;
    bj(r) = -g(index_of(i));
    for (int k = 1; k <= nparam; ++k) a(r, k) = -gradg(k, i);
  }
  diagnl(nparam, 1.0, hess);
  nullvc(nparam, x);
  const int mnn = 2 * nparam + nrowa;
  iw(1) = 1;
  int infoql = 0;
  ql0001(nclin, neq - neqn, nrowa, nparam, nparam, mnn, hess, cvec.window(0, nparam), a,
         bj.window(0, nrowa), bl.window(0, nparam), bu.window(0, nparam), x.window(0, nparam),
         clamda.window(0, mnn), st.out(), infoql, 0, w.window(0, lenw), lenw,
         iw.window(0, leniw), leniw, st.qleps);
  if (infoql == 0) {
    for (int i = 1; i <= nparam; ++i) x0(i) = x0(i) + x(i);
    st.us->xisnew = true;
    for (int i = 1; i <= nclin; ++i) {
      const int j = index_of(i);
      st.constr(nparam, j, x0, g(j));
    }
    st.info = 0;
  }
  if (st.info == 1 && st.ipp != 0) {
    st.out() << " Error: No feasible point is found for the linear constraints\n\n";
  }
}

}  // namespace zek::fsqp
