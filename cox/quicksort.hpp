#pragma once
// Index sort of double keys. The exact sequence of exchanges is part of the contract: it fixes the
// order of subjects with equal exit times, and through it the order of records in every file
// written in subject order.
#include "data_model/array.hpp"

namespace zek {

// On return ind(1..n) is a permutation of 1..n with x(ind(1)) <= ... <= x(ind(n)); x is not
// changed. n < 1 leaves ind untouched. Not stable: equal keys come out in the order the
// partitions leave them.
void quicksort(int n, const Array<double, 1>& x, Array<int, 1>& ind);

}  // namespace zek
