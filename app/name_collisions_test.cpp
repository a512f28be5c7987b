/*
 * Two tests feed presets, each a name with its device files, one by one into a BankNames and
 * compare the text of the resulting clashes with exact strings. Wording, the order of the names in
 * a line and the order of the lines are therefore all fixed here. Both tests go through
 * clash_lines, which puts a preset's name in front of the text that clash_text makes.
 */
#include "app/name_collisions.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Begins with a space because it is appended straight after the closing quote of a name or the
// word before it.
const std::string kOneName =
    " are one name on file systems that ignore letter case or Unicode normalisation (Windows, macOS)";

// The lines of the clashes among `presets`, added in their order.
std::vector<std::string> clash_lines(const std::vector<PresetNames>& presets) {
  // A new BankNames for every call, so one case's names can't clash with another's.
  BankNames names;
  for (const PresetNames& preset : presets) {
    names.add(preset);
  }
  std::vector<std::string> lines;
  for (const NameClash& clash : names.clashes()) {
    // The prefix comes from the last entry of the clash's names, which the cases expect to be the
    // preset added latest: with F/L.rqspkr in A and then B, the line starts with "B: ".
    lines.push_back(clash.names.back().preset + ": " + clash_text(clash));
  }
  return lines;
}

}  // namespace

TEST(NameCollisionsTest, EachSharedOrFoldedNameIsOneLine) {
  struct Case {
    const char* name;
    // The order counts: the preset added last leads the line, and the others follow in the order
    // they were added.
    std::vector<PresetNames> presets;
    std::vector<std::string> lines;
  };
  // A line names at most five presets. With A to F sharing a file, F leads, A to D follow, and E
  // is left to "1 more". In the case with both kinds of clash, B's F/l.rqspkr folds onto A's file
  // first, so its line stays ahead of the sharing that C begins and D extends.
  const Case cases[] = {
      {"distinct names", {{"A", {"F/a.rqspkr"}}, {"B", {"F/b.rqspkr"}}, {"C", {"G/a.rqspkr"}}}, {}},
      {"two presets, one device file",
       {{"A", {"F/L.rqspkr"}}, {"B", {"F/L.rqspkr"}}},
       {"B: the presets \"B\" and \"A\" both have the device file \"F/L.rqspkr\""}},
      {"as many presets as are named",
       {{"A", {"F/L.rqspkr"}},
        {"B", {"F/L.rqspkr"}},
        {"C", {"F/L.rqspkr"}},
        {"D", {"F/L.rqspkr"}},
        {"E", {"F/L.rqspkr"}}},
       {"E: the presets \"E\", \"A\", \"B\", \"C\" and \"D\" all have the device file \"F/L.rqspkr\""}},
      {"one more than are named",
       {{"A", {"F/L.rqspkr"}},
        {"B", {"F/L.rqspkr"}},
        {"C", {"F/L.rqspkr"}},
        {"D", {"F/L.rqspkr"}},
        {"E", {"F/L.rqspkr"}},
        {"F", {"F/L.rqspkr"}}},
       {"F: the presets \"F\", \"A\", \"B\", \"C\", \"D\" and 1 more all have the device file \"F/L.rqspkr\""}},
      {"preset names in letter case",
       {{"reef", {}}, {"Reef", {}}},
       {"Reef: the preset name \"Reef\" and the preset \"reef\"" + kOneName}},
      {"three preset names in letter case",
       {{"reef", {}}, {"REEF", {}}, {"Reef", {}}},
       {"Reef: the preset names \"Reef\", \"reef\" and \"REEF\"" + kOneName}},
      {"two channels of one preset",
       {{"A", {"F/L.rqspkr", "F/l.rqspkr"}}},
       {"A: the device files \"F/l.rqspkr\" and \"F/L.rqspkr\" of the preset \"A\"" + kOneName}},
      {"shared and folded at once, in the order they arose",
       {{"A", {"F/L.rqspkr"}}, {"B", {"F/l.rqspkr"}}, {"C", {"F/L.rqspkr"}}, {"D", {"F/L.rqspkr"}}},
       {"B: the device file \"F/l.rqspkr\" of the preset \"B\" and \"F/L.rqspkr\" of the preset \"A\"" + kOneName,
        "D: the presets \"D\", \"A\" and \"C\" all have the device file \"F/L.rqspkr\""}},
      {"a preset added again replaces itself",
       {{"A", {"F/L.rqspkr"}}, {"B", {"F/M.rqspkr"}}, {"A", {"F/M.rqspkr"}}},
       {"A: the presets \"A\" and \"B\" both have the device file \"F/M.rqspkr\""}},
      {"a preset added again is no other", {{"A", {"F/L.rqspkr"}}, {"A", {"F/L.rqspkr"}}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Whole vectors are compared, so a surplus or missing line fails as well as a wrong one.
    EXPECT_EQ(clash_lines(c.presets), c.lines);
  }
}

// 2,000 presets with one device file: one line, not one per pair of them.
TEST(NameCollisionsTest, ManyPresetsSharingOneDeviceFileMakeOneLine) {
  std::vector<PresetNames> presets;
  for (int i = 0; i < 2000; ++i) {
    // The second file is unique to its preset, so F/L.rqspkr is the one source of clashes. Five of
    // the 2000 presets are named, which leaves 1995.
    presets.push_back({"P" + std::to_string(i), {"F/L.rqspkr", "F/R" + std::to_string(i) + ".rqspkr"}});
  }
  EXPECT_EQ(clash_lines(presets),
            std::vector<std::string>{"P1999: the presets \"P1999\", \"P0\", \"P1\", \"P2\", \"P3\" and 1995 more all "
                                     "have the device file \"F/L.rqspkr\""});
}
