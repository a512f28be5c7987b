#include "core/result.h"

#include <string>

#include <gtest/gtest.h>

namespace {

enum class Why { missing, too_large };

Result<int, Why> halve(int n) {
  if (n < 0) {
    return failure(Why::missing);
  }
  return n / 2;
}

// The answer and the reason are told apart by which side was made, not by
// their types: a text answer with a text reason stays either one.
TEST(ResultTest, KeepsTheSideItWasMadeWith) {
  const Result<int, Why> answer = halve(8);
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, 4);
  const Result<int, Why> reason = halve(-1);
  ASSERT_FALSE(reason);
  EXPECT_EQ(reason.error(), Why::missing);

  const Result<std::string, std::string> text = std::string("answer");
  const Result<std::string, std::string> why = failure(std::string("reason"));
  EXPECT_TRUE(text.ok());
  EXPECT_EQ(text.value(), "answer");
  EXPECT_FALSE(why.ok());
  EXPECT_EQ(why.error(), "reason");

  const Result<void, Why> done;
  const Result<void, Why> undone = failure(Why::too_large);
  EXPECT_TRUE(done);
  ASSERT_FALSE(undone);
  EXPECT_EQ(undone.error(), Why::too_large);
}

}  // namespace
