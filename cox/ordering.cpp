#include "cox/ordering.hpp"

#include <algorithm>
#include <string>
#include <tuple>
#include <type_traits>

#include "data_model/threads.hpp"
#include "data_model/writer.hpp"
#include "cox/quicksort.hpp"

namespace zek {

namespace {

void require_record_extent(std::int64_t extent, int ntm, const char* array) {
  if (extent != ntm)
    fail(std::string("ordering of subjects: record slots ntm = ") + std::to_string(ntm) +
         " differ from the record extent " + std::to_string(extent) + " of " + array +
         "; subjects must move with all their records");
}

// The permutation and a work column per element type, reused for every array: each column of
// subjects is copied aside and gathered back in the new order, so that the work storage stays one
// column however many record slots and columns the arrays have.
class row_mover {
 public:
  row_mover(const Array<int, 1>& indx, int n, int ntm) : indx_(indx), n_(n), ntm_(ntm) {}

  template <class T>
  void rows(Array<T, 1>& a, Array<T, 1>& work) {
    if (work.size() == 0) work.allocate(std::int64_t{n_});
    for (int i = 1; i <= n_; ++i) work(i) = a(i);
    for (int i = 1; i <= n_; ++i) a(i) = work(indx_(i));
  }

  template <class T>
  void rows(Array<T, 2>& a, Array<T, 1>& work) {
    require_record_extent(a.extent(1), ntm_, a.name());
    if (work.size() == 0) work.allocate(std::int64_t{n_});
    for (int k = 1; k <= ntm_; ++k) {
      for (int i = 1; i <= n_; ++i) work(i) = a(i, k);
      for (int i = 1; i <= n_; ++i) a(i, k) = work(indx_(i));
    }
  }

  // Columns first..last of the third dimension.
  void rows(Array<double, 3>& a, int first, int last, Array<double, 1>& work) {
    if (last < first) return;
    require_record_extent(a.extent(1), ntm_, a.name());
    if (work.size() == 0) work.allocate(std::int64_t{n_});
    for (int c = first; c <= last; ++c)
      for (int k = 1; k <= ntm_; ++k) {
        for (int i = 1; i <= n_; ++i) work(i) = a(i, k, c);
        for (int i = 1; i <= n_; ++i) a(i, k, c) = work(indx_(i));
      }
  }

 private:
  const Array<int, 1>& indx_;
  int n_, ntm_;
};

// Sorts the keys 1..n in place and returns the permutation that did it.
Array<int, 1> order_keys(Array<double, 1>& t, int n) {
  Array<int, 1> indx("indx");
  indx.allocate(std::int64_t{n < 0 ? 0 : n});
  if (n < 1) return indx;
  Array<double, 1> s("sort_keys");
  s.allocate(std::int64_t{n});
  for (int i = 1; i <= n; ++i) s(i) = t(i);
  quicksort(n, t, indx);
  for (int i = 1; i <= n; ++i) t(i) = s(indx(i));
  return indx;
}

// Storage an array handed over after its records moved, taken by the next array of the same
// element type and size: each such array after the first moves into pages already in use instead
// of fresh ones, which the system must clear first.
template <class T>
using spare_storage = typename RecordArray<T, 2>::storage;

// Values a thread should have to copy before another one is started.
constexpr std::int64_t kRecordsPerThread = 1 << 16;

// The records of subjects 1..nmax of `a` in the new order, one pass: subject p of the new order
// takes the records of subject indx(p) as they stand, every record of its room, the columns of each
// record with it. The array then holds them over `to`; subjects beyond nmax keep their places.
template <class T, int R>
void reorder_records(RecordArray<T, R>& a, const RecordLayout& from, const record_layout_ptr& to,
                     const Array<int, 1>& indx, int nmax, spare_storage<T>& spare, int threads) {
  if (!a.allocated()) return;
  if (!a.layout()->same_as(from))
    fail(std::string("ordering of subjects: ") + a.name() +
         " is not laid out as the main study's ages; subjects must move with all their records");
  if (to->subjects() != from.subjects())
    fail(std::string("ordering of subjects: ") + a.name() +
         " and its new layout differ in subjects");
  const std::int64_t width = R == 3 ? a.extent(2) : 1;
  const std::int64_t n = to->records() * width;
  if (static_cast<std::int64_t>(a.size()) != n)
    fail(std::string("ordering of subjects: ") + a.name() + " holds " + std::to_string(a.size()) +
         " values for " + std::to_string(n) + " in its records");
  // Every value of the new storage is written below (the new layout's rooms tile it), so storage
  // taken over need not be cleared first.
  typename RecordArray<T, R>::storage moved;
  if (static_cast<std::int64_t>(spare.size()) == n) {
    moved = std::move(spare);
  } else {
    require_memory(
        n * static_cast<std::int64_t>(sizeof(T)),
        std::string("ordering ") + a.name() + " of " + std::to_string(to->records()) + " records");
    moved.resize(static_cast<std::size_t>(n), T{});
  }
  // The walk reads both layouts' offsets through pointers: each holds subjects()+1 of them, the
  // two layouts have the same subjects (checked above; `to` is `from` permuted by indx, which
  // permuted() checked to be an order of subjects 1..nmax), and subject p's source i is indx(p) or
  // p itself. The sources lie scattered over the old storage: each is asked for a few subjects
  // ahead. Each subject of the new order writes its own rooms: ranges of them go to the threads.
  const std::int64_t* const f = from.offsets();
  const std::int64_t* const g = to->offsets();
  const int subjects = static_cast<int>(from.subjects());
  constexpr int kAhead = 8;
  const T* src = a.data();
  T* dst = moved.data();
  parallel_for(
      threads_for(threads, n, kRecordsPerThread), 1, subjects, [&](int p_first, int p_last) {
        for (int p = p_first; p <= p_last; ++p) {
          if (p + kAhead <= std::min(nmax, p_last))
            __builtin_prefetch(src + f[indx(p + kAhead) - 1] * width);
          const std::int64_t i = p <= nmax ? indx(p) : p;
          std::copy_n(src + f[i - 1] * width, (f[i] - f[i - 1]) * width, dst + g[p - 1] * width);
        }
      });
  const Dim cols(a.lower(R - 1), a.upper(R - 1));
  spare = a.surrender();
  if constexpr (R == 2) {
    a.adopt(to, std::move(moved));
  } else {
    a.adopt(to, cols, std::move(moved));
  }
}

void order_main(variable& v, int nmax, int ntm, const cox_variant& var) {
  const Array<int, 1> indx = order_keys(v.t_main, nmax);
  if (nmax < 1) return;
  row_mover mv(indx, nmax, ntm);
  Array<int, 1> iwork("sort_iwork");
  Array<double, 1> dwork("sort_dwork");

  mv.rows(v.j_main, iwork);
  mv.rows(v.sub_id_main, iwork);
  mv.rows(v.del_main, dwork);
  if (var.moves_record_flags) {
    mv.rows(v.pd_main, iwork);
    mv.rows(v.mis_main, iwork);
  }

  // The records move through their layout: every array laid out as the ages takes the new one.
  if (!v.age_main.allocated()) return;
  const record_layout_ptr from = v.age_main.layout();
  if (from->most() > ntm)
    fail("ordering of subjects: a subject has room for " + std::to_string(from->most()) +
         " records, more than the record slots ntm = " + std::to_string(ntm));
  const record_layout_ptr to = from->permuted(indx, nmax);
  std::tuple<spare_storage<double>, spare_storage<int>> spares;
  auto move = [&](auto& a) {
    using T = typename std::remove_reference_t<decltype(a)>::element_type;
    reorder_records(a, *from, to, indx, nmax, std::get<spare_storage<T>>(spares), v.nthreads);
  };
  move(v.age_main);
  move(v.bc_main);
  if (var.moves_record_flags) {
    move(v.period);
    move(v.missing);
  }
  move(v.zs_depmain);
  if (var.moves_record_flags) move(v.zs_depmain_res);
  if (var.moves_calibration_flag) move(v.useind);
  move(v.covar_main);
}

// fsub, the first and last subject of the tie group of each failure time, and ageobs, the exit
// time of each tie group, with fnum cleared: each where the program's data model has it (an array
// that a program does not have is empty).
void record_tie_group_members(variable& v) {
  if (v.fsub.size() > 0) {
    v.fsub.fill(0);
    int m = 0;
    for (int g = 1; g <= v.ndist; ++g) {
      if (v.evcnt(g) == 0.0) continue;
      ++m;
      v.fsub(m, 1) = v.ilow(g);
      v.fsub(m, 2) = v.iup(g);
    }
  }
  if (v.ageobs.size() > 0)
    for (int g = 1; g <= v.ndist; ++g) v.ageobs(g) = v.t_main(v.ilow(g));
  v.fnum.fill(0);
}

void print_failure_times(const variable& v, const cox_variant& var) {
  using tl = cox_variant::tie_lines;
  switch (var.ties_listing) {
    case tl::free_list: {
      say(FreeLine() << "# of unique failure time =" << v.nfa);
      FreeLine list;
      list << "The unique failure times are";
      for (int m = 1; m <= v.nfa; ++m) list << v.tf(m);
      say(list);
      break;
    }
    case tl::fixed_columns: {
      std::ostream& os = console();
      os << "# of unique failure time =" << fmt_i(v.nfa, 6) << '\n';
      os << "The unique failure times are ";
      const int first = v.nfa < 10 ? v.nfa : 10;
      for (int m = 1; m <= first; ++m) os << fmt_f(v.tf(m), 6, 2);
      os << '\n';
      if (v.nfa <= 10) {
        os << '\n';
      } else {
        for (int m = 11; m <= v.nfa; ++m) {
          os << fmt_f(v.tf(m), 6, 2);
          if ((m - 10) % 16 == 0 || m == v.nfa) os << '\n';
        }
      }
      break;
    }
    case tl::count_only:
      say(FreeLine() << "# of unique failure time=" << v.nfa);
      break;
  }
}

}  // namespace

void sort_main_simple(variable& v, int nmax, int ntm, const cox_variant& var) {
  order_main(v, nmax, ntm, var);
}

void sort_val(variable& v, int nmax, int ntm, const cox_variant&) {
  const Array<int, 1> indx = order_keys(v.t_val, nmax);
  if (nmax < 1) return;
  row_mover mv(indx, nmax, ntm);
  Array<int, 1> iwork("sort_iwork");
  Array<double, 1> dwork("sort_dwork");
  mv.rows(v.j_val, iwork);
  mv.rows(v.sub_id_val, iwork);
  mv.rows(v.age_val, dwork);
  mv.rows(v.dtcalc_val, 1, v.nex, dwork);
  mv.rows(v.ffqcalc_val, 1, v.nex, dwork);
  mv.rows(v.covar_val, 1, v.ncov, dwork);
}

void sort_main(variable& v, int nmax, int ntm, const cox_variant& var) {
  if (var.sort_main_orders) order_main(v, nmax, ntm, var);
  if (nmax < 1)
    fail(
        "no main-study subject is left in the analysis; tie groups and failure times need at "
        "least one subject");

  int g = 1;
  v.ilow(1) = 1;
  v.evcnt(1) = v.del_main(1);
  double c = v.t_main(1);
  for (int i = 2; i <= nmax; ++i) {
    if (v.t_main(i) != c) {
      v.iup(g) = i - 1;
      ++g;
      v.ilow(g) = i;
      v.evcnt(g) = 0.0;
      c = v.t_main(i);
    }
    v.evcnt(g) = v.evcnt(g) + v.del_main(i);
  }
  v.iup(g) = nmax;
  v.ndist = g;

  int nfa = 0;
  for (int gg = 1; gg <= v.ndist; ++gg)
    if (v.evcnt(gg) != 0.0) ++nfa;
  if (nfa > v.nageobs)
    fail("the main study has " + std::to_string(nfa) +
         " distinct failure times, more than nageobs = " + std::to_string(v.nageobs) +
         " in the run parameters");
  v.nfa = 0;
  v.tf.fill(0.0);
  for (int gg = 1; gg <= v.ndist; ++gg) {
    if (v.evcnt(gg) != 0.0) {
      v.nfa = v.nfa + 1;
      v.tf(v.nfa) = v.t_main(v.ilow(gg));
    }
  }
  record_tie_group_members(v);
  print_failure_times(v, var);
}

}  // namespace zek
