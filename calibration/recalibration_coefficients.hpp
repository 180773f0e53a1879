#pragma once
// The calibration coefficients an incremental recalibration last calibrated at: what an update
// compares the next coefficients with, group and exposure at a time, and whether the state they
// describe is complete (a calibration or update that stopped part way leaves one that no update
// may start from).
#include "data_model/array.hpp"

namespace zek {

class recalibration_coefficients {
 public:
  // ngrp groups by nl coefficients by nex exposures (the layout of acom), none taken yet.
  void allocate(int ngrp, int nl, int nex);

  // A full calibration starts: a checked and taken whole; the state is incomplete until finish.
  void take_all(const Array<double, 3>& a);
  // An update starts: it needs a complete state to start from; a is checked, and the state is
  // incomplete until finish.
  void begin_update(const Array<double, 3>& a);
  // Takes a's coefficients of group k and exposure e; true when any of them moved in any bit.
  bool take(const Array<double, 3>& a, int k, int e);
  void finish() { complete_ = true; }

  // Stops the run unless a branch to a may start from the coefficients last taken: the last
  // calibration or update ran to its end, and a differs from them in those of group k and
  // exposure e alone.
  void require_branch(const Array<double, 3>& a, int k, int e) const;
  // Coefficient l of group k and exposure e as last taken.
  double operator()(int k, int l, int e) const { return a_(k, l, e); }

 private:
  void require_shape(const Array<double, 3>& a) const;

  int ngrp_ = 0, nl_ = 0, nex_ = 0;
  bool complete_ = false;
  Array<double, 3> a_{"recalibration_coefficients"};
};

}  // namespace zek
