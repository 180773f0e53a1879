#pragma once
// Arrays of the records of a study's subjects: element (i, k) or (i, k, c) is record k of subject
// i, or its column c. Each subject's records lie side by side in record order, the subjects one
// after another in their order, and a subject has room for the records its layout gives it: the
// storage grows with the records a study has, not with its subjects times the most records of one
// of them. Every access is checked, as an Array's is: a subject outside 1..n, a record beyond its
// subject's room or a column outside the columns stops the run with the array's name.
//
// A RecordLayout is made once and never changed; arrays over one layout hold the same subjects
// with the same rooms. An array may share the storage of another (the Cox input reads the arrays
// it was loaded from in place of copies of them): writing an element of a shared array writes
// both, so a routine that writes an array whole allocates or fills it first, which gives it
// storage of its own and leaves the other array as it was. An array may also hold a selection of
// another's records, in an order of its own, through a record map (share_records): a subset of
// the records costs an index per record instead of a copy of their values.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "data_model/array.hpp"
#include "data_model/memory.hpp"

namespace zek {

class RecordLayout {
 public:
  // first[0] = 0 and first[i] the record slots of subjects 1..i, ascending: subject i holds
  // records 1..first[i] - first[i - 1].
  static std::shared_ptr<const RecordLayout> from_offsets(std::vector<std::int64_t> first,
                                                          const char* what);
  // n subjects of `room` records each: the layout of a data model filled by hand, where every
  // subject has room for the records of the most.
  static std::shared_ptr<const RecordLayout> uniform(std::int64_t n, std::int64_t room);
  // Subjects 1..nmax in a new order, subject p of the result being subject indx(p) of this one
  // with its room; subjects beyond nmax keep their places.
  std::shared_ptr<const RecordLayout> permuted(const Array<int, 1>& indx, int nmax) const;

  std::int64_t subjects() const { return n_; }
  std::int64_t records() const { return first_.back(); }
  // The largest room of a subject (0 without subjects).
  std::int64_t most() const { return most_; }
  // The record slots before subject i's (checked), and its room.
  std::int64_t first(std::int64_t i) const;
  std::int64_t room(std::int64_t i) const { return first(i + 1) - first(i); }
  bool same_as(const RecordLayout& o) const { return this == &o || first_ == o.first_; }
  const std::int64_t* offsets() const { return first_.data(); }

 private:
  explicit RecordLayout(std::vector<std::int64_t> first);
  std::vector<std::int64_t> first_;
  std::int64_t n_ = 0, most_ = 0;
};

using record_layout_ptr = std::shared_ptr<const RecordLayout>;

// For each record slot of a layout (from 0), the record slot of another array's storage that holds
// it. 32 bits a record: a map reaches at most kMaxMappedRecords records.
using record_map = std::shared_ptr<const std::vector<std::uint32_t>>;
inline constexpr std::int64_t kMaxMappedRecords = std::int64_t{1} << 32;
[[noreturn]] void record_map_error(const char* name, const std::string& what);

[[noreturn]] void record_index_error(const char* name, int rank, const std::int64_t* idx,
                                     const RecordLayout* layout, std::int64_t col_lower,
                                     std::int64_t col_extent);

// Rank 2: (subject, record). Rank 3: (subject, record, column), the columns of one record side by
// side.
template <class T, int R>
class RecordArray {
  static_assert(R == 2 || R == 3, "subject, record and possibly a column");

 public:
  using element_type = T;
  using storage = std::vector<T, array_allocator<T>>;

  RecordArray() = default;
  explicit RecordArray(const char* name) : name_(name) {}
  // A copy has storage of its own with the same values, over the same layout, in storage order
  // (the records of a mapped array gathered).
  RecordArray(const RecordArray& o) { *this = o; }
  RecordArray& operator=(const RecordArray& o) {
    if (this == &o) return *this;
    std::shared_ptr<storage> s;
    if (o.store_) s = o.map_ ? o.gathered() : std::make_shared<storage>(*o.store_);
    bind(o.layout_, o.clo_, o.ncol_, std::move(s));
    name_ = o.name_;
    return *this;
  }
  RecordArray(RecordArray&& o) noexcept { *this = std::move(o); }
  RecordArray& operator=(RecordArray&& o) noexcept {
    if (this == &o) return *this;
    name_ = o.name_;
    layout_ = std::move(o.layout_);
    store_ = std::move(o.store_);
    map_ = std::move(o.map_);
    slot_ = o.slot_;
    first_ = o.first_;
    data_ = o.data_;
    n_ = o.n_;
    clo_ = o.clo_;
    ncol_ = o.ncol_;
    o.unbind();
    return *this;
  }

  // Creates the array over `layout` (with the columns `cols`), every element value-initialised
  // (0 for numbers), in storage of its own.
  void allocate(record_layout_ptr layout) requires(R == 2) { create(std::move(layout), 1, 1); }
  void allocate(record_layout_ptr layout, Dim cols) requires(R == 3) {
    create(std::move(layout), cols.lower,
           cols.upper < cols.lower ? 0 : cols.upper - cols.lower + 1);
  }
  // The same layout and columns as `shape`.
  template <class U>
  void allocate_like(const RecordArray<U, R>& shape) {
    create(shape.layout(), shape.lower(R - 1), R == 3 ? shape.extent(R - 1) : 1);
  }
  // Takes `values`, the records already in storage order, as the array over `layout`.
  void adopt(record_layout_ptr layout, storage&& values) requires(R == 2) {
    take_values(std::move(layout), 1, 1, std::move(values));
  }
  void adopt(record_layout_ptr layout, Dim cols, storage&& values) requires(R == 3) {
    take_values(std::move(layout), cols.lower,
                cols.upper < cols.lower ? 0 : cols.upper - cols.lower + 1, std::move(values));
  }
  // From here on this array reads and writes the elements of `source` (same layout, same columns),
  // until it is allocated, given other storage or released.
  void share(const RecordArray& source) {
    if (this == &source) return;
    bind(source.layout_, source.clo_, source.ncol_, source.store_, source.map_);
  }
  // Takes the storage of `source`, which is left empty.
  void take(RecordArray& source) {
    if (this == &source) return;
    bind(source.layout_, source.clo_, source.ncol_, source.store_, source.map_);
    source.release();
  }
  // From here on this array holds, over `layout`, records of `source` (same columns) where they
  // lie: its record slot s is the record slot (*slots)[s] of source's storage. Until it is
  // allocated, filled, given other storage or released, it reads and writes source's elements.
  // Source must hold its records in storage order (no map of its own).
  void share_records(const RecordArray& source, record_layout_ptr layout, record_map slots) {
    if (!layout || !slots) record_map_error(name_, "no layout or no record map");
    if (source.map_)
      record_map_error(
          name_, std::string("the records of ") + source.name() + ", which are mapped themselves");
    if (static_cast<std::int64_t>(slots->size()) != layout->records())
      record_map_error(name_, "a map of " + std::to_string(slots->size()) +
                                  " records for a layout of " + std::to_string(layout->records()));
    const std::int64_t have = source.layout_ ? source.layout_->records() : 0;
    for (const std::uint32_t s : *slots)
      if (static_cast<std::int64_t>(s) >= have)
        record_map_error(name_, "record slot " + std::to_string(s) + " of " + source.name() +
                                    ", which holds " + std::to_string(have) + " records");
    auto store = source.store_;
    bind(std::move(layout), source.clo_, source.ncol_, std::move(store), std::move(slots));
  }
  void release() { unbind(); }
  // Releases the array and hands over its storage, for another array's values, when it alone held
  // it in storage order; otherwise releases it and hands over empty storage.
  storage surrender() {
    storage s;
    if (store_ && !map_ && store_.use_count() == 1) s = std::move(*store_);
    unbind();
    return s;
  }

  T& operator()(std::int64_t i, std::int64_t k) requires(R == 2) {
    return data_[offset(i, k, clo_)];
  }
  const T& operator()(std::int64_t i, std::int64_t k) const requires(R == 2) {
    return data_[offset(i, k, clo_)];
  }
  T& operator()(std::int64_t i, std::int64_t k, std::int64_t c) requires(R == 3) {
    return data_[offset(i, k, c)];
  }
  const T& operator()(std::int64_t i, std::int64_t k, std::int64_t c) const requires(R == 3) {
    return data_[offset(i, k, c)];
  }

  // Dimension 0: subjects 1..n; 1: records 1..the largest room of a subject; 2: the columns.
  std::int64_t lower(int d = 0) const { return d == 2 ? clo_ : 1; }
  std::int64_t extent(int d = 0) const {
    if (d == 0) return n_;
    if (d == 1) return layout_ ? layout_->most() : 0;
    return ncol_;
  }
  std::int64_t upper(int d = 0) const { return lower(d) + extent(d) - 1; }
  // The records subject i has room for (checked).
  std::int64_t capacity(std::int64_t i) const {
    if (!layout_) array_shape_error(name_, "not created");
    return layout_->room(i);
  }
  // Elements: the layout's records times the columns.
  std::int64_t size() const {
    if (!store_) return 0;
    if (!map_) return static_cast<std::int64_t>(store_->size());
    return layout_->records() * ncol_;
  }
  const record_layout_ptr& layout() const { return layout_; }
  const char* name() const { return name_; }
  bool allocated() const { return layout_ != nullptr; }
  // Whether this array and `other` read the same storage.
  bool shares_with(const RecordArray& other) const {
    return store_ != nullptr && store_ == other.store_;
  }
  // Whether its records are mapped into another array's storage (share_records).
  bool mapped() const { return map_ != nullptr; }

  // Every element set to `value`; an array that shares its storage takes storage of its own first,
  // so that the array it shares with keeps its values.
  void fill(const T& value) {
    if (!store_) return;
    if (map_) {
      // Storage of its own in storage order: the records it holds, and no others.
      const std::int64_t n = layout_->records() * ncol_;
      map_.reset();
      slot_ = nullptr;
      store_ = std::make_shared<storage>(static_cast<std::size_t>(n), value);
      data_ = store_->data();
      return;
    }
    if (store_.use_count() > 1) {
      store_ = std::make_shared<storage>(store_->size(), value);
      data_ = store_->data();
      return;
    }
    std::fill(store_->begin(), store_->end(), value);
  }
  // Whole-array copy (the data model's `a = b` over whole arrays): this array becomes a copy of
  // `other`, its layout, columns and values, in storage of its own.
  void copy_from(const RecordArray& other) {
    if (this == &other) return;
    const char* name = name_;
    *this = other;
    name_ = name;
  }

  // Raw storage: subject by subject, record by record, the columns of a record side by side. Not
  // for an array whose records are mapped: its storage is another's, in that one's order.
  T* data() {
    if (map_) record_map_error(name_, "its raw storage asked for");
    return data_;
  }
  const T* data() const {
    if (map_) record_map_error(name_, "its raw storage asked for");
    return data_;
  }

 private:
  static std::int64_t elements(const RecordLayout& layout, std::int64_t ncol) {
    std::int64_t n = 0;
    if (__builtin_mul_overflow(layout.records(), ncol, &n))
      array_shape_error("record array", "size overflows 64 bits");
    return n;
  }
  // The mapped records in storage order of their own; the map's slots were checked against the
  // storage when it was taken.
  std::shared_ptr<storage> gathered() const {
    const std::int64_t n = layout_->records();
    auto s = std::make_shared<storage>(static_cast<std::size_t>(n * ncol_));
    for (std::int64_t r = 0; r < n; ++r)
      std::copy_n(data_ + static_cast<std::int64_t>(slot_[r]) * ncol_, ncol_,
                  s->data() + r * ncol_);
    return s;
  }
  void create(record_layout_ptr layout, std::int64_t clo, std::int64_t ncol) {
    if (!layout) array_shape_error(name_, "no record layout");
    const std::int64_t n = elements(*layout, ncol);
    std::int64_t bytes = 0;
    if (__builtin_mul_overflow(n, static_cast<std::int64_t>(sizeof(T)), &bytes))
      array_shape_error(name_, "size overflows 64 bits");
    require_memory(bytes, std::string("creating ") + name_ + " of " +
                              std::to_string(layout->records()) + " records");
    unbind();
    auto s = std::make_shared<storage>();
    s->resize(static_cast<std::size_t>(n), T{});
    bind(std::move(layout), clo, ncol, std::move(s));
  }
  void take_values(record_layout_ptr layout, std::int64_t clo, std::int64_t ncol,
                   storage&& values) {
    if (!layout) array_shape_error(name_, "no record layout");
    if (static_cast<std::int64_t>(values.size()) != elements(*layout, ncol))
      array_shape_error(name_, "the values given do not match the records of its layout");
    bind(std::move(layout), clo, ncol, std::make_shared<storage>(std::move(values)));
  }
  void bind(record_layout_ptr layout, std::int64_t clo, std::int64_t ncol,
            std::shared_ptr<storage> s, record_map map = nullptr) {
    layout_ = std::move(layout);
    store_ = std::move(s);
    map_ = std::move(map);
    slot_ = map_ ? map_->data() : nullptr;
    first_ = layout_ ? layout_->offsets() : nullptr;
    n_ = layout_ ? layout_->subjects() : 0;
    data_ = store_ ? store_->data() : nullptr;
    clo_ = clo;
    ncol_ = ncol;
  }
  void unbind() {
    layout_.reset();
    store_.reset();
    map_.reset();
    slot_ = nullptr;
    first_ = nullptr;
    data_ = nullptr;
    n_ = 0;
    clo_ = 1;
    ncol_ = 0;
  }

  // Subject and record checked against the layout, the column against the columns; one compare
  // each, the indices taken as unsigned distances from their lower bounds.
  std::int64_t offset(std::int64_t i, std::int64_t k, std::int64_t c) const {
    const std::uint64_t s = static_cast<std::uint64_t>(i - 1);
    if (s >= static_cast<std::uint64_t>(n_)) index_error(i, k, c);
    const std::int64_t f = first_[s];
    const std::uint64_t r = static_cast<std::uint64_t>(k - 1);
    if (r >= static_cast<std::uint64_t>(first_[s + 1] - f)) index_error(i, k, c);
    std::int64_t slot = f + static_cast<std::int64_t>(r);
    // A mapped record's slot was checked against the storage when the map was taken.
    if (slot_) slot = slot_[slot];
    if constexpr (R == 2) {
      return slot;
    } else {
      const std::uint64_t col = static_cast<std::uint64_t>(c - clo_);
      if (col >= static_cast<std::uint64_t>(ncol_)) index_error(i, k, c);
      return slot * ncol_ + static_cast<std::int64_t>(col);
    }
  }
  [[noreturn]] __attribute__((noinline, cold)) void index_error(std::int64_t i, std::int64_t k,
                                                                std::int64_t c) const {
    const std::int64_t idx[3] = {i, k, c};
    record_index_error(name_, R, idx, layout_.get(), clo_, ncol_);
  }

  const char* name_ = "record array";
  record_layout_ptr layout_;
  std::shared_ptr<storage> store_;
  record_map map_;
  const std::uint32_t* slot_ = nullptr;
  const std::int64_t* first_ = nullptr;
  T* data_ = nullptr;
  std::int64_t n_ = 0, clo_ = 1, ncol_ = 0;
};

}  // namespace zek
