// Vekra::Onnx::RunCost: the fixed and per-element costs recovered from runs of a known cost, and
// the merge decision that follows from them.
#include <gtest/gtest.h>

#include "utils/RunCost"

using Vekra::Onnx::RunCost;

TEST(RunCost, RecoversTheFixedAndPerElementCosts) {
  RunCost cost;
  for (int r = 0; r < 200; ++r) {
    const double elements = 100.0 + 37.0 * (r % 11);
    cost.add(elements, 2e-4 + 1e-6 * elements);
  }
  const RunCost::Fit f = cost.fit();
  EXPECT_EQ(f.runs, 200u);
  EXPECT_NEAR(f.perRun, 2e-4, 1e-9);
  EXPECT_NEAR(f.perElement, 1e-6, 1e-12);
}

TEST(RunCost, PaddingPaysWhileItCostsLessThanARun) {
  RunCost cost;
  EXPECT_TRUE(cost.fit().mergePays(100, 10000, 10));  // nothing learnt yet: merging is taken to pay
  for (int r = 0; r < 50; ++r) cost.add(100.0 * (1 + r % 4), 1e-3 + 1e-6 * 100.0 * (1 + r % 4));
  // a run costs 1 ms fixed, 1 us per element: up to 1000 padded elements pay
  EXPECT_TRUE(cost.fit().mergePays(400, 400 + 50 + 900, 50));
  EXPECT_FALSE(cost.fit().mergePays(400, 400 + 50 + 1100, 50));
  EXPECT_TRUE(cost.fit().mergePays(400, 450, 50));  // no padding at all
}

TEST(RunCost, RunsOfOneSizeCountAsFixedCost) {
  RunCost cost;
  for (int r = 0; r < 20; ++r) cost.add(64, 5e-4);
  const RunCost::Fit f = cost.fit();
  EXPECT_NEAR(f.perRun, 5e-4, 1e-12);
  EXPECT_EQ(f.perElement, 0.0);
}

TEST(RunCost, ExpectsARunsTimeOnceItHasLearnt) {
  RunCost cost;
  for (int r = 0; r < static_cast<int>(RunCost::learning) - 1; ++r) {
    cost.add(100.0 * (1 + r % 3), 1e-3 + 1e-6 * 100.0 * (1 + r % 3));
    EXPECT_LT(cost.fit().expected(100), 0.0) << "after " << r + 1 << " runs";
  }
  cost.add(100, 1e-3 + 1e-4);
  EXPECT_NEAR(cost.fit().expected(0), 1e-3, 1e-9);
  EXPECT_NEAR(cost.fit().expected(5000), 1e-3 + 5e-3, 1e-9);
}

TEST(RunCost, ElementsOutweighARunOnceTheyCostMoreThanItsFixedCost) {
  RunCost cost;
  EXPECT_FALSE(cost.fit().outweighsRun(1e9));  // nothing learnt yet
  for (int r = 0; r < 50; ++r) cost.add(100.0 * (1 + r % 4), 1e-3 + 1e-6 * 100.0 * (1 + r % 4));
  // 1 ms fixed, 1 us per element
  EXPECT_FALSE(cost.fit().outweighsRun(950));
  EXPECT_TRUE(cost.fit().outweighsRun(1050));
}

TEST(RunCost, MergingSavesWhileARunsFixedCostIsAnEighthOfTheRequests) {
  RunCost cost;
  EXPECT_TRUE(cost.fit().mergeSaves(1e9));  // nothing learnt yet: merging is taken to pay
  for (int r = 0; r < 50; ++r) cost.add(100.0 * (1 + r % 4), 1e-3 + 1e-6 * 100.0 * (1 + r % 4));
  // 1 ms fixed, 1 us per element: a request of up to 8000 elements saves an eighth or more
  EXPECT_TRUE(cost.fit().mergeSaves(7900));
  EXPECT_FALSE(cost.fit().mergeSaves(8100));
  RunCost convolution;  // a cost per image that does not fall with the batch: nothing fixed
  for (int r = 0; r < 50; ++r) convolution.add(1000.0 * (1 + r % 4), 1e-6 * 1000.0 * (1 + r % 4));
  EXPECT_FALSE(convolution.fit().mergeSaves(1000));
}

// Known to be short only from runs measured at least as large: a linear fit of small runs says
// nothing of a larger one whose cost grows faster than its elements.
TEST(RunCost, MeasuredWithinLooksOnlyAtRunsAsLargeOrLarger) {
  RunCost cost;
  EXPECT_FALSE(cost.measuredWithin(100, 1.0));  // nothing measured
  for (int r = 0; r < 20; ++r) cost.add(100, 1e-3);
  EXPECT_TRUE(cost.measuredWithin(100, 2e-3));
  EXPECT_TRUE(cost.measuredWithin(60, 2e-3));   // a larger run measured
  EXPECT_FALSE(cost.measuredWithin(100, 5e-4));
  EXPECT_FALSE(cost.measuredWithin(120, 2e-3));  // larger than anything measured
  EXPECT_TRUE(cost.fit().expected(1000) < 2e-3);  // what the linear fit extrapolates, which this does not trust
  EXPECT_FALSE(cost.measuredWithin(1000, 2e-3));
  cost.add(5000, 0.5);                            // a long one, far larger
  EXPECT_TRUE(cost.measuredWithin(1000, 1.0));
  EXPECT_FALSE(cost.measuredWithin(1000, 2e-3));
  EXPECT_TRUE(cost.measuredWithin(10, 2e-3));   // its own class measured short
}
