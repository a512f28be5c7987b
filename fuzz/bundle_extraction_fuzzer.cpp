// Bundle bytes from the network through verification and extraction.
//
// The input is stored as the one bundle of a source folder and extracted
// into an output folder beside it, both a few levels below a scratch root.
// Before that, links are planted where extraction will write, as another
// user of a shared output folder might: at timestamp.txt and at the stored
// file of the bundle's first channel, each pointing at a file outside the
// output folder, and at that channel's decrypted file, pointing at a file
// that does not exist. Errors that end a conversion run (decryption, file
// system, a missing time stamp) are accepted outcomes. Afterwards the files
// the links point at must be untouched (the missing one still missing), a
// planted link may only have been replaced, and the whole scratch root must
// hold nothing but the source folder with its bundle, those files, and the
// layout extraction promises below the output folder:
//   out/timestamp.txt
//   out/speaker-presets/<one folder>/<name>.rqspkr or <name>.json
// A name that climbed out with ".." or split with "/" shows up as an entry
// anywhere else, and a link is never made by extraction at all.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "convert/bundle_extraction.h"
#include "core/file_io.h"
#include "core/keel_preset_manager.h"
#include "core/recording_reporter.h"
#include "fuzz/fuzz_support.h"
#include "qev-presets_generated.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kVictimText = "not to be touched";

struct Scratch {
  fs::path root;
  fs::path source;
  fs::path bundle;
  fs::path output;
  fs::path victims;  // the files the planted links point at
  std::set<fs::path> planted_links;
};

bool ends_with(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

bool is_single_path_component(const std::string& name) {
  return is_plain_file_name(name) && !fs::path(name).has_root_path();
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void plant_link(Scratch& scratch, const fs::path& link, const std::string& victim, bool victim_exists) {
  const fs::path target = scratch.victims / victim;
  if (victim_exists) {
    std::ofstream(target, std::ios::binary) << kVictimText;
  }
  std::error_code error;
  fs::create_symlink(target, link, error);
  if (!error) {
    scratch.planted_links.insert(link);
  }
}

// Plants the links described above; the channel's links only when the
// bundle verifies and its names are ones extraction would write under.
void plant_links(Scratch& scratch, const std::uint8_t* data, std::size_t size) {
  fs::create_directories(scratch.victims);
  fs::create_directories(scratch.output);
  plant_link(scratch, scratch.output / "timestamp.txt", "timestamp", true);

  const std::vector<std::uint8_t> bytes(data, data + size);  // aligned, as extraction reads it
  flatbuffers::Verifier verifier(bytes.data(), bytes.size());
  if (!verifier.VerifyBuffer<tolvek::qev::SpeakerPresetBundle>(nullptr)) return;
  const auto* metadata = flatbuffers::GetRoot<tolvek::qev::SpeakerPresetBundle>(bytes.data())->metadata();
  if (metadata == nullptr) return;
  const std::string folder = KeelPresetManager::get_channel_preset_folder_on_device(metadata);
  const std::string channel = KeelPresetManager::get_channel_preset_filename_on_device(metadata, 0);
  if (!is_single_path_component(folder) || (!channel.empty() && !is_single_path_component(channel))) return;
  const fs::path device_folder = scratch.output / "speaker-presets" / folder;
  std::error_code error;
  fs::create_directories(device_folder, error);
  if (error) return;
  const std::string stored = KeelPresetManager::stored_file_name(channel);
  plant_link(scratch, device_folder / stored, "stored", true);
  plant_link(scratch, device_folder / KeelPresetManager::decrypted_file_name(channel), "absent", false);
}

void check_victims(const Scratch& scratch) {
  for (const char* victim : {"timestamp", "stored"}) {
    const fs::path path = scratch.victims / victim;
    if (fs::exists(path) && read_text(path) != kVictimText) {
      fuzz_support::fail("written through a planted link: " + path.string());
    }
  }
  if (fs::exists(fs::symlink_status(scratch.victims / "absent"))) {
    fuzz_support::fail("made through a planted link: " + (scratch.victims / "absent").string());
  }
}

// True when `relative` (below the output folder) is a place extraction may
// write to, given the entry's type.
bool is_allowed_output(const fs::path& relative, const fs::file_status& status) {
  std::vector<std::string> parts;
  for (const auto& part : relative) parts.push_back(part.string());
  if (parts.size() == 1) {
    return (parts[0] == "speaker-presets" && fs::is_directory(status)) ||
           (parts[0] == "timestamp.txt" && fs::is_regular_file(status));
  }
  if (parts[0] != "speaker-presets") return false;
  if (parts.size() == 2) return fs::is_directory(status);
  return parts.size() == 3 && fs::is_regular_file(status) &&
         (ends_with(parts[2], ".rqspkr") || ends_with(parts[2], ".json"));
}

void check_scratch_root(const Scratch& scratch) {
  const fs::path& source = scratch.source;
  for (auto it = fs::recursive_directory_iterator(scratch.root); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path& path = it->path();
    const fs::file_status status = it->symlink_status();
    if (fs::is_symlink(status)) {
      if (scratch.planted_links.count(path) == 0) fuzz_support::fail("a link was made: " + path.string());
      continue;
    }
    const fs::path relative = path.lexically_relative(scratch.output);
    const bool below_output = !relative.empty() && *relative.begin() != "..";
    if (path == scratch.output || (below_output && is_allowed_output(relative, status))) continue;
    // The folders on the way to the source and output folders, the bundle
    // and the files the planted links point at.
    if (path == scratch.bundle || path == source || path == source.parent_path() ||
        path == source.parent_path().parent_path() || path.parent_path() == scratch.victims ||
        path == scratch.victims) {
      continue;
    }
    fuzz_support::fail("written outside the output layout: " + path.string());
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_support::core_context();  // loggers as in a real run, then silenced
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Scratch scratch;
  scratch.root = fuzz_support::scratch_folder() / "extraction";
  scratch.source = scratch.root / "a" / "b" / "bundles";
  scratch.output = scratch.root / "a" / "b" / "out";
  scratch.bundle = scratch.source / "input.qevspk";
  scratch.victims = scratch.root / "victims";

  fuzz_support::recreate_folder(scratch.root);
  fs::create_directories(scratch.source);
  fuzz_support::write_bytes(scratch.bundle, data, size);
  plant_links(scratch, data, size);

  ExtractionSettings settings;
  settings.write_timestamp = (size % 2) == 1;   // both ways, decided by the input
  testing_support::RecordingReporter reporter;  // the lines are not checked, only the files
  try {
    if (!extract_bundles(scratch.source, scratch.output, settings, reporter)) {
      fuzz_support::fail("the source folder was not accepted");
    }
  } catch (const std::exception&) {
    // Ends a conversion run through its error report; the files stay.
  }
  check_victims(scratch);
  check_scratch_root(scratch);
  return 0;
}
