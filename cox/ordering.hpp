#pragma once
// Ordering of the subjects of both studies by exit time, and the tie groups and distinct failure
// times of the main study. From here on subject i of a study is the one with the i-th smallest
// exit time; subjects with equal exit times stand in the order quicksort leaves them.
#include "data_model/variable.hpp"
#include "cox/cox_variant.hpp"

namespace zek {

// Orders main-study subjects 1..nmax by t_main and moves the main study's per-subject arrays and
// the record arrays read from its file with them: each record array takes, in one pass, a layout
// in which subject p has the room and the records of the subject it now is. The record arrays
// moved must be laid out as age_main, with room for at most ntm records per subject; the other
// record arrays keep their subjects in place.
void sort_main_simple(variable& v, int nmax, int ntm, const cox_variant& var);

// Orders validation subjects 1..nmax by t_val and moves the validation arrays with them.
void sort_val(variable& v, int nmax, int ntm, const cox_variant& var);

// Forms the tie groups (ndist, ilow, iup, evcnt) and the distinct failure times (nfa, tf) of
// subjects 1..nmax, which must stand in ascending exit time, and prints their count and values.
// Where the program's data model has them, it also sets fsub (the first and last subject of the
// tie group of each failure time), ageobs (the exit time of each tie group) and fnum (zeros).
// In the programs whose sort_main also orders (var.sort_main_orders), it first orders subjects
// 1..nmax as sort_main_simple does. More failure times than nageobs, or no subject at all, are
// errors of the run.
void sort_main(variable& v, int nmax, int ntm, const cox_variant& var);

}  // namespace zek
