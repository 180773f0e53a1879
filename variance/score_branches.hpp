#pragma once
// The branches of a score derivative whose evaluations recalibrate incrementally: each evaluation
// after the first walks the records its group's coefficients reach (a recalibration's branch) and
// hands their new exposures to a branch of the incremental score, both beside the state the first
// evaluation left. Each worker has its rooms: nothing the workers write is shared.
#include <concepts>
#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "data_model/array.hpp"
#include "cox/cox_variant.hpp"
#include "cox/incremental_score.hpp"
#include "cox/partial_likelihood.hpp"
#include "variance/score_derivative.hpp"

namespace zek {

// The callback through which a recalibration hands over its averages, for an incremental score or
// a branch of one: each average to its record's place in the risk sets and to the event the
// record is (0 for none of either).
template <class Score>
auto exposures_to(Score& s) {
  return [&s](int place, int event, int e, double x) {
    if (place != 0) s.set_exposure(place, e, x);
    if (event != 0) s.set_event_exposure(event, e, x);
  };
}

// A recalibration whose branches walk several coefficient arrays of one group and exposure at
// once: branch_lanes(a, k, e, room, changed), each average to changed(lane, place, event, e, x).
template <class Recalibration>
concept walks_lanes = requires(const Recalibration& r,
                               const std::vector<const Array<double, 3>*>& a,
                               typename Recalibration::branch_room& room) {
  { Recalibration::kLanes } -> std::convertible_to<int>;
  r.branch_lanes(a, 1, 1, room, [](int, int, int, int, double) {});
};

// Recalibration: a recalibration with branch(a, k, e, room, changed), its rooms
// Recalibration::branch_room, and update(a, changed), as incremental_recalibration's; with
// branch_lanes (walks_lanes), the rows of a group and exposure go to a worker together.
template <class Recalibration>
class recalibration_branches {
 public:
  // The score is that of the first evaluation (made by then, before any branch); bval the Cox
  // coefficients of every evaluation; `workers` the run's threads.
  recalibration_branches(Recalibration& recal, std::optional<incremental_score>& score, int workers,
                         int ndm, const View<double, 1>& bval, const cox_variant& cox)
      : rooms_(static_cast<std::size_t>(workers < 1 ? 1 : workers)) {
    branches_.workers = static_cast<int>(rooms_.size());
    branches_.evaluate = [this, &recal, &score, ndm, bval](int w, const Array<double, 3>& a, int k,
                                                           int e, const View<double, 1>& f) {
      room& r = rooms_.at(static_cast<std::size_t>(w));
      incremental_score::branch& b = r.lane(0, score);
      recal.branch(a, k, e, r.recal, exposures_to(b));
      return zekgradient_cox(ndm, bval, f, score.value(), b);
    };
    if constexpr (walks_lanes<Recalibration>) {
      branches_.lanes = Recalibration::kLanes;
      branches_.evaluate_lanes = [this, &recal, &score, ndm, bval](
                                     int w, const std::vector<const Array<double, 3>*>& a, int k,
                                     int e, const std::vector<View<double, 1>>& f) {
        room& r = rooms_.at(static_cast<std::size_t>(w));
        for (std::size_t q = 0; q < a.size(); ++q) r.lane(static_cast<int>(q), score);
        recal.branch_lanes(a, k, e, r.recal, [&r](int q, int place, int event, int ee, double x) {
          incremental_score::branch& b = *r.score.at(static_cast<std::size_t>(q));
          exposures_to(b)(place, event, ee, x);
        });
        bool told = true;
        for (std::size_t q = 0; q < a.size(); ++q)
          told = zekgradient_cox(ndm, bval, f.at(q), score.value(), *r.score.at(q)) && told;
        return told;
      };
    }
    branches_.show = [ndm, &cox](const View<double, 1>& f) { echo_gradient(ndm, f, cox); };
    branches_.install = [&recal](const Array<double, 3>& a) {
      recal.update(a, [](int, int, int, double) {});
    };
    // The update and the score of an evaluation in order, without its echo. Every branch made
    // before is of the state it replaces. One that stops leaves no score: the next evaluation in
    // order starts afresh, as the first did, and names what went wrong if it goes wrong again.
    branches_.rebase = [this, &recal, &score, ndm, bval](const Array<double, 3>& a) {
      for (room& r : rooms_) r.score.clear();
      try {
        incremental_score& is = score.value();
        recal.update(a, exposures_to(is));
        Array<double, 1> u("rebase_score");
        u.allocate(ndm);
        is.score(ndm, bval, u.view());
        return true;
      } catch (const std::exception&) {
        score.reset();
        return false;
      }
    };
  }
  recalibration_branches(const recalibration_branches&) = delete;
  recalibration_branches& operator=(const recalibration_branches&) = delete;

  const score_branches& branches() const { return branches_; }

 private:
  struct room {
    typename Recalibration::branch_room recal;
    // A branch of the score for each lane, made when first wanted.
    std::vector<std::optional<incremental_score::branch>> score;
    // Lane q's branch, without the changes a walk that stopped part way left.
    incremental_score::branch& lane(int q, const std::optional<incremental_score>& of) {
      const auto n = static_cast<std::size_t>(q) + 1;
      if (score.size() < n) score.resize(n);
      std::optional<incremental_score::branch>& b = score.at(n - 1);
      if (!b) b.emplace(of.value());
      b->drop();
      return *b;
    }
  };
  std::vector<room> rooms_;
  score_branches branches_;
};

// The branches of a derivative whose evaluations show nothing (no console lines): each evaluated
// by branch(w, a, k, fval) (as score_branches::evaluate, the exposure index aside), and the state
// installed or moved by evaluations of `score` itself. A move that stops tells the driver it could
// not: `score` then evaluates the rows in order from that state, which the evaluations of `score`
// leave fit to go on from whatever stopped them.
inline score_branches silent_branches(
    int workers, int ndm, const calibrated_score& score,
    std::function<bool(int w, const Array<double, 3>& a, int k, const View<double, 1>& fval)>
        branch) {
  score_branches b;
  b.workers = workers < 1 ? 1 : workers;
  b.evaluate = [branch = std::move(branch)](int w, const Array<double, 3>& a, int k, int,
                                            const View<double, 1>& f) {
    return branch(w, a, k, f);
  };
  b.show = [](const View<double, 1>&) {};
  b.install = [&score, ndm](const Array<double, 3>& a) {
    Array<double, 1> f("install_score");
    f.allocate(ndm);
    score(a, f.view());
  };
  b.rebase = [install = b.install](const Array<double, 3>& a) {
    try {
      install(a);
      return true;
    } catch (const std::exception&) {
      return false;
    }
  };
  return b;
}

}  // namespace zek
