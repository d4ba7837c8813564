// Vekra::Onnx::Blocks: a request's block placed in a run's array and taken back, against an
// element-by-element reference, for ranks 0 to 3 and blocks at every corner; the padding fill.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "utils/Blocks"

namespace Blocks = Vekra::Onnx::Blocks;

namespace {

// The row-major index of `index` in `shape`.
std::size_t flat(const std::vector<int64_t>& shape, const std::vector<int64_t>& index) {
  std::size_t f = 0;
  for (std::size_t k = 0; k < shape.size(); ++k) f = f * static_cast<std::size_t>(shape[k]) + static_cast<std::size_t>(index[k]);
  return f;
}

// Calls f(index) for every index of `shape`.
template <class F>
void everyIndex(const std::vector<int64_t>& shape, F&& f) {
  if (Blocks::count(shape) == 0) return;
  std::vector<int64_t> index(shape.size(), 0);
  for (;;) {
    f(index);
    std::size_t k = shape.size();
    while (k > 0 && ++index[k - 1] == shape[k - 1]) index[--k] = 0;
    if (k == 0) return;
  }
}

struct Case {
  std::vector<int64_t> whole, block, at;
};

}  // namespace

TEST(Blocks, PutAndTakeMatchTheElementwiseReference) {
  const std::vector<Case> cases = {
      {{}, {}, {}},
      {{7}, {3}, {4}},
      {{7}, {0}, {2}},
      {{4, 5}, {2, 3}, {1, 0}},
      {{4, 5}, {4, 5}, {0, 0}},
      {{2, 6, 3}, {1, 4, 3}, {1, 2, 0}},   // rows along axis 1, the last axis whole
      {{2, 6, 5}, {2, 3, 2}, {0, 3, 0}},   // padded on the last axis
      {{3, 1, 4}, {1, 1, 4}, {2, 0, 0}},
  };
  for (const Case& c : cases) {
    std::vector<int32_t> block(Blocks::count(c.block));
    for (std::size_t e = 0; e < block.size(); ++e) block[e] = int32_t(e) + 1;
    std::vector<int32_t> whole(Blocks::count(c.whole), -1);
    Blocks::put(reinterpret_cast<std::byte*>(whole.data()), c.whole, reinterpret_cast<const std::byte*>(block.data()),
                c.block, c.at, sizeof(int32_t));
    std::vector<int32_t> expected(whole.size(), -1);
    everyIndex(c.block, [&](const std::vector<int64_t>& i) {
      std::vector<int64_t> w = i;
      for (std::size_t k = 0; k < w.size(); ++k) w[k] += c.at[k];
      expected[flat(c.whole, w)] = block[flat(c.block, i)];
    });
    EXPECT_EQ(whole, expected) << c.whole.size() << "-d into " << whole.size();
    std::vector<int32_t> back(block.size(), 0);
    Blocks::take(reinterpret_cast<std::byte*>(back.data()), c.block, reinterpret_cast<const std::byte*>(whole.data()),
                 c.whole, c.at, sizeof(int32_t));
    EXPECT_EQ(back, block);
  }
}

TEST(Blocks, FillRepeatsOneElement) {
  for (std::size_t n : {0, 1, 2, 7, 64, 1000}) {
    std::vector<int64_t> data(n + 1, 5);
    const int64_t value = -3;
    Blocks::fill(reinterpret_cast<std::byte*>(data.data()), n, reinterpret_cast<const std::byte*>(&value), sizeof value);
    for (std::size_t e = 0; e < n; ++e) EXPECT_EQ(data[e], -3) << n;
    EXPECT_EQ(data[n], 5) << n;  // nothing beyond
  }
}
