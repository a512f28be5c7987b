#include "convert/bundle_extraction.h"

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "convert/keel_preset_manager.h"
#include "convert/preset_decryptor.h"
#include "core/command_options.h"
#include "core/environment.h"
#include "core/file_io.h"
#include "core/flatbuffers_wrapper.h"
#include "qev-presets_generated.h"

namespace fs = std::filesystem;
using tolvek::qev::SpeakerPresetBundle;

namespace {

constexpr const char* kPresetsFolder = "speaker-presets";
constexpr const char* kTimestampFile = "timestamp.txt";
constexpr const char* kStoredExtension = ".rqspkr";
constexpr const char* kPlainExtension = ".json";

// `name` with the part from its last dot replaced by `extension`; a dot in
// first place does not start an extension.
//   "A.bin",   ".rqspkr" => "A.rqspkr"
//   "A",       ".rqspkr" => "A.rqspkr"
//   "",        ".rqspkr" => ".rqspkr"
//   ".rqspkr", ".json"   => ".rqspkr.json"
std::string with_extension(const std::string& name, const char* extension) {
  const std::size_t dot = name.rfind('.');
  const std::string stem = (dot == std::string::npos || dot == 0) ? name : name.substr(0, dot);
  return stem + extension;
}

// True when `name`, used as a path, names one entry inside the folder it is
// joined to. Beyond the plain file name rule, a name with a root (on Windows
// "C:x" has one) would replace the folder when joined.
//   "Halden Sonic - TideLine" => true
//   "..", ".", "a/b", "a\\b", "/etc", "" => false
bool is_single_path_component(const std::string& name) {
  return is_plain_file_name(name) && !fs::path(name).has_root_path();
}

const SpeakerPresetBundle* verified_bundle(const std::vector<std::uint8_t>& bytes) {
  flatbuffers::Verifier verifier(bytes.data(), bytes.size());
  if (!verifier.VerifyBuffer<SpeakerPresetBundle>(nullptr)) {
    return nullptr;
  }
  return flatbuffers::GetRoot<SpeakerPresetBundle>(bytes.data());
}

void report_unsafe_name(const std::string& bundle_name, const char* what, const std::string& name) {
  std::cerr << "Skipping " << quoted(bundle_name) << ": its " << what << " " << quoted(name)
            << " is not a single plain path component." << std::endl;
}

// Writes `bytes` to `file` (created or truncated). When that fails, prints
// an error line naming the file on the error stream and returns false.
bool write_file_reporting_failure(const fs::path& file, std::string_view bytes) {
  errno = 0;
  std::ofstream stream(file, std::ios::binary | std::ios::trunc);
  if (stream.is_open()) {
    stream.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    stream.close();
  }
  if (!stream) {
    const int error = errno;
    std::cerr << "Failed to write converted file " << quoted(narrow(file));
    if (error != 0) {
      std::cerr << ": " << std::generic_category().message(error);
    }
    std::cerr << std::endl;
    return false;
  }
  return true;
}

// The paths of the "  -> " lines, as write_converted_file makes them
// (canonical file relative to the canonical output folder), with the
// canonical forms computed once: making a path canonical asks the file
// system about every component, and doing that twice per written file was
// the largest cost of a conversion. The output folder is made canonical at
// the first file of the run, the device folder at the first file of each
// bundle. A written file that is a regular file and not a link is canonical
// as its canonical folder plus its name; any other file is made canonical on
// its own, as before. Throws filesystem_error like weakly_canonical.
class WrittenFileLines {
 public:
  explicit WrittenFileLines(const fs::path& output_folder) : output_folder_(output_folder) {}

  // Called when a bundle starts: its device folder is made canonical anew.
  void start_bundle() { canonical_folder_.reset(); }

  // `file` is `folder` / a single path component.
  fs::path relative_path(const fs::path& folder, const fs::path& file) {
    if (!canonical_output_) {
      canonical_output_ = fs::weakly_canonical(output_folder_);
    }
    std::error_code error;
    const fs::file_status status = fs::symlink_status(file, error);
    fs::path canonical_file;
    if (!error && fs::is_regular_file(status)) {
      if (!canonical_folder_ || folder != folder_) {
        canonical_folder_ = fs::weakly_canonical(folder);
        folder_ = folder;
      }
      canonical_file = *canonical_folder_ / file.filename();
    } else {
      canonical_file = fs::weakly_canonical(file);
    }
    return canonical_file.lexically_relative(*canonical_output_);
  }

 private:
  const fs::path& output_folder_;
  std::optional<fs::path> canonical_output_;
  fs::path folder_;
  std::optional<fs::path> canonical_folder_;
};

// Writes one converted file and prints its "  -> " line.
void write_and_list(WrittenFileLines& lines, const fs::path& folder, const std::string& name, std::string_view bytes) {
  const fs::path file = folder / fs::path(name);
  if (write_file_reporting_failure(file, bytes)) {
    std::cout << "  -> " << narrow(lines.relative_path(folder, file)) << std::endl;
  }
}

// Truncates timestamp.txt and writes the bundle's version into it. A file
// that cannot be written is reported on the error stream and the run goes on.
void write_timestamp(const fs::path& output_folder, const tolvek::qev::SpeakerPresetInfo& metadata,
                     const std::string& bundle_name) {
  const fs::path path = output_folder / kTimestampFile;
  std::ofstream file(path, std::ios::out | std::ios::trunc);
  if (!file.is_open()) {
    std::cerr << "Failed to write " << quoted(narrow(path)) << std::endl;
    return;
  }
  const auto timestamp = metadata.version_timestamp();
  if (!timestamp) {
    throw std::runtime_error("Bundle " + quoted(bundle_name) + " has no version_timestamp in its metadata, so " +
                             kTimestampFile + " cannot be written.");
  }
  file << static_cast<unsigned long long>(*timestamp);
  file.close();
  if (!file) {
    std::cerr << "Failed to write " << quoted(narrow(path)) << std::endl;
  }
}

void convert_bundle(const SpeakerPresetBundle& bundle, const std::string& bundle_name, const fs::path& output_folder,
                    const CommandOptions& options, const PresetDecryptor& decryptor, WrittenFileLines& lines) {
  const tolvek::qev::SpeakerPresetInfo& metadata = *bundle.metadata();
  const auto& files = *bundle.files();

  // Every name is checked before anything of the bundle is written.
  const std::string device_folder = KeelPresetManager::get_channel_preset_folder_on_device(&metadata);
  if (!is_single_path_component(device_folder)) {
    report_unsafe_name(bundle_name, "device folder name", device_folder);
    return;
  }
  std::vector<std::string> channel_names;
  channel_names.reserve(files.size());
  for (flatbuffers::uoffset_t i = 0; i < files.size(); ++i) {
    std::string name = KeelPresetManager::get_channel_preset_filename_on_device(&metadata, i);
    // The empty name is the one for channels beyond `file_names`.
    if (!name.empty() && !is_single_path_component(name)) {
      report_unsafe_name(bundle_name, "channel name", name);
      return;
    }
    channel_names.push_back(std::move(name));
  }

  if (options.write_timestamp) {
    write_timestamp(output_folder, metadata, bundle_name);
  }

  const fs::path device_path = output_folder / kPresetsFolder / fs::path(device_folder);
  lines.start_bundle();
  bool device_folder_made = false;
  for (flatbuffers::uoffset_t i = 0; i < files.size(); ++i) {
    const auto* data = files.Get(i)->data();
    const std::string_view stored =
        data != nullptr ? std::string_view(reinterpret_cast<const char*>(data->data()), data->size())
                        : std::string_view();
    const std::string stored_name = with_extension(channel_names[i], kStoredExtension);
    const std::string plaintext = decryptor.decrypt(stored);
    if (!device_folder_made) {  // after the first decryption, so a failing bundle leaves no folder
      fs::create_directories(device_path);
      device_folder_made = true;
    }
    write_and_list(lines, device_path, stored_name, stored);
    write_and_list(lines, device_path, with_extension(stored_name, kPlainExtension), plaintext);
  }
}

}  // namespace

bool extract_bundles(const fs::path& source_folder, const fs::path& output_folder, const CommandOptions& options) {
  if (!fs::exists(source_folder) || !fs::is_directory(source_folder)) {
    std::cerr << "Invalid source directory: " << quoted(narrow(source_folder)) << std::endl;
    return false;
  }
  fs::create_directories(output_folder);
  fs::create_directories(output_folder / kPresetsFolder);

  const PresetDecryptor decryptor(preset_pass_phrase());
  WrittenFileLines lines(output_folder);
  bool found_bundle = false;
  for (const fs::directory_entry& entry : fs::directory_iterator(source_folder)) {
    if (!entry.is_regular_file() || entry.path().extension() != fs::path(kBundleExtension)) {
      continue;
    }
    found_bundle = true;
    const std::string bundle_name = narrow(entry.path().filename());
    std::cout << "Processing: " << quoted(bundle_name) << std::endl;

    std::vector<std::uint8_t> bytes;
    if (!FlatBuffersWrapper::load_binary_file(narrow(entry.path()), bytes)) {
      continue;
    }
    const SpeakerPresetBundle* bundle = verified_bundle(bytes);
    if (bundle == nullptr || bundle->metadata() == nullptr || bundle->files() == nullptr ||
        bundle->files()->size() == 0) {
      continue;
    }
    convert_bundle(*bundle, bundle_name, output_folder, options, decryptor, lines);
  }

  if (!found_bundle) {
    std::cout << "No .qevspk files found in: " << quoted(narrow(source_folder)) << std::endl;
  }
  return true;
}

bool write_converted_file(const fs::path& output_folder, const fs::path& file, std::string_view bytes) {
  if (!write_file_reporting_failure(file, bytes)) {
    return false;
  }
  const fs::path relative = fs::weakly_canonical(file).lexically_relative(fs::weakly_canonical(output_folder));
  std::cout << "  -> " << narrow(relative) << std::endl;
  return true;
}
