#include <gtest/gtest.h>

#include <utility>

#include "common/field_pool.hpp"

namespace velmora {
namespace {

TEST(FieldPool, HandsBackWhatWasKeptTheSmallestThatFits) {
  PoolBudget budget(1 << 20);
  FieldPool pool(budget);
  KMatrixField small = pool.field(100), large = pool.field(400);
  EXPECT_EQ(small.size(), 100u);
  for (const cplx& z : small) ASSERT_EQ(z, cplx(0.0));  // a new field is zero
  small[7] = cplx(1.0, 2.0);
  const cplx* small_data = small.data();
  const cplx* large_data = large.data();
  pool.keep(std::move(small));
  pool.keep(std::move(large));
  EXPECT_TRUE(small.empty());
  EXPECT_EQ(pool.bytes(), 500 * sizeof(cplx));

  // 80 fits both: the smaller is taken, its entries as its last user left them.
  KMatrixField a = pool.field(80);
  EXPECT_EQ(a.data(), small_data);
  EXPECT_EQ(a.size(), 80u);
  EXPECT_EQ(a[7], cplx(1.0, 2.0));
  // 200 fits only the larger; 300 then nothing kept, so a new one.
  KMatrixField b = pool.field(200);
  EXPECT_EQ(b.data(), large_data);
  EXPECT_EQ(pool.bytes(), 0u);
  KMatrixField c = pool.field(300);
  EXPECT_NE(c.data(), large_data);
  EXPECT_TRUE(pool.field(0).empty());

}

TEST(FieldPool, OfEqualFieldsTheLastKeptComesFirst) {
  // The last kept is the likeliest to be in cache.
  PoolBudget budget(1 << 20);
  FieldPool pool(budget);
  KMatrixField x = pool.field(64), y = pool.field(64);
  const cplx* x_data = x.data();
  const cplx* y_data = y.data();
  pool.keep(std::move(x));
  pool.keep(std::move(y));
  KMatrixField first = pool.field(64);
  KMatrixField second = pool.field(64);
  EXPECT_EQ(first.data(), y_data);
  EXPECT_EQ(second.data(), x_data);
}

TEST(FieldPool, AlignedArraysOnlyOfTheirOwnSize) {
  PoolBudget budget(1 << 20);
  FieldPool pool(budget);
  FftwArray a = pool.aligned(64);
  const cplx* data = a.data();
  pool.keep(std::move(a));
  EXPECT_EQ(a.size(), 0u);  // moved from: empty, not a stale size
  EXPECT_EQ(a.data(), nullptr);
  EXPECT_NE(pool.aligned(32).data(), data);
  EXPECT_EQ(pool.aligned(64).data(), data);
  EXPECT_EQ(pool.bytes(), 0u);
}

TEST(FieldPool, PoolsKeepNoMoreThanTheirSharedBudget) {
  // One budget for every pool: many problems keep no more than one.
  PoolBudget budget(150 * sizeof(cplx));
  {
    FieldPool first(budget), second(budget);
    first.keep(first.field(100));
    second.keep(second.field(100));  // 200 entries in all would exceed the budget: freed
    second.keep(KMatrixField{});
    EXPECT_EQ(first.bytes(), 100 * sizeof(cplx));
    EXPECT_EQ(second.bytes(), 0u);
    second.keep(second.aligned(50));
    second.keep(second.aligned(1));
    EXPECT_EQ(budget.held(), 150 * sizeof(cplx));
    // What a pool hands out leaves the budget, for any pool to use.
    const KMatrixField taken = first.field(100);
    EXPECT_EQ(budget.held(), 50 * sizeof(cplx));
    second.keep(second.field(90));
    EXPECT_EQ(budget.held(), 140 * sizeof(cplx));
  }
  EXPECT_EQ(budget.held(), 0u);  // a destroyed pool gives its share back
  EXPECT_FALSE(budget.reserve(151 * sizeof(cplx)));
}

TEST(FieldPool, KeepOnExitGivesTheFieldsBackOnEveryPath) {
  PoolBudget budget(1 << 20);
  FieldPool pool(budget);
  try {
    KMatrixField a = pool.field(10), b = pool.field(20), none;
    const KeepOnExit keep(pool, {&a, &b, &none});
    throw std::runtime_error("leaving early");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(pool.bytes(), 30 * sizeof(cplx));
}

}  // namespace
}  // namespace velmora
