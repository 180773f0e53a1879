/*
 * Builds the running record counts that place each subject's records in one flat storage, and
 * reports bad indices and record maps. The factories check or compute the offsets before the
 * private constructor derives the subject count and largest room from them. Layouts are handed out
 * as shared pointers to const, so several arrays can hold one. Reordering and error reports get a
 * subject's room through the checked first().
 */
#include "data_model/record_array.hpp"

#include <algorithm>
#include <sstream>

namespace zek {

RecordLayout::RecordLayout(std::vector<std::int64_t> first) : first_(std::move(first)) {
  // One offset more than there are subjects: {0, 2, 5} is two subjects with rooms 2 and 3, so
  // most_ becomes 3.
  n_ = static_cast<std::int64_t>(first_.size()) - 1;
  for (std::int64_t i = 1; i <= n_; ++i)
    most_ = std::max(most_,
                     first_[static_cast<std::size_t>(i)] - first_[static_cast<std::size_t>(i - 1)]);
}

std::shared_ptr<const RecordLayout> RecordLayout::from_offsets(std::vector<std::int64_t> first,
                                                               const char* what) {
  // Emptiness is tested first because front() needs an element.
  if (first.empty() || first.front() != 0)
    array_shape_error(what, "a record layout starts at slot 0");
  // Equal neighbours pass: that subject has no records.
  for (std::size_t i = 1; i < first.size(); ++i)
    if (first[i] < first[i - 1])
      array_shape_error(what, "subject " + std::to_string(i) + " has fewer than 0 records");
  // The constructor is private, out of std::make_shared's reach, hence the plain new.
  return std::shared_ptr<const RecordLayout>(new RecordLayout(std::move(first)));
}

std::shared_ptr<const RecordLayout> RecordLayout::uniform(std::int64_t n, std::int64_t room) {
  if (n < 0) n = 0;
  if (room < 0) room = 0;
  std::vector<std::int64_t> first(static_cast<std::size_t>(n) + 1);
  for (std::int64_t i = 1; i <= n; ++i)
    if (__builtin_mul_overflow(i, room, &first[static_cast<std::size_t>(i)]))
      array_shape_error("record layout", "size overflows 64 bits");
  return std::shared_ptr<const RecordLayout>(new RecordLayout(std::move(first)));
}

std::shared_ptr<const RecordLayout> RecordLayout::permuted(const Array<int, 1>& indx,
                                                           int nmax) const {
  if (nmax < 0) nmax = 0;
  if (nmax > n_)
    array_shape_error("record layout", "an order of " + std::to_string(nmax) +
                                           " subjects for a layout of " + std::to_string(n_));
  // Each of subjects 1..nmax once: anything else would describe other records than this layout's.
  std::vector<char> seen(static_cast<std::size_t>(nmax) + 1, 0);
  // nmax places, each naming a different subject within 1..nmax, leave none out.
  for (int p = 1; p <= nmax; ++p) {
    const int i = indx(p);
    if (i < 1 || i > nmax || seen[static_cast<std::size_t>(i)])
      array_shape_error("record layout", "an order of subjects 1.." + std::to_string(nmax) +
                                             " names subject " + std::to_string(i) +
                                             " at place " + std::to_string(p));
    seen[static_cast<std::size_t>(i)] = 1;
  }
  std::vector<std::int64_t> first(first_.size());
  // Rooms come from this layout, not the one being built: rooms 2, 3, 1 in order 3, 1, 2 give
  // offsets 0, 1, 3, 6.
  for (int p = 1; p <= nmax; ++p)
    first[static_cast<std::size_t>(p)] = first[static_cast<std::size_t>(p - 1)] + room(indx(p));
  for (std::int64_t i = nmax + 1; i <= n_; ++i)
    first[static_cast<std::size_t>(i)] = first[static_cast<std::size_t>(i - 1)] + room(i);
  return std::shared_ptr<const RecordLayout>(new RecordLayout(std::move(first)));
}

std::int64_t RecordLayout::first(std::int64_t i) const {
  // n_ + 1 is accepted because room(n_) needs the end of the last subject.
  if (i < 1 || i > n_ + 1)
    array_shape_error("record layout",
                      "no subject " + std::to_string(i) + " of " + std::to_string(n_));
  return first_[static_cast<std::size_t>(i - 1)];
}

void record_map_error(const char* name, const std::string& what) {
  array_shape_error(name, "record map: " + what);
}

void record_index_error(const char* name, int rank, const std::int64_t* idx,
                        const RecordLayout* layout, std::int64_t col_lower,
                        std::int64_t col_extent) {
  // The bounds of the subject asked for: its own room when it exists.
  const std::int64_t n = layout ? layout->subjects() : 0;
  std::int64_t records = layout ? layout->most() : 0;
  // The range test comes first, since room() would itself stop the run on a bad subject, without
  // the array's name.
  if (layout && idx[0] >= 1 && idx[0] <= n) records = layout->room(idx[0]);
  const std::int64_t lower[3] = {1, 1, col_lower};
  const std::int64_t extent[3] = {n, records, col_extent};
  array_index_error(name, rank, idx, lower, extent);
}

}  // namespace zek
