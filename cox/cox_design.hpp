#pragma once
// Whether the design of a Cox fit determines its coefficients.
//
// The design's columns are the fit's coefficients: the exposures of the Cox input, then its
// covariates. Its rows are the records that enter the risk-set sums of the partial likelihood:
// each record in the risk set of a failure time whose tie group the likelihood takes (a subject at
// risk through a record whose age equals that time exactly). A record at no failure time, one that
// the variant leaves out (a coded exposure, the analysis filter) and one at a failure time whose
// every event is left out enter no sum, and no row.
//
// The partial likelihood cancels any term that is the same for every record of a risk set, as a
// regression with an intercept absorbs a constant column: a column constant over these rows adds
// the same amount to every linear predictor and leaves log L unchanged whatever its coefficient,
// and columns that a linear relation ties together (up to a constant) leave a direction of
// coefficients along which log L does not change. The test is that of a design with a constant
// term (calibration/design_rank.hpp), with its relative tolerance kDesignRankTolerance. Each risk
// set cancels a constant of its own, too: every record in it is at one age, its failure time, so a
// column that is a function of the age (the age itself, its five-year band, its square about 50)
// varies over the records yet takes one value within every risk set, and its coefficient cancels
// as well. A second test therefore takes each record's deviations from its risk set's means, the
// risk sets as the strata of the design, with the same tolerance relative to the column's spread
// over every record.
#include <string>

#include "data_model/variable.hpp"
#include "calibration/design_rank.hpp"
#include "cox/partial_likelihood.hpp"

namespace zek {

// The rank test of the design of the fit whose risk sets are rs (a packed table, as a fit builds
// it): the first column that does not vary over the records in the risk sets, else the first
// relation among the columns, in the values of the Cox input; where neither, the same within the
// risk sets (within_strata set): the first column that takes one value within every risk set,
// else the first relation that holds up to a constant of each risk set. None for a regular design,
// and none when no record is in a risk set. Reads the table as it stands; memory beyond it grows
// with the number of failure times, not of records.
design_defect test_cox_design(const risk_sets& rs);

// The text of a warning of the defect d of that design, after the fit's name: the coefficients as
// the report names them, the values in the unit of the files (an exposure's, which the Cox input
// holds divided by its unit in exunit, times that unit; a covariate's as they are), numbers to six
// significant digits. For example "cov1 is 2 on every record in the risk sets: the data do not
// determine its coefficient; leave it out of the Cox model: ...", "age5 takes one value within
// every risk set (a function of the age at the failure time): the partial likelihood does not
// depend on its coefficient; leave it out of the Cox model: ...", "expo2 is 3 × cov1 + 2 on every
// record in the risk sets: the data do not determine their coefficients", "expo1 equals cov1 plus
// one value per risk set (a function of the age at the failure time): ...", "expo1 is a
// combination of expo2 and cov1 on every record in the risk sets (expo1 = 0.5 × expo2 + 0.5 × cov1
// - 2.5): ...". A column that does not vary is followed by what to do about it, in the files of
// the program whose Cox model `var` describes.
std::string design_defect_text(const variable& v, const risk_sets& rs, const design_defect& d,
                               const cox_variant& var);

}  // namespace zek
