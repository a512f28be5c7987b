/*
 * Runs the tool's verify mode on banks that are sound, broken in one way or built by hand, and
 * compares exit code, problem lines and summary. Problems go to standard error and the summary to
 * standard output; the exit code is 0 for a sound bank, 2 when problems were found and 1 when the
 * check could not run. Most tests compare standard error as a whole, so a second, unexpected
 * problem line fails them too, and a change of wording in the tool has to be made here as well.
 * Tests with several cases put the sound bank back before each one.
 */
#include <functional>
#include <memory>
#include <string>

#include <sys/stat.h>

#include <flatbuffers/flatbuffers.h>
#include <gtest/gtest.h>

#include "app/bank_workflow_test_support.h"
#include "core/bank_names.h"
#include "core/environment.h"
#include "core/manifest_file.h"
#include "qev-presets_generated.h"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

// Tail of the collision lines. It ends in the newline because the lines are compared whole.
const std::string kOneName = " are one name on file systems that ignore letter case or Unicode normalisation (Windows, macOS).\n";

class VerifyWorkflowTest : public bank_testing::BankWorkflowTest {
 protected:
  void SetUp() override { ASSERT_TRUE(create_sound_bank()); }

  ToolRun verify() const { return tool("verify", {"-i", bank.string()}); }

  // Writes the bundle of the preset `name` made from that of `from`, with
  // its metadata altered by `change`, and lists it in the manifest: in
  // place of `from` when `replace`, else beside it. A bank create would not
  // make, as it refuses such metadata.
  void hand_made(const std::string& from, const std::string& name,
                 const std::function<void(tolvek::qev::SpeakerPresetInfoT&)>& change, bool replace = true) const {
    // Must outlive the UnPack below, since GetRoot only points into these bytes. The unpacked
    // object owns its data and can be altered freely.
    const std::string bytes = read_file(bank / (from + kBundleExtension));
    std::unique_ptr<tolvek::qev::SpeakerPresetBundleT> bundle(
        flatbuffers::GetRoot<tolvek::qev::SpeakerPresetBundle>(bytes.data())->UnPack());
    // Set before `change` runs, so a change may still override the name.
    bundle->metadata->preset_name = name;
    change(*bundle->metadata);
    auto manifest = load_manifest((bank / kManifestFileName).string());
    // Returns from this helper only; the test that called it goes on with the bank as it was.
    ASSERT_NE(manifest, nullptr);
    if (replace) {
      // Has to come before the write below: when `name` equals `from`, both are the same file, and
      // a later remove would delete the new bundle.
      fs::remove(bank / (from + kBundleExtension));
      for (auto& entry : manifest->speaker_presets) {
        if (entry->preset_name == from) entry->preset_name = name;
      }
    } else {
      auto entry = std::make_unique<tolvek::qev::SpeakerPresetVersionT>();
      entry->preset_name = name;
      entry->version_timestamp = 1700000000;
      manifest->speaker_presets.push_back(std::move(entry));
    }
    write_file(bank / path_of(name + kBundleExtension), packed(*bundle));
    write_file(bank / kManifestFileName, packed(*manifest));
  }

  // Serves bundle and manifest alike, as each generated object type names its table in TableType.
  // The string is made with an explicit length because the buffer holds zero bytes, and it is a
  // copy because the buffer goes away with the builder.
  template <typename T>
  static std::string packed(const T& object) {
    flatbuffers::FlatBufferBuilder builder;
    builder.Finish(T::TableType::Pack(builder, &object));
    return std::string(reinterpret_cast<const char*>(builder.GetBufferPointer()), builder.GetSize());
  }

  // The bank as SetUp made it, again; its copy is made at the first call.
  void restore_sound_bank() const {
    const fs::path sound = dir.path() / "sound-copy";
    // The first call must come before the test touches the bank, or the damage would become the
    // copy that later calls restore.
    if (!fs::exists(sound)) fs::copy(bank, sound);
    // remove_all deletes a symbolic link and not what it points to, so a case that links to the
    // whole temporary folder does not lose that folder here.
    fs::remove_all(bank);
    fs::copy(sound, bank);
  }

  // The last line of standard output: the summary.
  static std::string summary_of(const ToolRun& run) {
    // Starts the search before the final newline. For "a\nb\n" it starts at index 2, finds the
    // newline at 1 and returns "b\n". With a single line rfind gives npos, and npos + 1 wraps to
    // 0, which returns the whole output.
    return run.out.substr(run.out.rfind('\n', run.out.size() - 2) + 1);
  }
};

}  // namespace

TEST_F(VerifyWorkflowTest, ASoundBankPassesWithTheSummary) {
  // Taken before the run and compared after it, so a file added, removed or altered by verify
  // would show.
  const auto before = snapshot_tree(bank);
  const ToolRun run = verify();
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out, "2 presets checked, 0 problems\n");
  EXPECT_EQ(snapshot_tree(bank), before) << "verify writes nothing in the bank";
  // The folder that create was given finds the bank inside it.
  EXPECT_EQ(tool("verify", {"-i", dir.path().string()}).out, "2 presets checked, 0 problems\n");
}

TEST_F(VerifyWorkflowTest, EachBrokenBankGetsItsOneProblemLine) {
  // Source folder for the presets that some cases feed to create; it is emptied before each case.
  const fs::path others = dir.path() / "others";
  struct Case {
    const char* name;
    std::function<void()> break_bank;
    std::string line;
    // Presets count when the manifest lists them or the folder holds their bundle: with B's bundle
    // gone it is still 2, with an unlisted C it is 3, and without a manifest the two bundles give
    // 2.
    const char* summary;
  };
  const Case cases[] = {
      {"missing bundle", [&] { fs::remove(bank / "B.qevspk"); },
       "The manifest lists the preset \"B\", but its bundle \"B.qevspk\" is missing.\n",
       "2 presets checked, 1 problem\n"},
      {"unlisted bundle",
       [&] {
         // Made in a bank of its own and copied in.
         const fs::path elsewhere = dir.path() / "elsewhere" / "preset-bank";
         // Creating C in the tested bank would list it in the manifest too. Copying only the
         // bundle over leaves the manifest without it.
         fs::create_directories(elsewhere);
         write_preset(others, "C", "c.bin");
         run_tool({"create", "-c", config.string(), "-o", elsewhere.string(), "-i", others.string()},
                  in_folder(dir.path()));
         fs::copy_file(elsewhere / "C.qevspk", bank / "C.qevspk");
       },
       "Bundle \"C.qevspk\" is not listed in the manifest; remove takes it away when given the preset name "
       "\"C\".\n",
       "3 presets checked, 1 problem\n"},
      {"corrupt bundle", [&] { fs::resize_file(bank / "B.qevspk", 40); },
       "Bundle \"B.qevspk\" is not a valid preset bundle.\n", "2 presets checked, 1 problem\n"},
      {"wrong pass phrase",
       [&] {
         // create is given the same other phrase, so it accepts the preset and replaces B. The
         // verify run after it does not get that setting and fails on B alone.
         write_preset(others, "B", "b.bin", "Halden Sonic", "Another Phrase");
         create(others, std::nullopt, {{"QEV_PRESET_PASSPHRASE", std::string("Another Phrase")}});
       },
       "Bundle \"B.qevspk\": its preset file \"b.bin\" does not decrypt with the pass phrase setting "
       "QEV_PRESET_PASSPHRASE (Failed to finalize decryption.).\n",
       "2 presets checked, 1 problem\n"},
      {"wrong pass phrase, padding that checks out",
       [&] {
         write_preset(others, "B", "b.bin", "Halden Sonic", "Another Phrase");
         // Replaces the stored file with one made for both phrases, so that decrypting with the
         // default phrase passes the padding check. The expected line is the same as in the case
         // above: correct padding alone must not count as decrypted.
         write_file(others / "b.bin", encrypt_with_openssl_passing_padding(R"({"channel": "b.bin"})", "Another Phrase",
                                                                          QEV_DEFAULT_PASSPHRASE));
         create(others, std::nullopt, {{"QEV_PRESET_PASSPHRASE", std::string("Another Phrase")}});
       },
       "Bundle \"B.qevspk\": its preset file \"b.bin\" does not decrypt with the pass phrase setting "
       "QEV_PRESET_PASSPHRASE (Failed to finalize decryption.).\n",
       "2 presets checked, 1 problem\n"},
      {"metadata the configuration rejects",
       [&] {
         // create runs with a configuration that knows "Other Brand", and verify with the
         // fixture's own, which does not.
         const fs::path wider = dir.path() / "wider" / "config.json";
         write_file(wider, R"({ "speaker_brands": ["Halden Sonic", "Other Brand"], "speaker_families": ["Reef"],)"
                           R"( "speaker_models": ["Reef 12"], "loggers": [] })");
         write_preset(others, "B", "b.bin", "Other Brand");
         create(others, wider);
       },
       "Bundle \"B.qevspk\": its metadata does not pass the configuration: speaker brand Other Brand unknown.\n",
       "2 presets checked, 1 problem\n"},
      {"case collision",
       [&] {
         // Needs a file system that tells letter case apart, where "b.qevspk" and "B.qevspk" are
         // two files. The channel file has a name of its own, so that the device files do not
         // collide as well.
         write_preset(others, "b", "b2.bin");
         create(others);
       },
       "Bundle \"b.qevspk\": the preset name \"b\" and the preset \"B\"" + kOneName, "3 presets checked, 1 problem\n"},
      {"NFC/NFD collision",
       [&] {
         // The same visible name twice: here the accented letter is one code point, bytes C3 A9,
         // and below it is a plain "e" followed by the combining accent CC 81.
         write_preset(others, "Caf\xc3\xa9", "c1.bin");
         create(others);
         // Leaves only the second spelling for the next create run.
         fs::remove_all(others);
         write_preset(others, "Cafe\xcc\x81", "c2.bin");
         create(others);
       },
       "Bundle \"Caf\xc3\xa9.qevspk\": the preset name \"Caf\xc3\xa9\" and the preset \"Cafe\xcc\x81\"" + kOneName,
       "4 presets checked, 1 problem\n"},
      {"channel files in one device folder",
       [&] {
         // On the device the extension becomes ".rqspkr", so this file is "A.rqspkr" in the folder
         // where preset "A" already has "a.rqspkr"; only the letter case differs.
         write_preset(others, "C", "A.BIN");
         create(others);
       },
       "Bundle \"C.qevspk\": the device file \"Halden Sonic - Reef/A.rqspkr\" of the preset \"C\" and \"Halden Sonic - "
       "Reef/a.rqspkr\" of the preset \"A\"" + kOneName,
       "3 presets checked, 1 problem\n"},
      {"missing manifest", [&] { fs::remove(bank / "qev-preset-bank-manifest.bin"); },
       "The manifest \"" + (bank / "qev-preset-bank-manifest.bin").string() + "\" is missing.\n",
       "2 presets checked, 1 problem\n"},
  };
  const fs::path sound = dir.path() / "sound-copy";
  fs::copy(bank, sound);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(bank);
    fs::copy(sound, bank);
    // Otherwise presets written by an earlier case would go into this case's create run.
    fs::remove_all(others);
    c.break_bank();

    const ToolRun run = verify();

    EXPECT_EQ(run.exit_code, 2);
    EXPECT_EQ(run.err, c.line);
    EXPECT_EQ(run.out.substr(run.out.rfind('\n', run.out.size() - 2) + 1), c.summary) << run.out;
  }
}

TEST_F(VerifyWorkflowTest, NoBankFolderMeansItCouldNotRun) {
  const ToolRun run = tool("verify", {"-i", (dir.path() / "nowhere").string()});
  // 1 and not 2, as no bank was checked.
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, "Invalid preset bank folder: \"" + (dir.path() / "nowhere").string() + "\"\n");
}

// Without a terminal or a dialog nobody can pick the bank folder: each mode
// that works on a bank names the option it needs and asks nothing, also when answers are piped in.
TEST_F(VerifyWorkflowTest, ABankModeWithoutItsFolderAndNobodyToAskNamesTheOption) {
  const struct {
    const char* mode;
    // This test makes no file at the key path given to sign, yet the only complaint expected is
    // about the folder, so the folder has to be settled before the key is read.
    std::vector<std::string> args;
    const char* option;
  } kCases[] = {
      {"verify", {}, "-i <folder>"},
      {"sign", {"--key", (dir.path() / "key.pem").string()}, "-i <folder>"},
      {"remove", {"Reef 12 Main"}, "-o <folder> (or -i <folder>)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.mode);
    // The configuration file is given, which leaves the bank folder as the one path still to
    // settle.
    std::vector<std::string> args{c.mode, "-c", config.string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    for (const std::optional<std::string>& input :
         {std::optional<std::string>(), std::optional<std::string>("bank\n")}) {
      ToolOptions options = in_folder(dir.path(), input);
      // Cleared so that a desktop session in which the tests run cannot offer the tool a dialog.
      options.env["DISPLAY"] = std::nullopt;
      options.env["WAYLAND_DISPLAY"] = std::nullopt;
      const ToolRun run = run_tool(args, options);
      EXPECT_EQ(run.exit_code, 1);
      EXPECT_EQ(run.err, std::string("No preset bank folder given: ") + c.mode + " needs " + c.option + ". Exiting.\n");
      EXPECT_EQ(run.out, "") << "nothing is asked";
    }
  }
}

// A device can load a bundle only from a regular file: an entry with the
// bundle extension that is none (publishing copies it, or hangs on it) is a
// problem, and is never opened. A link to a regular bundle is copied as
// the bundle and passes.
TEST_F(VerifyWorkflowTest, AnEntryThatIsNoRegularFileIsAProblemAndIsNeverOpened) {
  // `make` puts an entry of the given kind at the path it gets, and `kind` is the very wording the
  // problem line must use.
  struct Case {
    const char* kind;
    std::function<void(const fs::path&)> make;
  };
  // Opening the pipe would block for want of a writer, and reading /dev/zero would never end, so a
  // check that opened these entries would hang instead of failing an expectation.
  const Case cases[] = {
      {"a named pipe", [](const fs::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0); }},
      {"a folder", [](const fs::path& path) { fs::create_directory(path); }},
      {"a dangling link", [&](const fs::path& path) { fs::create_symlink(dir.path() / "gone.qevspk", path); }},
      {"a link to a device", [](const fs::path& path) { fs::create_symlink("/dev/zero", path); }},
      {"a link to a folder", [&](const fs::path& path) { fs::create_directory_symlink(dir.path(), path); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    restore_sound_bank();
    // The manifest still lists B, yet the one line expected is about the kind of the entry, not
    // about a missing bundle.
    fs::remove(bank / "B.qevspk");
    c.make(bank / "B.qevspk");

    const ToolRun run = verify();

    EXPECT_EQ(run.exit_code, 2);
    EXPECT_EQ(run.err, "Bundle \"B.qevspk\" is not a regular file but " + std::string(c.kind) + ".\n");
    EXPECT_EQ(summary_of(run), "2 presets checked, 1 problem\n");
  }

  // Beside the bank's listed bundles, all at once.
  restore_sound_bank();
  // X0 to X4 are not in the manifest, so the loop below searches for each line and does not
  // compare the whole output.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    cases[i].make(bank / ("X" + std::to_string(i) + kBundleExtension));
  }
  const ToolRun run = verify();
  EXPECT_EQ(run.exit_code, 2);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_NE(
        run.err.find("Bundle \"X" + std::to_string(i) + ".qevspk\" is not a regular file but " + cases[i].kind + ".\n"),
        std::string::npos)
        << run.err;
  }

  restore_sound_bank();
  // The bundle moves out of the bank and a link takes its name, so the manifest still fits and
  // only the kind of entry has changed.
  fs::rename(bank / "B.qevspk", dir.path() / "B.qevspk");
  fs::create_symlink(dir.path() / "B.qevspk", bank / "B.qevspk");
  const ToolRun linked = verify();
  EXPECT_EQ(linked.exit_code, 0) << linked.err;
  EXPECT_EQ(linked.out, "2 presets checked, 0 problems\n");
}

// The names a preset gives files must be names that every platform can
// write: UTF-8 without control characters (C1 ones too), and no longer
// than Linux and Windows take, device folders and files included.
TEST_F(VerifyWorkflowTest, NamesThatSomePlatformCannotWriteAreProblems) {
  const std::string family(300, 'f');
  // The configuration lists the long family, so validation does not stop at an unknown family and
  // gets as far as the length of the folder name. "Halden Sonic - " is 15 bytes, and with the 300
  // of the family that makes 315.
  write_file(config, R"({ "speaker_brands": ["Halden Sonic"], "speaker_families": ["Reef", ")" + family +
                         R"("], "speaker_models": ["Reef 12"], "known_devices": ["KEEL4 Rack"], "loggers": [] })");
  const std::string not_passing = ": its metadata does not pass the configuration: ";
  const std::string too_long = " bytes long, more than the 255 bytes a file name may have.\n";
  // 249 + 4 = 253 bytes, which fits the limit of 255. With the longer ".rqspkr" the device file
  // name comes to 249 + 7 = 256, one byte too many, so only the device name is at fault.
  const std::string long_file = std::string(249, 'c') + ".bin";
  struct Case {
    const char* name;
    std::string preset_name;
    std::function<void(tolvek::qev::SpeakerPresetInfoT&)> change;
    std::string line;
  };
  // The byte FF occurs nowhere in valid UTF-8. C2 9B and C2 85 are valid UTF-8, but for the
  // control characters U+009B and U+0085, so a check of the encoding alone would let them through.
  const Case cases[] = {
      {"family of 300 bytes", "B", [&](auto& metadata) { metadata.speaker_family = family; },
       "Bundle \"B.qevspk\"" + not_passing + "device folder name " + quoted("Halden Sonic - " + family) + " is 315" +
           too_long},
      {"device file name of 256 bytes", "B", [&](auto& metadata) { metadata.file_names = {long_file}; },
       "Bundle \"B.qevspk\"" + not_passing + "device file name " + quoted(std::string(249, 'c') + ".rqspkr") +
           " is 256" + too_long},
      {"preset name that is not UTF-8", "Reef \xff", [](auto&) {},
       "Bundle " + quoted("Reef \xff.qevspk") + not_passing + "preset_name " + quoted("Reef \xff") +
           " is not a valid file name.\n"},
      {"C1 control in the preset name", "Reef \xc2\x9b[31m", [](auto&) {},
       "Bundle " + quoted("Reef \xc2\x9b[31m.qevspk") + not_passing + "preset_name " + quoted("Reef \xc2\x9b[31m") +
           " is not a valid file name.\n"},
      {"C1 control in a channel file name", "B", [](auto& metadata) { metadata.file_names = {"L\xc2\x85.bin"}; },
       "Bundle \"B.qevspk\"" + not_passing + "file name " + quoted("L\xc2\x85.bin") + " is not a valid file name.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restore_sound_bank();
    hand_made("B", c.preset_name, c.change);

    const ToolRun run = verify();

    EXPECT_EQ(run.exit_code, 2);
    EXPECT_EQ(run.err, c.line);
    EXPECT_EQ(summary_of(run), "2 presets checked, 1 problem\n");
  }
}

// One line per device file that presets share, not one per pair of them.
TEST_F(VerifyWorkflowTest, ADeviceFileThatManyPresetsShareIsOneProblem) {
  for (int i = 1; i <= 6; ++i) {
    // `replace` is false, so A stays and each copy keeps A's channel file name. Seven presets then
    // share one device file.
    hand_made("A", "C" + std::to_string(i), [](tolvek::qev::SpeakerPresetInfoT&) {}, false);
  }

  const ToolRun run = verify();

  EXPECT_EQ(run.exit_code, 2);
  // The line is reported at the last bundle, C6, and names five presets; C4 and C5 are the "2
  // more".
  EXPECT_EQ(run.err,
            "Bundle \"C6.qevspk\": the presets \"C6\", \"A\", \"C1\", \"C2\", \"C3\" and 2 more all have the device "
            "file \"Halden Sonic - Reef/a.rqspkr\".\n");
  // A, B and C1 to C6 make 8 presets.
  EXPECT_EQ(run.out, "8 presets checked, 1 problem\n");
}

// A bundle larger than the memory the process may take is one problem, as
// convert skips it, and the check goes on with the next bundle.
TEST_F(VerifyWorkflowTest, ABundleBeyondTheMemoryLimitIsOneProblemAndTheCheckGoesOn) {
  if (kAddressSanitizer) {
    GTEST_SKIP() << "AddressSanitizer reserves its own address space: a limit on it says nothing here";
  }
  // Emptied first, so that the gigabyte the resize adds is one hole and takes no disk space.
  write_file(bank / "A.qevspk", "");
  fs::resize_file(bank / "A.qevspk", 1u << 30);  // sparse: no data blocks
  // B is broken as well, and its line is the proof that the check went on after A.
  fs::resize_file(bank / "B.qevspk", 40);

  // ulimit -v counts in KiB, so the tool gets about 100 MB of address space, far less than the 1
  // GiB bundle. With sh -c the first argument after the script becomes $0, here the tool, and the
  // others become "$@"; exec replaces the shell, so the exit code is the tool's own.
  const ToolRun run = run_command({"sh", "-c", "ulimit -v 100000 && exec \"$0\" \"$@\"", QEV_TOOL_PATH, "verify", "-c",
                                   config.string(), "-i", bank.string()},
                                  in_folder(dir.path()));

  EXPECT_EQ(run.err,
            "Bundle \"A.qevspk\": there is not enough memory to check it.\n"
            "Bundle \"B.qevspk\" is not a valid preset bundle.\n");
  EXPECT_EQ(run.out, "2 presets checked, 2 problems\n");
  EXPECT_EQ(run.exit_code, 2);
}
