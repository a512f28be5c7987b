// Two create runs side by side into one preset bank: each manifest update
// reads, updates and writes under the manifest's lock, so neither run drops
// an entry of the other, and the JSON copy left is that of the manifest
// left.

#include <future>
#include <set>
#include <string>

#include <flatbuffers/idl.h>
#include <gtest/gtest.h>

#include "core/bank_names.h"
#include "core/test_support.h"
#include "qev-presets_generated.h"
#include "schemas/embedded.h"

using namespace testing_support;
namespace fs = std::filesystem;

// The runs name their presets "a 0" to "a 199" and "b 0" to "b 199", so no entry of one may
// rightly replace one of the other, and a complete manifest has 400 entries.
TEST(BankConcurrencyTest, TwoRunsSideBySideKeepEveryEntry) {
  constexpr int kPresets = 200;
  TempDir dir;
  const fs::path config = dir.path() / "config" / "config.json";
  const fs::path bank = dir.path() / "preset-bank";
  write_file(config, R"({ "speaker_brands": ["Halden Sonic"], "speaker_families": ["Reef"],)"
                     R"( "speaker_models": ["Reef 12"], "known_devices": ["KEEL4 Rack"], "loggers": [] })");
  fs::create_directories(bank);
  fs::create_directories(dir.path() / "work");
  for (const std::string run : {"a", "b"}) {
    // The 200 metadata files of a run share this one preset file; they differ only in the preset
    // name.
    write_file(dir.path() / run / "main.rqspkr", "U2FsdGVkX1+stored");
    for (int i = 0; i < kPresets; ++i) {
      write_file(dir.path() / run / ("p" + std::to_string(i) + ".json"),
                 R"({ "preset_name": ")" + run + " " + std::to_string(i) +
                     R"(", "speaker_brand": "Halden Sonic", "speaker_family": "Reef", "speaker_model": "Reef 12",)"
                     R"( "file_names": ["main.rqspkr"] })");
    }
  }
  // The runs share the configuration, the bank and the working folder, and differ only in their
  // input folder.
  const auto create = [&](const std::string& run) {
    return run_tool({"create", "-c", config.string(), "-o", bank.string(), "-i", (dir.path() / run).string()},
                    in_folder(dir.path() / "work"));
  };
  // The async policy starts a thread for each run at once. The default policy may put a call off
  // until get(), and then the runs would follow one another and never compete for the lock.
  auto first = std::async(std::launch::async, create, "a");
  auto second = std::async(std::launch::async, create, "b");
  // Each get() waits for its run to end, so from here on nothing writes to the bank and it can be
  // read without the lock.
  EXPECT_EQ(first.get().exit_code, 0);
  EXPECT_EQ(second.get().exit_code, 0);

  const std::string manifest = read_file(bank / kManifestFileName);
  flatbuffers::Verifier verifier(reinterpret_cast<const std::uint8_t*>(manifest.data()), manifest.size());
  ASSERT_TRUE(verifier.VerifyBuffer<tolvek::qev::SpeakerPresetManifest>(nullptr));
  const auto* entries = flatbuffers::GetRoot<tolvek::qev::SpeakerPresetManifest>(manifest.data())->speaker_presets();
  ASSERT_NE(entries, nullptr);
  // Size and distinct names are both compared: one entry lost and another doubled would still give
  // 400 entries, but only 399 names.
  std::set<std::string> names;
  for (const auto* entry : *entries) names.insert(entry->preset_name()->str());
  EXPECT_EQ(entries->size(), 2u * kPresets);
  EXPECT_EQ(names.size(), 2u * kPresets);

  // The expected JSON is printed from the manifest just read and compared byte for byte, so the
  // parser needs the options the copy was written with; strict_json puts the field names in
  // quotes.
  flatbuffers::Parser parser;
  parser.opts.strict_json = true;
  ASSERT_TRUE(parser.Deserialize(qev_presets_bfbs, qev_presets_bfbs_size));
  ASSERT_TRUE(parser.SetRootType("tolvek.qev.SpeakerPresetManifest"));
  std::string printed;
  ASSERT_EQ(flatbuffers::GenText(parser, manifest.data(), &printed), nullptr);
  EXPECT_EQ(read_file(bank / (std::string(kManifestFileName) + ".json")), printed);
}
