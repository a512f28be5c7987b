#include "core/builder_pool.h"

#include <gtest/gtest.h>

TEST(BuilderPoolTest, ReusesReleasedBuildersAfterTheFreeListRunsDry) {
  BuilderPool pool(2);
  auto first = pool.acquire();
  auto second = pool.acquire();
  EXPECT_EQ(pool.available_count(), 0u);

  first->CreateString("grown content");
  auto* first_address = first.get();
  pool.release(std::move(first));
  EXPECT_EQ(pool.returned_count(), 1u);

  // The free list is empty, so the lists swap and the returned builder comes back cleared.
  auto again = pool.acquire();
  EXPECT_EQ(again.get(), first_address);
  EXPECT_EQ(again->GetSize(), 0u);
  EXPECT_EQ(pool.returned_count(), 0u);

  // Both lists empty: a new builder is made.
  auto fresh = pool.acquire();
  ASSERT_NE(fresh, nullptr);
  EXPECT_NE(fresh.get(), second.get());
  pool.release(std::move(fresh));
  pool.release(std::move(again));
  pool.release(std::move(second));
  EXPECT_EQ(pool.returned_count(), 3u);
}
