#include "cox/quicksort.hpp"

namespace zek {

void quicksort(int n, const Array<double, 1>& x, Array<int, 1>& ind) {
  if (n < 1) return;
  for (int p = 1; p <= n; ++p) ind(p) = p;

  // Pending segments: the larger part of every split is stacked, so at most log2(n) of them
  // wait at once; 32 serve every 32-bit n.
  Array<int, 1> il("quicksort_il"), iu("quicksort_iu");
  il.allocate(32);
  iu.allocate(32);
  int m = 1;
  int i = 1, j = n;
  int k = 0, l = 0, ij = 0, it = 0;
  double t = 0.0;
  double r = 0.375;  // pivot fraction; every value it takes is a multiple of 1/128

  enum class at { top, central, choice, pop, insertion };
  at step = at::top;
  for (;;) {
    switch (step) {
      case at::top:
        if (i >= j) {
          step = at::pop;
          break;
        }
        if (r <= 0.5898437) {
          r = r + 0.0390625;
        } else {
          r = r - 0.21875;
        }
        step = at::central;
        break;

      case at::central: {
        k = i;
        ij = i + static_cast<int>(r * static_cast<double>(j - i));
        it = ind(ij);
        t = x(it);
        // Median of three: afterwards key(i) <= t <= key(j) and position ij holds `it`.
        if (x(ind(i)) > t) {
          ind(ij) = ind(i);
          ind(i) = it;
          it = ind(ij);
          t = x(it);
        }
        l = j;
        if (x(ind(j)) < t) {
          ind(ij) = ind(j);
          ind(j) = it;
          it = ind(ij);
          t = x(it);
          if (x(ind(i)) > t) {
            ind(ij) = ind(i);
            ind(i) = it;
            it = ind(ij);
            t = x(it);
          }
        }
        // Partition; both scans stop on keys equal to t.
        for (;;) {
          do {
            --l;
          } while (x(ind(l)) > t);
          do {
            ++k;
          } while (x(ind(k)) < t);
          if (k > l) break;
          const int swap = ind(l);
          ind(l) = ind(k);
          ind(k) = swap;
        }
        if (l - i > j - k) {
          il(m) = i;
          iu(m) = l;
          i = k;
        } else {
          il(m) = k;
          iu(m) = j;
          j = l;
        }
        ++m;
        step = at::choice;
        break;
      }

      case at::choice:
        if (j - i >= 11) {
          step = at::central;
        } else if (i == 1) {
          step = at::top;
        } else {
          step = at::insertion;
        }
        break;

      case at::pop:
        --m;
        if (m == 0) return;
        i = il(m);
        j = iu(m);
        step = at::choice;
        break;

      case at::insertion:
        // Straight insertion of i..j (i >= 2). The key at i-1 already bounds the segment from
        // below; the explicit bound at i is a guard that never changes the result.
        for (int p = i; p <= j - 1; ++p) {
          const int moving = ind(p + 1);
          const double key = x(moving);
          if (x(ind(p)) <= key) continue;
          int q = p;
          do {
            ind(q + 1) = ind(q);
            --q;
          } while (q >= i && key < x(ind(q)));
          ind(q + 1) = moving;
        }
        step = at::pop;
        break;
    }
  }
}

}  // namespace zek
