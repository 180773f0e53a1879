#include "data_model/record_array.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "tests/support.hpp"

namespace zek {
namespace {

// Subjects of 2, 0 and 3 records.
record_layout_ptr three_subjects() {
  return RecordLayout::from_offsets({0, 2, 2, 5}, "age_main");
}

TEST(RecordArray, EachSubjectsRecordsSideBySideWithTheirColumns) {
  RecordArray<double, 3> a("zs");
  a.allocate(three_subjects(), Dim(1, 2));
  EXPECT_EQ(a.size(), 10);
  EXPECT_EQ(a.extent(0), 3);
  EXPECT_EQ(a.extent(1), 3);  // the most records of a subject
  EXPECT_EQ(a.capacity(2), 0);
  for (std::int64_t x = 0; x < a.size(); ++x) EXPECT_EQ(a.data()[x], 0.0);
  a(1, 2, 1) = 5.0;  // record slot 1, column 1
  a(3, 1, 2) = 7.0;  // record slot 2, column 2
  a(3, 3, 1) = 9.0;  // record slot 4, column 1
  EXPECT_EQ(a.data()[2], 5.0);
  EXPECT_EQ(a.data()[5], 7.0);
  EXPECT_EQ(a.data()[8], 9.0);
}

TEST(RecordArray, EveryAccessIsCheckedAgainstItsSubjectsRoom) {
  RecordArray<int, 2> a("period");
  a.allocate(three_subjects());
  RecordArray<double, 3> c("covar");
  c.allocate(three_subjects(), Dim(1, 2));
  const struct {
    std::function<void()> access;
    const char* message;
  } cases[] = {
      {[&] { a(0, 1); }, "index out of bounds: period(0,1) outside (1:3,1:3)"},
      {[&] { a(4, 1); }, "index out of bounds: period(4,1) outside (1:3,1:3)"},
      // Subject 1 has room for 2 records, subject 2 for none, though another has 3.
      {[&] { a(1, 3); }, "index out of bounds: period(1,3) outside (1:3,1:2)"},
      {[&] { a(2, 1); }, "index out of bounds: period(2,1) outside (1:3,1:0)"},
      {[&] { c(3, 1, 3); }, "index out of bounds: covar(3,1,3) outside (1:3,1:3,1:2)"},
      {[&] { c(3, 1, 0); }, "index out of bounds: covar(3,1,0) outside (1:3,1:3,1:2)"},
  };
  for (const auto& k : cases) EXPECT_EQ(test::run_error_of(k.access), k.message);
}

TEST(RecordArray, LayoutsRejectWhatCannotDescribeRecords) {
  EXPECT_THROW(RecordLayout::from_offsets({}, "a"), RunError);
  EXPECT_THROW(RecordLayout::from_offsets({1, 2}, "a"), RunError);
  EXPECT_THROW(RecordLayout::from_offsets({0, 3, 2}, "a"), RunError);
  // A permutation moves each subject with its room; subjects beyond it keep their places.
  Array<int, 1> indx("indx");
  indx.allocate(3);
  indx(1) = 2;
  indx(2) = 1;
  const auto p = three_subjects()->permuted(indx, 2);
  EXPECT_EQ(p->room(1), 0);
  EXPECT_EQ(p->room(2), 2);
  EXPECT_EQ(p->room(3), 3);
  EXPECT_EQ(p->records(), 5);
  EXPECT_THROW(three_subjects()->permuted(indx, 4), RunError);
  // An order that is not one of subjects 1..nmax would describe other records.
  indx(1) = 3;
  EXPECT_THROW(three_subjects()->permuted(indx, 2), RunError);
  indx(1) = 1;
  EXPECT_THROW(three_subjects()->permuted(indx, 2), RunError);
}

TEST(RecordArray, SharedStorageUntilWrittenWhole) {
  RecordArray<double, 2> a("age_main"), b("agemain_new");
  a.allocate(three_subjects());
  a(3, 2) = 4.0;
  b.share(a);
  EXPECT_TRUE(b.shares_with(a));
  EXPECT_EQ(b(3, 2), 4.0);
  b.fill(1.0);  // storage of its own: a keeps its values
  EXPECT_FALSE(b.shares_with(a));
  EXPECT_EQ(a(3, 2), 4.0);
  EXPECT_EQ(b(3, 2), 1.0);
  RecordArray<double, 2> c("c");
  c.take(b);
  EXPECT_FALSE(b.allocated());
  EXPECT_EQ(c(1, 1), 1.0);
}

// Storage handed over only where no other array reads it; the array is released either way.
TEST(RecordArray, SurrendersStorageItAloneHolds) {
  RecordArray<double, 2> a("age_main"), b("agemain_new");
  a.allocate(three_subjects());
  a(3, 2) = 4.0;
  b.share(a);
  EXPECT_TRUE(b.surrender().empty());
  EXPECT_FALSE(b.allocated());
  EXPECT_EQ(a(3, 2), 4.0);
  const auto values = a.surrender();
  EXPECT_FALSE(a.allocated());
  ASSERT_EQ(static_cast<std::int64_t>(values.size()), three_subjects()->records());
  EXPECT_EQ(values[static_cast<std::size_t>(three_subjects()->first(3) + 1)], 4.0);
}

// A mapped array: subjects 1 and 2 of the selection hold records (1,2) and (3,1), (3,3) of the
// source.
struct mapped_fixture {
  RecordArray<double, 3> source{"covmain_new"};
  RecordArray<double, 3> kept{"covar_main"};
  record_layout_ptr layout = RecordLayout::from_offsets({0, 1, 3}, "age_main");
  mapped_fixture() {
    source.allocate(three_subjects(), Dim(1, 2));
    for (std::int64_t i = 1; i <= 3; ++i)
      for (std::int64_t k = 1; k <= source.capacity(i); ++k)
        for (int c = 1; c <= 2; ++c) source(i, k, c) = 100.0 * i + 10.0 * k + c;
    kept.share_records(
        source, layout,
        std::make_shared<const std::vector<std::uint32_t>>(std::vector<std::uint32_t>{1, 2, 4}));
  }
};

TEST(RecordArray, MappedRecordsReadAndWriteTheSourcesElements) {
  mapped_fixture f;
  EXPECT_TRUE(f.kept.mapped());
  EXPECT_EQ(f.kept.size(), 6);
  EXPECT_EQ(f.kept(1, 1, 2), 122.0);
  EXPECT_EQ(f.kept(2, 1, 1), 311.0);
  EXPECT_EQ(f.kept(2, 2, 2), 332.0);
  f.kept(2, 2, 1) = -1.0;  // an element of the source
  EXPECT_EQ(f.source(3, 3, 1), -1.0);
  // Checked against the selection's own layout and the columns.
  EXPECT_THROW(f.kept(1, 2, 1), RunError);
  EXPECT_THROW(f.kept(3, 1, 1), RunError);
  EXPECT_THROW(f.kept(2, 1, 3), RunError);
  EXPECT_THROW(f.kept.data(), RunError);  // its storage is the source's, in the source's order
}

TEST(RecordArray, CopiesAndFillsOfMappedRecordsHaveStorageOfTheirOwn) {
  mapped_fixture f;
  RecordArray<double, 3> copy("copy");
  copy.copy_from(f.kept);
  EXPECT_FALSE(copy.mapped());
  ASSERT_EQ(copy.size(), 6);
  const double gathered[] = {121, 122, 311, 312, 331, 332};
  for (int x = 0; x < 6; ++x) EXPECT_EQ(copy.data()[x], gathered[x]) << x;
  f.kept.fill(0.5);
  EXPECT_FALSE(f.kept.mapped());
  EXPECT_EQ(f.kept(2, 2, 2), 0.5);
  EXPECT_EQ(f.source(3, 3, 2), 332.0);
}

TEST(RecordArray, RecordMapsMustFitTheirLayoutAndSource) {
  mapped_fixture f;
  const auto map = [](std::vector<std::uint32_t> s) {
    return std::make_shared<const std::vector<std::uint32_t>>(std::move(s));
  };
  RecordArray<double, 3> k("k");
  EXPECT_THROW(k.share_records(f.source, f.layout, map({1, 2})), RunError);     // too few
  EXPECT_THROW(k.share_records(f.source, f.layout, map({1, 2, 5})), RunError);  // beyond source
  EXPECT_THROW(k.share_records(f.kept, f.layout, map({0, 1, 2})), RunError);    // mapped source
  EXPECT_EQ(test::run_error_of([&] {
              k.share_records(f.source, f.layout, map({0, 9, 1}));
            }),
            "array k: record map: record slot 9 of covmain_new, which holds 5 records");
}

}  // namespace
}  // namespace zek
