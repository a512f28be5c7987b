#include "core/name_folding.h"

#include <gtest/gtest.h>

TEST(NameFoldingTest, NamesThatAreOneFileOnWindowsAndMacOsFoldAlike) {
  struct Row {
    const char* a;
    const char* b;
    bool same;
  };
  const Row rows[] = {
      {"Reef", "reef", true},
      {"REEF 12", "Reef 12", true},
      {"Caf\xc3\xa9", "Cafe\xcc\x81", true},     // composed and decomposed
      {"CAFE\xcc\x81", "caf\xc3\xa9", true},     // and in another case
      {"Stra\xc3\x9f" "e", "STRASSE", true},     // full case folding
      {"Reef 12", "Reef 8", false},
      {"Caf\xc3\xa9", "Cafe", false},
      {"\xef\xac\x81", "fi", true},              // the ligature folds to two letters
      {"\xe2\x85\xa0", "I", false},              // compatibility characters stay
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.a) + " / " + row.b);
    EXPECT_EQ(folded_name(row.a) == folded_name(row.b), row.same);
  }
}

TEST(NameFoldingTest, TextThatIsNotUtf8IsLeftAsItIs) {
  EXPECT_EQ(folded_name("Reef\xff"), "Reef\xff");
  EXPECT_EQ(folded_name(""), "");
}
