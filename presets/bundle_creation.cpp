#include "presets/bundle_creation.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>

#include <flatbuffers/flatbuffers.h>
#include <spdlog/spdlog.h>

#include "core/bank_names.h"
#include "core/builder_pool.h"
#include "core/environment.h"
#include "core/file_io.h"
#include "core/flatbuffers_wrapper.h"
#include "core/keel_preset_manager.h"
#include "core/logging.h"
#include "presets/manifest.h"
#include "presets/metadata_validation.h"
#include "qev-presets_generated.h"

namespace fs = std::filesystem;

namespace {

using tolvek::qev::SpeakerPresetInfo;
using StringList = flatbuffers::Vector<flatbuffers::Offset<flatbuffers::String>>;

// A FlatBuffer addresses less than 2 GiB, and convert reads no bundle larger
// than kMaxBinaryFileSize: a bundle whose size estimate reaches this is
// refused before anything is read or written.
constexpr std::uint64_t kBundleSizeLimit = kMaxBinaryFileSize;
// Room beyond the bytes themselves, more than the packing ever takes: per
// string or byte vector its offset, length, terminator and padding; per
// preset file its table, vtable and offset; for the bundle its root, tables,
// vtables and the alignment of the 64-bit time stamp.
constexpr std::uint64_t kPerStringRoom = 16;
constexpr std::uint64_t kPerFileRoom = 64;
constexpr std::uint64_t kBundleRoom = 4096;

// Seconds since 1970-01-01 00:00 UTC, cut to an unsigned 32-bit count.
std::uint32_t creation_timestamp() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

std::uint64_t string_room(const flatbuffers::String* text) {
  return text != nullptr ? text->size() + kPerStringRoom : 0;
}

std::uint64_t list_room(const StringList* list) {
  std::uint64_t room = 0;
  if (list != nullptr) {
    room += kPerStringRoom;
    for (const auto* text : *list) {
      room += string_room(text);
    }
  }
  return room;
}

// At least the size of the bundle of `metadata` whose preset files take
// `file_bytes` in all.
std::uint64_t bundle_size_estimate(const SpeakerPresetInfo& metadata, std::uint64_t file_bytes) {
  const std::size_t files = metadata.file_names() != nullptr ? metadata.file_names()->size() : 0;
  return kBundleRoom + file_bytes + files * (kPerFileRoom + kPerStringRoom) + string_room(metadata.preset_name()) +
         string_room(metadata.description()) + string_room(metadata.speaker_brand()) +
         string_room(metadata.speaker_family()) + string_room(metadata.speaker_model()) +
         string_room(metadata.display_name()) + list_room(metadata.compatible_devices()) +
         list_room(metadata.file_names());
}

// Refuses a bundle that could not be packed into one FlatBuffer, or that
// convert could not read. `source` names the metadata in the log line.
bool fits_one_bundle(const SpeakerPresetInfo& metadata, std::uint64_t file_bytes, const std::string& source) {
  if (bundle_size_estimate(metadata, file_bytes) < kBundleSizeLimit) {
    return true;
  }
  named_logger("FBW")->error(
      "create_preset_bundle - ERROR in {}: its preset files take {} bytes, too many for one "
      "bundle (a bundle must stay below {} bytes). Skipping.",
      source, file_bytes, kBundleSizeLimit);
  return false;
}

// Convert stores each channel under the name KeelPresetManager gives it;
// two channels under one name would leave only the last on the device.
// Refuses such metadata, naming both entries.
bool device_names_are_distinct(const SpeakerPresetInfo& metadata, const std::string& source) {
  if (metadata.file_names() == nullptr) {
    return true;
  }
  std::unordered_map<std::string, std::string> first_with_name;
  for (flatbuffers::uoffset_t i = 0; i < metadata.file_names()->size(); ++i) {
    const std::string name = KeelPresetManager::get_channel_preset_filename_on_device(&metadata, i);
    const auto [found, added] = first_with_name.emplace(KeelPresetManager::stored_file_name(name), name);
    if (!added) {
      named_logger("FBW")->error(
          "create_preset_bundle - ERROR in {}: the preset files {} and {} would both be stored "
          "as {} on the device. Skipping.",
          source, ::quoted(found->second), ::quoted(name), ::quoted(found->first));
      return false;
    }
  }
  return true;
}

// The bytes the preset files named by `metadata` take on disk, or nullopt
// after logging a missing one. A file whose size cannot be told counts as
// empty here; reading it reports why.
std::optional<std::uint64_t> preset_file_bytes(const SpeakerPresetInfo& metadata, const std::string& input_folder) {
  std::uint64_t total = 0;
  if (metadata.file_names() == nullptr) {
    return total;
  }
  for (const auto* entry : *metadata.file_names()) {
    const fs::path file_path = path_of(input_folder) / path_of(entry->str());
    // Throws for errors other than "not found" (a denied access, say).
    if (!fs::exists(file_path)) {
      named_logger("FBW")->error("Input preset file {} not found in {}.", escaped(entry->str()), input_folder);
      return std::nullopt;
    }
    std::error_code error;
    const std::uintmax_t size = fs::file_size(file_path, error);
    total += error ? 0 : static_cast<std::uint64_t>(size);
  }
  return total;
}

// Reads every named preset file into its own file object of `bundle`, in
// list order. Returns false after logging why.
bool read_preset_files(tolvek::qev::SpeakerPresetBundleT& bundle, const std::string& input_folder) {
  for (const std::string& name : bundle.metadata->file_names) {
    bundle.files.push_back(std::make_unique<tolvek::qev::SpeakerPresetFileT>());
    if (!load_binary_file(path_text(path_of(input_folder) / path_of(name)),
                                              bundle.files.back()->data)) {
      named_logger("FBW")->error(
          "Failed to create preset bundle: {}. Input preset files expected alongside metadata json.",
          escaped(bundle.metadata->preset_name));
      return false;
    }
  }
  return true;
}

std::uint64_t bytes_read(const tolvek::qev::SpeakerPresetBundleT& bundle) {
  std::uint64_t total = 0;
  for (const auto& file : bundle.files) {
    total += file->data.size();
  }
  return total;
}

// Everything before the bundle is written (names, sizes, reading), then the
// write beside it, and under the manifest's lock its rename into place and
// the manifest entry. `source` names the metadata in log lines.
bool build_bundle(const FlatBuffersWrapper& context, ManifestWriter& manifest, const std::string& source,
                  const std::string& input_folder, const std::string& output_folder,
                  const SpeakerPresetInfo& metadata, const BundleCheck& check = nullptr) {
  if (!device_names_are_distinct(metadata, source)) {
    return false;
  }
  const auto file_bytes = preset_file_bytes(metadata, input_folder);
  if (!file_bytes || !fits_one_bundle(metadata, *file_bytes, source)) {
    return false;
  }
  tolvek::qev::SpeakerPresetBundleT bundle;
  bundle.metadata.reset(metadata.UnPack());
  // A file may have grown since its size was taken.
  if (!read_preset_files(bundle, input_folder) || !fits_one_bundle(metadata, bytes_read(bundle), source)) {
    return false;
  }
  if (check && !check(metadata, bundle, source)) {
    return false;
  }
  const std::uint32_t timestamp = creation_timestamp();
  bundle.metadata->version_timestamp = timestamp;

  const fs::path bundle_file = path_of(output_folder) / path_of(bundle.metadata->preset_name + kBundleExtension);
  const std::string bundle_path = path_text(bundle_file);
  std::optional<StagedFile> staged;
  {
    PooledBuilder pooled(context.builder_pool);
    BuilderPool::Builder& builder = *pooled;
    builder.Finish(tolvek::qev::SpeakerPresetBundle::Pack(builder, &bundle));
    const std::string_view bytes(reinterpret_cast<const char*>(builder.GetBufferPointer()), builder.GetSize());
    // Written beside the target now, and renamed over it under the
    // manifest's lock, so a bundle of an earlier run is either replaced
    // whole or left as it was.
    staged.emplace(bundle_file, bytes, FileMode::binary);
  }
  if (!staged->written()) {
    named_logger("FBW")->error("build_preset_bundle - ERROR: failed to write {}: {}", bundle_path,
                               staged->error().message());
    return false;
  }
  // Put in place and listed under one lock: a remove of the same preset
  // runs wholly before or wholly after, and never leaves an entry whose
  // bundle it took away.
  bool placing = false;
  bool placed = false;
  const bool listed = manifest.update_manifest(output_folder, &metadata, timestamp, [&] {
    placing = true;
    placed = staged->commit();
    if (!placed) {
      named_logger("FBW")->error("build_preset_bundle - ERROR: failed to write {}: {}", bundle_path,
                                 staged->error().message());
    } else {
      named_logger("FBW")->info("Successfully created preset bundle: {}", bundle_path);
    }
    return placed;
  });
  if (!placing) {
    named_logger("FBW")->error("build_preset_bundle - ERROR: {} is not written, as the manifest cannot be updated",
                               bundle_path);
    return false;
  }
  if (placed && !listed) {
    named_logger("FBW")->error(
        "build_preset_bundle - ERROR: {} is written, but the manifest "
        "does not list it",
        bundle_path);
  }
  return listed;
}

}  // namespace

bool create_preset_bundle(const FlatBuffersWrapper& context, ManifestWriter& manifest, const fs::path& metadata_path,
                          const std::string& output_folder, const BundleCheck& check) {
  std::vector<std::uint8_t> buffer;
  const auto* metadata = load_speaker_preset_info_json(context, metadata_path, buffer);
  if (metadata == nullptr) {
    named_logger("FBW")->info("File {} is not valid speaker preset metadata. Skipping.",
                              escaped(path_text(metadata_path.filename())));
    return false;
  }
  return build_bundle(context, manifest, quoted(path_text(metadata_path)), path_text(metadata_path.parent_path()),
                      output_folder, *metadata, check);
}

bool build_preset_bundle(const FlatBuffersWrapper& context, ManifestWriter& manifest, const std::string& input_folder,
                         const std::string& output_folder, const SpeakerPresetInfo* metadata) {
  if (metadata == nullptr) {
    return false;
  }
  return build_bundle(context, manifest, "the metadata of preset " + quoted(metadata->preset_name()->str()),
                      input_folder, output_folder, *metadata);
}
