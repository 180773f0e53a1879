#include <gtest/gtest.h>

// A death test runs its statement in a child that re-executes this binary, never in a fork of
// the process as it stands: by then the run's worker threads exist, and a fork copies their locks
// into a child that has none of the threads to release them. Set for the whole binary, after
// Google Test has read its flags, so that running the binary whole behaves as ctest's one test
// per process does.
namespace {
class DeathTestsReexecute : public testing::Environment {
 public:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};
[[maybe_unused]] testing::Environment* const kDeathTestsReexecute =
    testing::AddGlobalTestEnvironment(new DeathTestsReexecute);
}  // namespace
