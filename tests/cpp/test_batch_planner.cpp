// Vekra::Onnx::Batching::Planner: which waiting requests a run takes, on made-up models, queues
// and costs; no threads, no model file.
#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include "utils/BatchPlanner"

using Vekra::Onnx::RunCost;
using Vekra::Onnx::Batching::Planner;
using Vekra::Onnx::Batching::Request;

namespace {

// One float input [batch, S] (S padded or not), and a shared int64 input [2] when asked.
Planner sequences(bool padded, std::size_t maxBatch = 8, std::size_t maxElements = 0, bool shared = false) {
  std::vector<Planner::Input> inputs{{{-1, -1}, {-1, 0}, {0}, true, 4}};
  if (shared) inputs.push_back({{2}, {-1}, {}, false, 8});
  return Planner(inputs, {static_cast<char>(padded)}, {maxBatch, maxElements, true});
}

Request request(std::size_t rows, int64_t length, const void* shared = nullptr) {
  Request r;
  r.rows = rows;
  r.sizes = {length};
  r.inputs = {nullptr};
  if (shared) r.inputs.push_back(shared);
  return r;
}

// A fit of 1 ms fixed and 1 us per element, learnt.
RunCost::Fit learnt(double perRun = 1e-3, double perElement = 1e-6) {
  RunCost::Fit f;
  f.perRun = perRun;
  f.perElement = perElement;
  f.runs = RunCost::learning;
  return f;
}

std::vector<std::size_t> choose(const Planner& p, const std::vector<Request>& batch, const std::deque<Request>& queue,
                                const RunCost::Fit& cost = {}, bool idle = false) {
  std::size_t rows = 0;
  for (const Request& r : batch) rows += r.rows;
  return p.choose(batch, rows, queue, cost, idle);
}

}  // namespace

TEST(BatchPlanner, WithoutPaddingTakesEqualShapesInArrivalOrderUpToTheFirstThatDoesNotFit) {
  const Planner p = sequences(false, 6);
  const std::deque<Request> queue{request(2, 5), request(1, 7), request(3, 5), request(2, 5), request(1, 5)};
  // 2 + 2 + 3 = 7 > 6 stops at the third: the one after is not taken past it
  EXPECT_EQ(choose(p, {request(2, 5)}, queue), (std::vector<std::size_t>{0}));
  EXPECT_EQ(choose(p, {request(1, 5)}, queue), (std::vector<std::size_t>{0, 2}));
  EXPECT_EQ(choose(p, {request(1, 7)}, queue), (std::vector<std::size_t>{1}));
}

TEST(BatchPlanner, PaddingTakesTheNearestLengthsFirstWithinTwiceTheirOwnElements) {
  const Planner p = sequences(true);
  const std::deque<Request> queue{request(1, 40), request(1, 11), request(1, 9), request(1, 12)};
  // from 10: 11, 9, 12 (each within twice the run's own elements), not 40
  EXPECT_EQ(choose(p, {request(1, 10)}, queue), (std::vector<std::size_t>{1, 2, 3}));
  // two rows of 1000 and 1 merge (2000 padded for 1001 own), a third of 1 does not (3000 for 1002)
  const std::deque<Request> shorts{request(1, 1), request(1, 1)};
  EXPECT_EQ(choose(p, {request(1, 1000)}, shorts), (std::vector<std::size_t>{0}));
}

TEST(BatchPlanner, PaddedElementsStayWithinMaxElementsAndRowsWithinMaxBatch) {
  const Planner p = sequences(true, 3, 30);
  const std::deque<Request> queue{request(1, 10), request(1, 9), request(1, 8)};
  EXPECT_EQ(choose(p, {request(1, 10)}, queue), (std::vector<std::size_t>{0, 1}));  // 3 x 10 = 30
  const Planner narrow = sequences(true, 2);
  EXPECT_EQ(choose(narrow, {request(1, 10)}, queue), (std::vector<std::size_t>{0}));
}

TEST(BatchPlanner, SharedInputsMustHoldTheSameBytes) {
  const Planner p = sequences(false, 8, 0, true);
  const int64_t a[2] = {16000, 1}, b[2] = {16000, 1}, c[2] = {8000, 1};
  const std::deque<Request> queue{request(1, 5, c), request(1, 5, b), request(1, 5, a)};
  // c waits for a run of its own; b (equal bytes elsewhere) and a ride along
  EXPECT_EQ(choose(p, {request(1, 5, a)}, queue), (std::vector<std::size_t>{1, 2}));
  EXPECT_EQ(choose(p, {request(1, 5, c)}, queue), (std::vector<std::size_t>{0}));
}

TEST(BatchPlanner, OnceLearntARequestMergesOnlyWhereItSparesEnoughOfARunsFixedCost) {
  const Planner p = sequences(false);
  const std::deque<Request> queue{request(1, 100)};
  // 100 elements cost 0.1 ms beside 1 ms fixed: merged
  EXPECT_EQ(choose(p, {request(1, 100)}, queue, learnt()), (std::vector<std::size_t>{0}));
  // 100 elements cost 1 ms beside 0.1 ms fixed (less than an eighth of its own): apart
  EXPECT_EQ(choose(p, {request(1, 100)}, queue, learnt(1e-4, 1e-5)), (std::vector<std::size_t>{}));
  // a cost with no fixed part never merges
  EXPECT_EQ(choose(p, {request(1, 100)}, queue, learnt(0, 1e-6)), (std::vector<std::size_t>{}));
}

TEST(BatchPlanner, OnceLearntPaddingMustCostLessThanARun) {
  const Planner p = sequences(true);
  // 1 ms fixed, 1 us per element: padding 10 to 600 adds 590 elements (0.59 ms): it pays
  EXPECT_EQ(choose(p, {request(1, 600)}, {request(1, 10)}, learnt()), (std::vector<std::size_t>{0}));
  // at 2 us per element the same padding (1.18 ms) costs more than the run it spares
  EXPECT_EQ(choose(p, {request(1, 600)}, {request(1, 10)}, learnt(1e-3, 2e-6)), (std::vector<std::size_t>{}));
}

TEST(BatchPlanner, AnIdleWorkerTakesHalfOfARunWhoseElementsOutweighItsFixedCost) {
  const Planner p = sequences(false);
  const std::deque<Request> queue{request(1, 1000), request(1, 1000), request(1, 1000)};
  // 4 x 1000 elements at 1 us (4 ms) against 1 ms fixed, an idle worker: this run keeps two
  EXPECT_EQ(choose(p, {request(1, 1000)}, queue, learnt(1e-3, 1e-6), true), (std::vector<std::size_t>{0}));
  EXPECT_EQ(choose(p, {request(1, 1000)}, queue, learnt(1e-3, 1e-6), false), (std::vector<std::size_t>{0, 1, 2}));
  // cheap elements: no split
  EXPECT_EQ(choose(p, {request(1, 1000)}, queue, learnt(1e-3, 1e-8), true), (std::vector<std::size_t>{0, 1, 2}));
}

TEST(BatchPlanner, HalvesCoverTheRunOnce) {
  for (std::size_t count : {2u, 3u, 7u}) {
    const auto [lower, upper] = Planner::halves(5, count);
    EXPECT_EQ(lower.first, 5u);
    EXPECT_EQ(lower.first + lower.second, upper.first);
    EXPECT_EQ(upper.first + upper.second, 5 + count);
    EXPECT_GE(lower.second, 1u);
  }
}

TEST(BatchPlanner, AModelThatDoesNotMergeTakesNothingMore) {
  const Planner p({{{-1, 4}, {-1, -1}, {0}, true, 4}}, {}, {8, 0, false});
  EXPECT_FALSE(p.merges());
  EXPECT_EQ(choose(p, {request(1, 0)}, {request(1, 0)}), (std::vector<std::size_t>{}));
}
