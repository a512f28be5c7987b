#include "presets/manifest.h"

#include <chrono>
#include <functional>
#include <optional>
#include <set>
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
  if (!copy_to_new_file(manifest_path, copy, error)) {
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
// `operation` is the writer's operation, which its log lines name.
bool remove_outdated_json_copy(const fs::path& json_path, const char* operation) {
  std::error_code error;
  fs::remove(json_path, error);
  if (error) {
    named_logger("FBW")->error("ManifestWriter::{} - ERROR: could not remove the outdated JSON copy {} ({})",
                               operation, path_text(json_path), error.message());
    return false;
  }
  return true;
}

// Writes the finished manifest `builder` and its JSON copy into
// `bank_folder`. The copy is the text in `json` when `json_ready`, else
// it is printed here. Afterwards `json` knows which manifest its text
// renders, so that the next update can build on it. Failures are logged
// under the writer's `operation` ("update_manifest", "remove_presets",
// "save_manifest").
ManifestFiles write_manifest_files(const std::string& bank_folder, const reflection::Schema* presets_schema,
                                   const flatbuffers::FlatBufferBuilder& builder, ManifestJsonCopy& json,
                                   bool json_ready, const char* operation) {
  const std::string folder = bank_folder + "/";
  const fs::path manifest_path = path_of(folder) / kManifestFileName;
  const fs::path json_path = path_of(folder + kManifestFileName + kManifestJsonSuffix);
  const auto log = named_logger("FBW");

  // Both files are written beside their targets first, and only when both
  // are whole are they renamed over them, the one right after the other:
  // a failed write (a full disk) leaves the former manifest with its JSON
  // copy, which still renders it.
  ManifestFiles result;
  const std::string_view bytes(reinterpret_cast<const char*>(builder.GetBufferPointer()), builder.GetSize());
  StagedFile manifest_file(manifest_path, bytes, FileMode::binary);
  if (!manifest_file.written()) {
    log->error("ManifestWriter::{} - ERROR: failed to write {}: {}", operation, path_text(manifest_path),
               manifest_file.error().message());
    json.source.clear();
    return result;
  }

  const bool printed = json_ready || print_manifest_json_copy(presets_schema, builder.GetBufferPointer(), json);
  std::optional<StagedFile> json_file;
  if (printed) {
    json_file.emplace(json_path, json.text, FileMode::text);
    if (!json_file->written()) {
      log->error("ManifestWriter::{} - ERROR: failed to write {}: {}", operation, path_text(json_path),
                 json_file->error().message());
      json.source.clear();
      return result;
    }
  }
  if (!manifest_file.commit()) {
    log->error("ManifestWriter::{} - ERROR: failed to write {}: {}", operation, path_text(manifest_path),
               manifest_file.error().message());
    json.source.clear();
    return result;
  }
  result.manifest = true;
  if (printed && !json.bounds.empty()) {
    json.source.assign(builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize());
  } else {
    json.source.clear();
  }
  if (!printed) {
    log->error(
        "ManifestWriter::{} - ERROR: {} holds a preset name that is not valid UTF-8 and has no JSON copy; removing {}",
        operation, path_text(manifest_path), path_text(json_path));
    result.json_copy = remove_outdated_json_copy(json_path, operation);
    return result;
  }
  if (!json_file->commit()) {
    log->error("ManifestWriter::{} - ERROR: failed to write {}: {}", operation, path_text(json_path),
               json_file->error().message());
    json.source.clear();
    remove_outdated_json_copy(json_path, operation);
    return result;
  }
  result.json_copy = true;
  return result;
}

fs::path bundle_in(const fs::path& bank_folder, std::string_view preset_name) {
  return bank_folder / path_of(std::string(preset_name) + kBundleExtension);
}

// The names a removal is asked for, sorted: those the manifest lists, the
// unlisted ones whose bundle lies in the bank, and the rest into `removal`.
struct RemovalPlan {
  std::set<std::string_view> listed;
  std::vector<std::string> unlisted;
};

RemovalPlan plan_removal(const SpeakerPresetManifest& manifest, const fs::path& bank_folder,
                         const std::vector<std::string>& preset_names, PresetRemoval& removal) {
  std::set<std::string_view> in_manifest;
  if (manifest.speaker_presets() != nullptr) {
    for (const SpeakerPresetVersion* entry : *manifest.speaker_presets()) {
      in_manifest.insert(name_of(*entry));
    }
  }
  RemovalPlan plan;
  std::error_code error;
  for (const std::string& name : preset_names) {
    // Names come from the command line and, through verify's lines, from
    // whoever wrote the manifest: "../x" or "/x" would name a file outside
    // the bank.
    if (!is_plain_file_name(name)) {
      removal.not_plain.push_back(name);
    } else if (in_manifest.count(name) != 0) {
      plan.listed.insert(name);
    } else if (const fs::file_status status = fs::symlink_status(bundle_in(bank_folder, name), error);
               fs::exists(status) && !fs::is_directory(status)) {
      plan.unlisted.push_back(name);
    } else {
      removal.not_listed.push_back(name);
    }
  }
  return plan;
}

// Removes the preset's bundle; false after an error line that says how the
// manifest stands to it (`manifest_relation`, with {} for the preset name).
bool remove_bundle(const fs::path& bank_folder, std::string_view preset_name, const char* manifest_relation) {
  const fs::path bundle = bundle_in(bank_folder, preset_name);
  std::error_code error;
  fs::remove(bundle, error);
  if (!error) {
    return true;
  }
  named_logger("FBW")->error("ManifestWriter::remove_presets - ERROR: the manifest {} its bundle {} could not be "
                             "removed: {}",
                             fmt::format(fmt::runtime(manifest_relation), quoted(std::string(preset_name))),
                             path_text(bundle), error.message());
  return false;
}

}  // namespace

ManifestWriter::ManifestWriter(const FlatBuffersWrapper& context, std::chrono::milliseconds lock_notice_after,
                               std::chrono::milliseconds lock_give_up_after)
    : context_(context),
      lock_notice_after_(lock_notice_after),
      lock_give_up_after_(lock_give_up_after),
      manifest_json_(std::make_unique<ManifestJsonCopy>()) {}

ManifestWriter::~ManifestWriter() = default;

bool ManifestWriter::under_manifest_lock(const std::string& output_folder, const char* operation,
                                         const std::function<bool()>& work) {
  // Another run may update the same manifest at the same time: without the
  // lock, the later write would drop the entry of the earlier one.
  const fs::path lock_path = path_of(output_folder) / (std::string(kManifestFileName) + kManifestLockSuffix);
  const auto log = named_logger("FBW");
  LockWait wait;
  wait.on_notice = [&] { log->warn("Waiting for {}, held by another run ...", path_text(lock_path)); };
  wait.notice_after = lock_notice_after_;
  wait.give_up_after = lock_give_up_after_;
  const FileLock lock(lock_path, wait);
  const auto locked = lock.result();
  if (locked) {
    return work();
  }
  switch (locked.error().kind) {
    case LockFailure::Kind::not_regular:
      log->error("ManifestWriter::{} - ERROR: {} is not a regular file; the manifest is not updated", operation,
                 path_text(lock_path));
      return false;
    case LockFailure::Kind::held_elsewhere:
      log->error(
          "ManifestWriter::{} - ERROR: {} is still held by another run after {} seconds; the manifest is not "
          "updated",
          operation, path_text(lock_path),
          std::chrono::duration_cast<std::chrono::seconds>(lock_give_up_after_).count());
      return false;
    case LockFailure::Kind::failed:
      log->error("ManifestWriter::{} - ERROR: could not lock {} ({})", operation, path_text(lock_path),
                 locked.error().error.message());
      return false;
  }
  return false;
}

bool ManifestWriter::update_manifest(const std::string& output_folder, const tolvek::qev::SpeakerPresetInfo* metadata,
                                     std::uint32_t creation_timestamp, const std::function<bool()>& place_bundle) {
  return under_manifest_lock(output_folder, "update_manifest", [&] {
    return (!place_bundle || place_bundle()) && update_locked(output_folder, metadata, creation_timestamp);
  });
}

bool ManifestWriter::update_locked(const std::string& output_folder, const tolvek::qev::SpeakerPresetInfo* metadata,
                                   std::uint32_t creation_timestamp) {
  const fs::path manifest_path = path_of(output_folder) / kManifestFileName;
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
      write_manifest_files(output_folder, context_.presets_schema, *pooled, *manifest_json_, json_ready,
                           "update_manifest");
  return written.manifest && written.json_copy;
}

bool ManifestWriter::remove_presets(const std::string& output_folder, const std::vector<std::string>& preset_names,
                                    PresetRemoval& removal) {
  return under_manifest_lock(output_folder, "remove_presets",
                             [&] { return remove_locked(output_folder, preset_names, removal); });
}

bool ManifestWriter::remove_locked(const std::string& output_folder, const std::vector<std::string>& preset_names,
                                   PresetRemoval& removal) {
  const fs::path manifest_path = path_of(output_folder) / kManifestFileName;
  const auto log = named_logger("FBW");
  std::error_code error;
  if (!fs::exists(manifest_path, error)) {
    log->error("ManifestWriter::remove_presets - ERROR: there is no manifest {}", path_text(manifest_path));
    return false;
  }
  const SpeakerPresetManifest* previous = read_verified_manifest(path_text(manifest_path), manifest_bytes_);
  if (previous == nullptr) {
    log->error("ManifestWriter::remove_presets - ERROR: the manifest {} is left as it is",
               path_text(manifest_path));
    return false;
  }
  const RemovalPlan plan = plan_removal(*previous, path_of(output_folder), preset_names, removal);
  const auto& removed = plan.listed;

  bool all_removed = true;
  if (!removed.empty()) {
    PooledBuilder pooled(context_.builder_pool);
    ManifestPacker packer(*pooled);
    if (previous->speaker_presets() != nullptr) {
      for (const SpeakerPresetVersion* entry : *previous->speaker_presets()) {
        if (removed.count(name_of(*entry)) == 0) {
          packer.add(name_of(*entry), entry->version_timestamp());
        }
      }
    }
    packer.finish(current_timestamp());
    const ManifestFiles written =
        write_manifest_files(output_folder, context_.presets_schema, *pooled, *manifest_json_, false, "remove_presets");
    if (!written.manifest) {
      return false;
    }
    // The manifest no longer lists them, whatever became of its JSON copy.
    all_removed = written.json_copy;
  }
  // Only once no manifest lists them: a bundle gone before its entry would
  // answer every download of the bank with a 404 meanwhile.
  const fs::path folder = path_of(output_folder);
  for (const std::string_view name : removed) {
    if (remove_bundle(folder, name, "no longer lists {}, but")) {
      log->info("Removed preset {} from the bank", quoted(std::string(name)));
    } else {
      all_removed = false;
    }
  }
  for (const std::string& name : plan.unlisted) {
    if (remove_bundle(folder, name, "does not list {}, and")) {
      removal.unlisted_bundles.push_back(name);
    } else {
      all_removed = false;
    }
  }
  return all_removed;
}

bool ManifestWriter::save_manifest(const std::string& bank_folder,
                                   const tolvek::qev::SpeakerPresetManifestT& manifest) {
  PooledBuilder pooled(context_.builder_pool);
  (*pooled).Finish(SpeakerPresetManifest::Pack(*pooled, &manifest));
  return write_manifest_files(bank_folder, context_.presets_schema, *pooled, *manifest_json_, false, "save_manifest")
      .manifest;
}
