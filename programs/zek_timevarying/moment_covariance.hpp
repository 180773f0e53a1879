#pragma once
// The covariance of the five moment estimates of all risk-set groups: the sandwich of
// M-estimators, clustered by validation subject within and across groups.
//
// Observation k of group g (x = xcom(k, g), y = ycom(k, g)) has the estimating functions
//   u1 = x - meanx, u2 = y - meany, u3 = (x x - meanx meanx) - varx,
//   u4 = (y y - meany meany) - vary, u5 = (y x - meany meanx) - covxy,
// whose group sums vanish at the group's moments. With J_g their summed derivative in the five
// moments and B_g = J_g^-1, block (a, b) of the covariance is B_a U_ab B_b', U_ab the sum of
// u(a, k2) u(b, k1)' over the pairs of an observation of group a and one of group b of the same
// validation subject.
#include "data_model/array.hpp"
#include "programs/zek_timevarying/variable.hpp"

namespace zek::timevarying {

// nd: the number of risk-set groups (the caller passes ngrp). st_erpsi (at least 5 nd by 5 nd)
// receives the covariance: moment j of group g (1 meanx, 2 meany, 3 varx, 4 vary, 5 covxy) at
// row and column (g - 1) 5 + j; every element of that block is written, the blocks below the
// diagonal as exact transposes of those above. Observations pair by subject identifier whatever
// its value, 0 included: a group's observations are its slots 1..cntcom(g). Reads cntcom, xcom,
// ycom, id_val and the moments; writes nothing else. A group whose moment equations are singular
// (it has no observation) stops the run with a message naming the group.
void parascore_grad(const variable& v, int nd, const View<double, 2>& st_erpsi);

}  // namespace zek::timevarying
