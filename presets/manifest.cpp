#include "presets/manifest.h"

#include <chrono>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <flatbuffers/flatbuffers.h>
#include <spdlog/spdlog.h>

#include "core/bank_names.h"
#include "core/builder_pool.h"
#include "core/environment.h"
#include "core/file_io.h"
#include "core/flatbuffers_wrapper.h"
#include "core/logging.h"
#include "core/manifest_file.h"
#include "presets/manifest_json.h"
#include "qev-presets_generated.h"

namespace fs = std::filesystem;

namespace {

using tolvek::qev::SpeakerPresetManifest;
using tolvek::qev::SpeakerPresetVersion;

constexpr const char* kManifestJsonSuffix = ".json";
constexpr const char* kManifestLockSuffix = ".lock";

std::uint64_t current_timestamp() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

// Copies the manifest that could not be read to an unused sibling name, so
// that replacing it loses nothing. Returns false when no copy could be made.
bool keep_unreadable_manifest(const fs::path& manifest_path) {
  const fs::path copy = unused_sibling_path(manifest_path);
  std::error_code error;
  fs::copy_file(manifest_path, copy, fs::copy_options::none, error);
  if (error) {
    named_logger("FBW")->error(
        "ManifestWriter::update_manifest - ERROR: could not keep a copy of the unreadable manifest {} as {} "
        "({}); the manifest is left as it is",
        path_text(manifest_path), path_text(copy), error.message());
    return false;
  }
  named_logger("FBW")->error("ManifestWriter::update_manifest - ERROR: kept the unreadable manifest as {}",
                             path_text(copy));
  return true;
}

// Packs a manifest entry by entry into a builder, making exactly the calls
// the generated SpeakerPresetManifest::Pack makes for an object form holding
// the same entries, so the bytes are the same: per entry its name (when not
// empty) and its table, then the vector (when there are entries), then the
// root. Entries can come straight from a verified buffer, which spares an
// object per entry when the manifest is rewritten after every bundle.
class ManifestPacker {
 public:
  explicit ManifestPacker(flatbuffers::FlatBufferBuilder& builder) : builder_(builder) {}

  void add(std::string_view preset_name, std::uint64_t version_timestamp) {
    const auto name = preset_name.empty() ? flatbuffers::Offset<flatbuffers::String>(0)
                                          : builder_.CreateString(preset_name.data(), preset_name.size());
    entries_.push_back(tolvek::qev::CreateSpeakerPresetVersion(builder_, name, version_timestamp));
  }

  void finish(std::uint64_t version_timestamp) {
    const auto vector = entries_.empty()
                            ? flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<SpeakerPresetVersion>>>(0)
                            : builder_.CreateVector(entries_);
    builder_.Finish(tolvek::qev::CreateSpeakerPresetManifest(builder_, vector, version_timestamp));
  }

 private:
  flatbuffers::FlatBufferBuilder& builder_;
  std::vector<flatbuffers::Offset<SpeakerPresetVersion>> entries_;
};

// What write_manifest_files achieved.
struct ManifestFiles {
  bool manifest = false;   // the binary manifest was written
  bool json_copy = false;  // the JSON copy renders it, or none is left when none can be printed
};

// Removes a JSON copy that no longer renders the manifest beside it, so that
// no reader takes it for the current one. Returns false when it stays.
bool remove_outdated_json_copy(const fs::path& json_path) {
  std::error_code error;
  fs::remove(json_path, error);
  if (error) {
    named_logger("FBW")->error(
        "ManifestWriter::save_manifest - ERROR: could not remove the outdated JSON copy {} ({})",
        path_text(json_path), error.message());
    return false;
  }
  return true;
}

// Writes the finished manifest `builder` and then its JSON copy into
// `bank_folder`. The copy is the text in `json` when `json_ready`, else
// it is printed here. Afterwards `json` knows which manifest its text
// renders, so that the next update can build on it.
ManifestFiles write_manifest_files(const std::string& bank_folder, const reflection::Schema* presets_schema,
                                   const flatbuffers::FlatBufferBuilder& builder, ManifestJsonCopy& json,
                                   bool json_ready) {
  const std::string folder = bank_folder + "/";
  const fs::path manifest_path = path_of(folder) / kManifestFileName;
  const fs::path json_path = path_of(folder + kManifestFileName + kManifestJsonSuffix);
  const auto log = named_logger("FBW");

  // Both files are written beside their targets and renamed over them, so
  // a failed write leaves the former manifest whole. When the manifest
  // fails, its former JSON copy still renders it and stays.
  ManifestFiles result;
  const std::string_view bytes(reinterpret_cast<const char*>(builder.GetBufferPointer()), builder.GetSize());
  std::error_code error;
  result.manifest = write_file_atomically(manifest_path, bytes, FileMode::binary, error);
  if (!result.manifest) {
    log->error("ManifestWriter::save_manifest - ERROR: failed to write {}: {}", path_text(manifest_path),
               error.message());
    json.source.clear();
    return result;
  }

  const bool printed = json_ready || print_manifest_json_copy(presets_schema, builder.GetBufferPointer(), json);
  if (printed && !json.bounds.empty()) {
    json.source.assign(builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize());
  } else {
    json.source.clear();
  }
  if (!printed) {
    log->error(
        "ManifestWriter::save_manifest - ERROR: {} holds a preset name that is not valid UTF-8 and has "
        "no JSON copy; removing {}",
        path_text(manifest_path), path_text(json_path));
    result.json_copy = remove_outdated_json_copy(json_path);
    return result;
  }
  if (!write_file_atomically(json_path, json.text, FileMode::text, error)) {
    log->error("ManifestWriter::save_manifest - ERROR: failed to write {}: {}", path_text(json_path),
               error.message());
    json.source.clear();
    remove_outdated_json_copy(json_path);
    return result;
  }
  result.json_copy = true;
  return result;
}

}  // namespace

ManifestWriter::ManifestWriter(const FlatBuffersWrapper& context, std::chrono::milliseconds lock_notice_after,
                               std::chrono::milliseconds lock_give_up_after)
    : context_(context),
      lock_notice_after_(lock_notice_after),
      lock_give_up_after_(lock_give_up_after),
      manifest_json_(std::make_unique<ManifestJsonCopy>()) {}

ManifestWriter::~ManifestWriter() = default;

bool ManifestWriter::update_manifest(const std::string& output_folder, const tolvek::qev::SpeakerPresetInfo* metadata,
                                     std::uint32_t creation_timestamp) {
  const fs::path manifest_path = path_of(output_folder) / kManifestFileName;
  // Another run may update the same manifest at the same time: without the
  // lock, the later write would drop the entry of the earlier one.
  const fs::path lock_path = path_of(output_folder) / (std::string(kManifestFileName) + kManifestLockSuffix);
  const auto log = named_logger("FBW");
  LockWait wait;
  wait.on_notice = [&] { log->warn("Waiting for {}, held by another run ...", path_text(lock_path)); };
  wait.notice_after = lock_notice_after_;
  wait.give_up_after = lock_give_up_after_;
  const FileLock lock(lock_path, wait);
  switch (lock.outcome()) {
    case LockOutcome::locked:
      break;
    case LockOutcome::not_regular:
      log->error("ManifestWriter::update_manifest - ERROR: {} is not a regular file; the manifest is not updated",
                 path_text(lock_path));
      return false;
    case LockOutcome::held_elsewhere:
      log->error(
          "ManifestWriter::update_manifest - ERROR: {} is still held by another run after {} seconds; the "
          "manifest is not updated",
          path_text(lock_path), std::chrono::duration_cast<std::chrono::seconds>(lock_give_up_after_).count());
      return false;
    case LockOutcome::failed:
      log->error("ManifestWriter::update_manifest - ERROR: could not lock {} ({})", path_text(lock_path),
                 lock.error().message());
      return false;
  }

  // The former entries are packed straight from the verified buffer, which
  // holds them until the new manifest is finished.
  const SpeakerPresetManifest* previous = nullptr;
  // Throws for errors other than "not found".
  if (fs::exists(manifest_path)) {
    previous = read_verified_manifest(path_text(manifest_path), manifest_bytes_);
    if (previous == nullptr && !keep_unreadable_manifest(manifest_path)) {
      return false;
    }
  }

  PooledBuilder pooled(context_.builder_pool);
  ManifestPacker packer(*pooled);
  const std::string_view preset_name = metadata->preset_name()->string_view();
  if (previous != nullptr && previous->speaker_presets() != nullptr) {
    for (const SpeakerPresetVersion* entry : *previous->speaker_presets()) {
      const std::string_view name = name_of(*entry);
      if (name != preset_name) {
        packer.add(name, entry->version_timestamp());
      }
    }
  }
  // The version the metadata file gave wins over the bundle's creation time.
  const auto& own_timestamp = metadata->version_timestamp();
  const std::uint64_t version_timestamp = own_timestamp.has_value() ? own_timestamp.value() : creation_timestamp;
  const std::uint64_t manifest_timestamp = current_timestamp();
  packer.add(preset_name, version_timestamp);
  packer.finish(manifest_timestamp);

  const bool json_ready =
      previous != nullptr && !manifest_json_->source.empty() && manifest_json_->source == manifest_bytes_ &&
      splice_manifest_json(*manifest_json_, *previous, preset_name, version_timestamp, manifest_timestamp);
  const ManifestFiles written =
      write_manifest_files(output_folder, context_.presets_schema, *pooled, *manifest_json_, json_ready);
  return written.manifest && written.json_copy;
}

bool ManifestWriter::save_manifest(const std::string& bank_folder,
                                   const tolvek::qev::SpeakerPresetManifestT& manifest) {
  PooledBuilder pooled(context_.builder_pool);
  (*pooled).Finish(SpeakerPresetManifest::Pack(*pooled, &manifest));
  return write_manifest_files(bank_folder, context_.presets_schema, *pooled, *manifest_json_, false).manifest;
}
