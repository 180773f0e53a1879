#pragma once
// Fixtures computed independently: committed input files copied into a run directory of their own,
// the values that the independent computation wrote beside them, and a matrix compared with them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "data_model/array.hpp"
#include "tests/support.hpp"

namespace zek::test {

// Copies every input file of run "fixture" (`*.fixture.dat`) from `from` into `dir`.
inline void copy_fixture_files(const std::string& from, const TempDir& dir) {
  for (const auto& e : std::filesystem::directory_iterator(from))
    if (e.path().filename().string().find(".fixture.dat") != std::string::npos)
      std::filesystem::copy(e.path(), dir.file(e.path().filename().string()));
}

// Label -> values of a file of the independent computation: a label and its values a line.
inline std::map<std::string, std::vector<double>> expected_values(const std::string& path) {
  std::ifstream in(path);
  EXPECT_TRUE(in.good()) << path;
  std::map<std::string, std::vector<double>> out;
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::string label;
    f >> label;
    for (std::string x; f >> x;) out[label].push_back(std::stod(x));
  }
  return out;
}

// Largest absolute difference between a column-major matrix and expected values, relative to
// the largest expected magnitude.
inline double relative_difference(const Array<double, 2>& m, const std::vector<double>& want) {
  EXPECT_EQ(static_cast<std::size_t>(m.size()), want.size());
  double scale = 0.0, diff = 0.0;
  std::size_t p = 0;
  for (std::int64_t c = 1; c <= m.extent(1); ++c)
    for (std::int64_t r = 1; r <= m.extent(0); ++r, ++p) {
      scale = std::max(scale, std::fabs(want.at(p)));
      diff = std::max(diff, std::fabs(m(r, c) - want.at(p)));
    }
  return diff / scale;
}

}  // namespace zek::test
