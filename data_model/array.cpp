/*
 * Turns a failed array check into a RunError whose text names the array, so a bad index or shape
 * ends the run with a readable message.
 */
#include "data_model/array.hpp"

#include <sstream>

namespace zek {

void array_index_error(const char* name, int rank, const std::int64_t* idx,
                       const std::int64_t* lower, const std::int64_t* extent) {
  std::ostringstream os;
  os << "index out of bounds: " << name << "(";
  for (int d = 0; d < rank; ++d) os << (d ? "," : "") << idx[d];
  os << ") outside (";
  // The upper bound is rebuilt from the extent; an empty dimension from 1 prints as 1:0.
  for (int d = 0; d < rank; ++d) os << (d ? "," : "") << lower[d] << ":" << lower[d] + extent[d] - 1;
  os << ")";
  throw RunError(os.str());
}

void array_shape_error(const char* name, const std::string& why) {
  throw RunError(std::string("array ") + name + ": " + why);
}

}  // namespace zek
