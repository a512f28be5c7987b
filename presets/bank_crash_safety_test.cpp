// The create mode under faults: the real tool builds a bank of many presets
// and is then rerun on a newer version of every preset while its writes fail
// past a file size limit, or while the kernel kills it at the first write
// past the limit, as a crash mid-write would. The limits are drawn at
// random (fixed seed) from the range of the bundle sizes, so the fault
// strikes at a different bundle or manifest write each round. Afterwards
// every bundle and the manifest must be whole, of the old or of the new
// version, and a rerun without a limit must complete the bank.

#include <csignal>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <flatbuffers/idl.h>
#include <gtest/gtest.h>

#include "core/bank_names.h"
#include "core/run_files.h"
#include "core/test_support.h"
#include "qev-presets_generated.h"
#include "schemas/embedded.h"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

constexpr int kPresets = 24;
constexpr const char* kConfig =
    R"({ "speaker_brands": ["Halden Sonic"], "speaker_families": ["Reef"], "speaker_models": ["Reef 12"],)"
    R"( "known_devices": ["KEEL4 Rack"], "loggers": [] })";

std::string preset_name(int index) { return "Preset " + std::to_string(100 + index); }

// The preset file of `index` in `version`: tagged with both, of a size that
// changes from version to version.
// Stored (encrypted) as create wants it: it decrypts every preset file, to
// JSON text.
std::string preset_file(int index, int version, std::mt19937& random) {
  std::string content = "v" + std::to_string(version) + " p" + std::to_string(index) + " ";
  content.resize(std::uniform_int_distribution<std::size_t>(100, 6000)(random), static_cast<char>('a' + index % 26));
  return encrypt_with_openssl("[\"" + content + "\"]");
}

// One preset's version found in the bank; 0 for none.
struct Found {
  int bundle = 0;
  std::uint64_t manifest = 0;
};

class BankCrashSafetyTest : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path config = dir.path() / "config" / "config.json";
  fs::path input = dir.path() / "input";
  fs::path bank = dir.path() / "preset-bank";
  std::mt19937 random{20261216};
  // contents[version][index]
  std::map<int, std::vector<std::string>> contents;

  BankCrashSafetyTest() {
    write_file(config, kConfig);
    fs::create_directories(dir.path() / "work");
    fs::create_directories(input);
    fs::create_directories(bank);
  }

  // Writes every metadata file and preset file of `version`; the metadata
  // gives the version as its time stamp, so the manifest entry tells it.
  void write_version(int version) {
    for (int i = 0; i < kPresets; ++i) {
      contents[version].push_back(preset_file(i, version, random));
      const std::string file = "p" + std::to_string(i) + ".rqspkr";
      write_file(input / file, contents[version][i]);
      write_file(input / ("p" + std::to_string(i) + ".json"),
                 R"({ "preset_name": ")" + preset_name(i) +
                     R"(", "speaker_brand": "Halden Sonic", "speaker_family": "Reef", "speaker_model": "Reef 12",)"
                     R"( "compatible_devices": ["KEEL4 Rack"], "version_timestamp": )" +
                     std::to_string(version) + R"(, "file_names": [")" + file + R"("] })");
    }
  }

  ToolRun create(ToolOptions options = {}) {
    options.cwd = dir.path() / "work";
    return run_tool({"create", "-c", config.string(), "-o", bank.string(), "-i", input.string()}, options);
  }

  // The version of every bundle and manifest entry, after checking that
  // each file is whole: it verifies, and a bundle holds exactly the preset
  // file of one version. The JSON copy must parse; it is written after the
  // binary manifest, so only `json_is_current` asks it to match that.
  std::vector<Found> inspect_bank(bool json_is_current) {
    std::vector<Found> found(kPresets);
    for (int i = 0; i < kPresets; ++i) {
      SCOPED_TRACE(preset_name(i));
      const std::string bytes = read_file(bank / (preset_name(i) + kBundleExtension));
      const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
      flatbuffers::Verifier verifier(data, bytes.size());
      if (!verifier.VerifyBuffer<tolvek::qev::SpeakerPresetBundle>(nullptr)) {
        ADD_FAILURE() << "bundle does not verify (" << bytes.size() << " bytes)";
        continue;
      }
      const auto* files = flatbuffers::GetRoot<tolvek::qev::SpeakerPresetBundle>(data)->files();
      if (files == nullptr || files->size() != 1 || files->Get(0)->data() == nullptr) {
        ADD_FAILURE() << "bundle does not hold its one preset file";
        continue;
      }
      const std::string stored(files->Get(0)->data()->begin(), files->Get(0)->data()->end());
      for (const auto& [version, texts] : contents) {
        if (texts[i] == stored) found[i].bundle = version;
      }
      EXPECT_NE(found[i].bundle, 0) << "bundle holds no version's preset file";
    }

    const std::string manifest = read_file(bank / kManifestFileName);
    const auto* data = reinterpret_cast<const std::uint8_t*>(manifest.data());
    flatbuffers::Verifier verifier(data, manifest.size());
    if (!verifier.VerifyBuffer<tolvek::qev::SpeakerPresetManifest>(nullptr)) {
      ADD_FAILURE() << "manifest does not verify (" << manifest.size() << " bytes)";
      return found;
    }
    std::map<std::string, std::uint64_t> entries;
    if (const auto* list = flatbuffers::GetRoot<tolvek::qev::SpeakerPresetManifest>(data)->speaker_presets()) {
      for (const auto* entry : *list) entries[entry->preset_name()->str()] = entry->version_timestamp();
      EXPECT_EQ(list->size(), entries.size()) << "manifest names a preset twice";
    }
    for (int i = 0; i < kPresets; ++i) found[i].manifest = entries[preset_name(i)];

    flatbuffers::Parser parser;
    parser.opts.strict_json = true;
    EXPECT_TRUE(parser.Deserialize(qev_presets_bfbs, qev_presets_bfbs_size));
    EXPECT_TRUE(parser.SetRootType("tolvek.qev.SpeakerPresetManifest"));
    const std::string json = read_file(bank / (std::string(kManifestFileName) + ".json"));
    EXPECT_TRUE(parser.Parse(json.c_str())) << "JSON copy does not parse: " << parser.error_;
    if (json_is_current) {
      std::string expected;
      EXPECT_EQ(flatbuffers::GenText(parser, data, &expected), nullptr);
      EXPECT_EQ(json, expected) << "JSON copy is not the manifest's";
    }
    return found;
  }

  // Every entry of the bank is a bundle, the manifest, its JSON copy or,
  // when `allow_leftovers`, the temporary file of a write that was killed.
  void expect_only_bank_files(bool allow_leftovers) {
    for (const auto& entry : fs::directory_iterator(bank)) {
      const std::string name = entry.path().filename().string();
      const bool is_temporary = is_temporary_name(name);
      const bool is_bank_file =
          !is_temporary && (entry.path().extension() == kBundleExtension || name.rfind(kManifestFileName, 0) == 0);
      EXPECT_TRUE(is_bank_file || (allow_leftovers && is_temporary)) << name;
    }
  }

  // Rounds of: newer version, a faulty run, checks, a clean rerun, checks.
  void run_rounds(bool killed) {
    write_version(1);
    ASSERT_EQ(create().exit_code, 0);
    for (const Found& f : inspect_bank(true)) ASSERT_EQ(f.bundle, 1);

    for (int version = 2; version <= 5; ++version) {
      write_version(version);
      ToolOptions faulty;
      faulty.file_size_limit = std::uniform_int_distribution<long>(400, 5000)(random);
      faulty.killed_at_file_size_limit = killed;
      SCOPED_TRACE("version " + std::to_string(version) + ", file size limit " +
                   std::to_string(faulty.file_size_limit));

      const ToolRun run = create(faulty);
      EXPECT_EQ(run.exit_code, killed ? 128 + SIGXFSZ : 2) << run.err;
      int stayed_old = 0;
      const std::vector<Found> found = inspect_bank(false);
      for (int i = 0; i < kPresets; ++i) {
        const Found& f = found[i];
        EXPECT_TRUE(f.bundle == version - 1 || f.bundle == version) << preset_name(i) << ": " << f.bundle;
        EXPECT_TRUE(f.manifest == static_cast<std::uint64_t>(version - 1) ||
                    f.manifest == static_cast<std::uint64_t>(f.bundle))
            << preset_name(i) << ": the manifest names version " << f.manifest << " for bundle " << f.bundle;
        stayed_old += f.bundle == version - 1;
      }
      EXPECT_GT(stayed_old, 0) << "the fault never struck";
      expect_only_bank_files(killed);

      ASSERT_EQ(create().exit_code, 0);
      for (const Found& f : inspect_bank(true)) {
        EXPECT_EQ(f.bundle, version);
        EXPECT_EQ(f.manifest, static_cast<std::uint64_t>(version));
      }
      expect_only_bank_files(killed);
    }
  }
};

}  // namespace

TEST_F(BankCrashSafetyTest, WritesFailingPastASizeLimitLeaveWholeFilesAndARerunCompletes) { run_rounds(false); }

TEST_F(BankCrashSafetyTest, KillMidWriteLeavesWholeFilesAndARerunCompletes) { run_rounds(true); }
