#pragma once
// Test-only pieces shared by the bundle extraction tests: the reported
// lines grouped per bundle, the result as one value, and a fixture with a
// source and an output folder and a recording reporter.

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "convert/bundle_extraction.h"
#include "convert/convert_test_support.h"
#include "convert/preset_decryptor.h"
#include "core/recording_reporter.h"
#include "core/test_support.h"

namespace convert_testing {

inline constexpr const char* kLeft = R"({"channel": 0, "gain": -3.5})";
inline constexpr const char* kRight = R"({"channel": 1, "gain": -2.0, "delay_ms": 1.25})";

// The lines reported after each "Processing: " line (problem lines marked
// as RecordingReporter::lines() marks them), keyed by that line.
inline std::map<std::string, std::vector<std::string>> lines_per_bundle(
    const testing_support::RecordingReporter& reporter) {
  std::map<std::string, std::vector<std::string>> result;
  std::string current;
  for (const std::string& line : reporter.lines()) {
    if (line.rfind("Processing: ", 0) == 0) {
      current = line;
      result[current];
    } else {
      result[current].push_back(line);
    }
  }
  return result;
}

// The outcome of a run in one comparable value: source folder valid,
// bundles found, bundles undone.
inline std::tuple<bool, std::size_t, std::size_t> counts(
    const Result<ExtractionCounts, InvalidSourceFolder>& result) {
  if (!result) {
    return {false, 0, 0};
  }
  return {true, result->bundles_found, result->bundles_undone};
}

// Every file and folder below `root` except the subtree `excluded`; folders
// map to "<folder>", files to their bytes.
inline std::map<std::string, std::string> entries_outside(const std::filesystem::path& root,
                                                          const std::filesystem::path& excluded) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> entries;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path() == excluded) {
      it.disable_recursion_pending();
      continue;
    }
    entries[fs::relative(it->path(), root).generic_string()] =
        it->is_directory() ? std::string("<folder>") : testing_support::read_file(it->path());
  }
  return entries;
}

// Settings of a run on files stored with kTestPassPhrase.
inline ExtractionSettings test_settings() {
  ExtractionSettings settings;
  settings.pass_phrase = kTestPassPhrase;
  return settings;
}

class BundleExtractionTest : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(source); }

  Result<ExtractionCounts, InvalidSourceFolder> extract() { return extract_bundles(source, output, settings, reporter); }

  // Bundle file names of `source` in the order the file system lists them.
  std::vector<std::string> listing() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(source)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  testing_support::TempDir dir;
  std::filesystem::path source = dir.path() / "bundles";
  std::filesystem::path output = dir.path() / "out";
  ExtractionSettings settings = test_settings();
  testing_support::RecordingReporter reporter;
};

#ifndef _WIN32

// Two channels, stored by the openssl command.
inline TestPreset stereo_preset() {
  TestPreset preset;
  preset.file_names = {"L.bin", "R"};
  preset.files = {encrypt(kLeft), encrypt(kRight)};
  return preset;
}

#endif  // _WIN32

}  // namespace convert_testing
