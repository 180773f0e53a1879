#pragma once
// Column-major arrays with a lower bound per dimension (1 for subjects, records and coefficients,
// 0 for the covariate columns), zero-initialised, with every element access checked.
//
// Array<T, R> owns its elements; View<T, R> is a checked window onto storage owned elsewhere, for
// routines that treat a slice of a work array as an array of its own.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#include "data_model/error.hpp"
#include "data_model/memory.hpp"

namespace zek {

// One dimension: indices lower..upper. An upper bound below lower gives an empty dimension.
struct Dim {
  std::int64_t lower = 1;
  std::int64_t upper = 0;
  Dim() = default;
  Dim(std::int64_t count) : lower(1), upper(count) {}  // NOLINT: 1..count is the common case
  Dim(std::int64_t lo, std::int64_t up) : lower(lo), upper(up) {}
};

[[noreturn]] void array_index_error(const char* name, int rank, const std::int64_t* idx,
                                    const std::int64_t* lower, const std::int64_t* extent);
[[noreturn]] void array_shape_error(const char* name, const std::string& why);

// Shape of a column-major array; shared by the owning array and the view.
template <int R>
class Shape {
 public:
  Shape() {
    lower_.fill(1);
    extent_.fill(0);
    stride_.fill(0);
  }
  explicit Shape(const std::array<Dim, R>& dims, const char* name) {
    std::int64_t size = 1;
    for (int d = 0; d < R; ++d) {
      lower_[d] = dims[d].lower;
      std::int64_t ext = 0;
      if (dims[d].upper >= dims[d].lower &&
          __builtin_sub_overflow(dims[d].upper, dims[d].lower, &ext))
        array_shape_error(name, "extent overflows 64 bits");
      if (dims[d].upper >= dims[d].lower) ext += 1;
      extent_[d] = ext;
      stride_[d] = size;
      if (__builtin_mul_overflow(size, ext, &size))
        array_shape_error(name, "size overflows 64 bits");
    }
    size_ = size;
  }
  std::int64_t size() const { return size_; }
  std::int64_t lower(int d) const { return lower_[d]; }
  std::int64_t upper(int d) const { return lower_[d] + extent_[d] - 1; }
  std::int64_t extent(int d) const { return extent_[d]; }
  bool same_as(const Shape& o) const { return lower_ == o.lower_ && extent_ == o.extent_; }

  template <class... I>
  std::int64_t offset(const char* name, I... idx) const {
    static_assert(sizeof...(I) == R, "wrong number of indices");
    const std::int64_t ix[R] = {static_cast<std::int64_t>(idx)...};
    std::int64_t off = 0;
    for (int d = 0; d < R; ++d) {
      const std::int64_t k = ix[d] - lower_[d];
      if (k < 0 || k >= extent_[d]) array_index_error(name, R, ix, lower_.data(), extent_.data());
      off += k * stride_[d];
    }
    return off;
  }

 private:
  std::array<std::int64_t, R> lower_{};
  std::array<std::int64_t, R> extent_{};
  std::array<std::int64_t, R> stride_{};
  std::int64_t size_ = 0;
};

// Storage of the arrays. A run's arrays of subjects by record slots reach hundreds of megabytes;
// touched one 4 KiB page at a time, or fresh from the system, their first writes cost more than
// the computations on them, so large blocks come from the pool of data_model/memory.hpp: on 2 MiB
// boundaries for huge pages, and made of the pages of blocks released before where it has them.
template <class T>
struct array_allocator {
  using value_type = T;
  array_allocator() = default;
  template <class U>
  array_allocator(const array_allocator<U>&) {}  // NOLINT: rebinding
  T* allocate(std::size_t n) {
    if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_alloc();
    const std::size_t bytes = n * sizeof(T);
    if (!large(bytes)) return static_cast<T*>(::operator new (bytes, std::align_val_t{alignof(T)}));
    return static_cast<T*>(acquire_large_block(rounded(bytes)));
  }
  void deallocate(T* p, std::size_t n) noexcept {
    const std::size_t bytes = n * sizeof(T);
    if (!large(bytes)) {
      ::operator delete (p, std::align_val_t{alignof(T)});
    } else {
      release_large_block(p, rounded(bytes));
    }
  }
  template <class U>
  bool operator==(const array_allocator<U>&) const {
    return true;
  }

 private:
  static bool large(std::size_t bytes) {
    return bytes >= kLargeBlock && alignof(T) <= kLargeBlock &&
           bytes <= std::numeric_limits<std::size_t>::max() - kLargeBlock;
  }
  static std::size_t rounded(std::size_t bytes) {
    return (bytes + kLargeBlock - 1) / kLargeBlock * kLargeBlock;
  }
};

template <class T, int R>
class View;

template <class T, int R>
class Array {
  static_assert(R >= 1 && R <= 4, "rank 1 to 4");

 public:
  using element_type = T;
  Array() = default;
  explicit Array(const char* name) : name_(name) {}
  // Allocates (or reallocates) with every element value-initialised (0 for numbers).
  template <class... D>
  void allocate(D... dims) {
    static_assert(sizeof...(D) == R, "wrong number of dimensions");
    shape_ = Shape<R>(std::array<Dim, R>{Dim(dims)...}, name_);
    data_.assign(0, T{});
    data_.resize(static_cast<std::size_t>(shape_.size()), T{});
  }
  void release() {
    data_.clear();
    data_.shrink_to_fit();
    shape_ = Shape<R>();
  }

  template <class... I>
  T& operator()(I... idx) {
    return data_[static_cast<std::size_t>(shape_.offset(name_, idx...))];
  }
  template <class... I>
  const T& operator()(I... idx) const {
    return data_[static_cast<std::size_t>(shape_.offset(name_, idx...))];
  }

  std::int64_t size() const { return shape_.size(); }
  std::int64_t lower(int d = 0) const { return shape_.lower(d); }
  std::int64_t upper(int d = 0) const { return shape_.upper(d); }
  std::int64_t extent(int d = 0) const { return shape_.extent(d); }
  const Shape<R>& shape() const { return shape_; }
  const char* name() const { return name_; }
  bool allocated() const { return !data_.empty() || shape_.size() == 0; }

  void fill(const T& value) { std::fill(data_.begin(), data_.end(), value); }
  // Whole-array copy between arrays of one shape (the data model's `a = b` over whole arrays).
  void copy_from(const Array& other) {
    if (!shape_.same_as(other.shape_))
      array_shape_error(name_, std::string("copy from ") + other.name_ + " of another shape");
    data_ = other.data_;
  }

  // Raw storage in column-major order, for LAPACK calls and bulk copies.
  T* data() { return data_.data(); }
  const T* data() const { return data_.data(); }

  View<T, R> view() { return View<T, R>(data_.data(), shape_, name_); }
  // A window of `dims` that starts at element `first` (0-based position in storage order) of this
  // array's storage, the way a routine receives a slice of a larger work array.
  template <class... D>
  View<T, sizeof...(D)> window(std::int64_t first, D... dims);

 private:
  const char* name_ = "array";
  Shape<R> shape_;
  std::vector<T, array_allocator<T>> data_;
};

template <class T, int R>
class View {
 public:
  View() = default;
  View(T* base, const Shape<R>& shape, const char* name)
      : base_(base), shape_(shape), name_(name) {}
  template <class... I>
  T& operator()(I... idx) const {
    return base_[shape_.offset(name_, idx...)];
  }
  std::int64_t size() const { return shape_.size(); }
  std::int64_t lower(int d = 0) const { return shape_.lower(d); }
  std::int64_t upper(int d = 0) const { return shape_.upper(d); }
  std::int64_t extent(int d = 0) const { return shape_.extent(d); }
  T* data() const { return base_; }
  const char* name() const { return name_; }
  // A sub-window of this view's storage, as Array::window.
  template <class... D>
  View<T, sizeof...(D)> window(std::int64_t first, D... dims) const {
    constexpr int RR = sizeof...(D);
    Shape<RR> s(std::array<Dim, RR>{Dim(dims)...}, name_);
    if (first < 0 || first > size() || s.size() > size() - first)
      array_shape_error(name_, "window beyond the end of the storage");
    return View<T, RR>(base_ + first, s, name_);
  }

 private:
  T* base_ = nullptr;
  Shape<R> shape_;
  const char* name_ = "view";
};

template <class T, int R>
template <class... D>
View<T, sizeof...(D)> Array<T, R>::window(std::int64_t first, D... dims) {
  return view().window(first, dims...);
}

}  // namespace zek
