#include "app/conversion_pipeline.h"

#include <cstddef>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "convert/bundle_extraction_test_support.h"
#include "core/recording_reporter.h"
#include "core/test_support.h"

using namespace convert_testing;
using namespace testing_support;
namespace fs = std::filesystem;

// The stored preset files are made by the openssl command (POSIX only).
#ifndef _WIN32

// The pipeline driven as a download drives it, without a server: the
// bundles' transfers end in another order than the manifest's and the
// folder's, one was not fetched, one was fetched but is gone, one is no
// bundle. The lines come out in the byte order of the file names, as a
// convert of the finished folder prints them.
TEST(ConversionPipelineTest, ConvertsInFolderOrderWhicheverOrderTheTransfersEnd) {
  TempDir dir;
  const fs::path folder = dir.path() / "downloads";
  fs::create_directories(folder);
  const std::vector<std::string> names = {"Reef", "Arc", "Gone", "Broken", "Missing", "Coral"};
  for (const char* family : {"Reef", "Arc", "Coral"}) {
    TestPreset preset = stereo_preset();
    preset.family = family;
    write_bundle(folder / (std::string(family) + ".qevspk"), preset);
  }
  write_file(folder / "Broken.qevspk", std::string(64, '\x7f'));
  // Per manifest entry, whether its transfer stored the file, in the order
  // the transfers end.
  const std::pair<std::size_t, bool> endings[] = {{5, true}, {3, true}, {0, true}, {4, true}, {1, true}, {2, false}};

  RecordingReporter reporter;
  std::pair<ExtractionCounts, std::size_t> outcome;
  {
    ConversionPipeline pipeline(names, folder, dir.path() / "out", test_settings());
    for (const auto& [index, stored] : endings) {
      pipeline.ended(index, stored);
    }
    outcome = pipeline.finish(reporter);
    EXPECT_FALSE(pipeline.failed());
  }

  std::vector<std::string> heads;  // the lines but those of the files written
  std::size_t written = 0;
  for (const std::string& line : reporter.lines()) {
    if (line.rfind("  -> ", 0) == 0) {
      ++written;
    } else {
      heads.push_back(line);
    }
  }
  EXPECT_EQ(heads, (std::vector<std::string>{
                       "Processing: \"Arc.qevspk\"",
                       "Processing: \"Broken.qevspk\"",
                       "! Skipping \"Broken.qevspk\": it is not a valid preset bundle.",
                       "Processing: \"Coral.qevspk\"",
                       "Processing: \"Reef.qevspk\"",
                   }));
  EXPECT_EQ(written, 12u) << "two stored and two decrypted files per converted bundle";
  EXPECT_EQ(lines_per_bundle(reporter).at("Processing: \"Coral.qevspk\"").size(), 4u);
  EXPECT_EQ(counts(outcome.first), std::make_tuple(true, 4u, 1u)) << "found: Arc, Broken, Coral, Reef";
  EXPECT_EQ(outcome.second, 1u) << "Missing was fetched but gone when its turn came";
  EXPECT_TRUE(fs::is_directory(dir.path() / "out" / "speaker-presets" / "Halden Sonic - Coral"));
  EXPECT_FALSE(fs::exists(dir.path() / "out" / "speaker-presets" / "Halden Sonic - Gone"));
}

// A pipeline given up before every transfer has ended converts nothing
// more and hands on no line.
TEST(ConversionPipelineTest, APipelineGivenUpEarlyConvertsNothingMore) {
  TempDir dir;
  const fs::path folder = dir.path() / "downloads";
  fs::create_directories(folder);
  write_bundle(folder / "Arc.qevspk", stereo_preset());
  write_bundle(folder / "Reef.qevspk", stereo_preset());
  {
    ConversionPipeline pipeline({"Reef", "Arc"}, folder, dir.path() / "out", test_settings());
    pipeline.ended(0, true);  // Reef: its turn comes only after Arc's
  }
  EXPECT_FALSE(fs::exists(dir.path() / "out" / "speaker-presets" / "Halden Sonic - Arc"));
}

#endif  // _WIN32
