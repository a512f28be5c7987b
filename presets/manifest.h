#pragma once
// The preset bank manifest writer: one entry per preset with its version
// time stamp, kept as a binary FlatBuffer and a strict-JSON copy beside it
// in the bank folder each call names. Reading a manifest file is core's
// (core/manifest_file.h).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/file_io.h"

class FlatBuffersWrapper;
struct ManifestJsonCopy;

// The names that remove_presets did not take out as asked, or took out
// otherwise, each in the order given.
struct PresetRemoval {
  // Not a plain file name (is_plain_file_name): its entry and every file
  // stay, so that no name leads out of the bank folder.
  std::vector<std::string> not_plain;
  // Neither listed in the manifest nor a bundle in the bank.
  std::vector<std::string> not_listed;
  // Not listed, but its bundle lay in the bank and was removed: what a
  // removal stopped between the manifest and the bundles, or a create whose
  // manifest update failed, left behind.
  std::vector<std::string> unlisted_bundles;
};
namespace tolvek::qev {
struct SpeakerPresetInfo;
struct SpeakerPresetManifestT;
}  // namespace tolvek::qev

// Writes the manifest with the context's preset schema and builder pool.
// One writer serves a whole run: create rewrites the manifest after every
// bundle, and when the manifest read back is the one this writer wrote last,
// its JSON copy is made by moving one entry instead of printing all of them
// again, and buffers as large as the manifest are reused instead of made
// anew. A writer is used by one thread at a time; runs side by side are
// kept apart by the manifest lock.
class ManifestWriter {
 public:
  // A run that holds the manifest's lock longer than `lock_notice_after` is
  // reported with one line; after `lock_give_up_after` the update fails.
  explicit ManifestWriter(const FlatBuffersWrapper& context,
                          std::chrono::milliseconds lock_notice_after = std::chrono::seconds(1),
                          std::chrono::milliseconds lock_give_up_after = kLockWaitLimit);
  ~ManifestWriter();
  ManifestWriter(const ManifestWriter&) = delete;
  ManifestWriter& operator=(const ManifestWriter&) = delete;

  // Replaces or appends the entry of `metadata` (the updated entry moves to
  // the end) in the manifest of the bank folder `output_folder` and writes
  // it there again: the lock, the manifest read and the one written are
  // always that one folder's (no environment variable takes part). An
  // existing manifest that cannot be read is first kept beside it as
  // <manifest>.1 (.2, ...) and then replaced. The read, update and write hold an exclusive lock on
  // <manifest>.lock, so that runs side by side lose no entries; anything
  // but a regular file at that name, or a lock still held by another run
  // after the time given at construction, fails the update. `place_bundle`,
  // when given, is called first under the lock to put the preset's bundle
  // into the folder, so that a remove holding the lock never takes away a
  // bundle whose entry is written after it; when it returns false, nothing
  // else is done. Returns whether the bundle was placed and the new
  // manifest and its JSON copy were written; failures are logged.
  bool update_manifest(const std::string& output_folder, const tolvek::qev::SpeakerPresetInfo* metadata,
                       std::uint32_t creation_timestamp, const std::function<bool()>& place_bundle = nullptr);
  // Takes the entries of `preset_names` out of the manifest in
  // `output_folder`, writes it (as an empty manifest when none is left) and
  // then removes their bundle files, all under the manifest's lock as
  // update_manifest takes it. A name that is not a plain file name is left
  // alone; a name the manifest does not list has its bundle removed, when
  // there is one (not a folder); both kinds are told in `removal`. With no
  // listed name, the manifest is not written. A missing or unreadable
  // manifest is left as it is, and nothing is removed. Returns whether the
  // manifest, its JSON copy and the bundles were written and removed;
  // failures are logged.
  bool remove_presets(const std::string& output_folder, const std::vector<std::string>& preset_names,
                      PresetRemoval& removal);
  // Writes the manifest and its JSON copy into `bank_folder`, each through a
  // temporary file; the two are renamed into place only when both are
  // written, so a failed write leaves the former manifest and its JSON copy.
  // A failed write is logged. Returns whether the binary file was written.
  bool save_manifest(const std::string& bank_folder, const tolvek::qev::SpeakerPresetManifestT& manifest);

 private:
  // Runs `work` under the manifest's lock and returns what it returns; false
  // after logging (as `operation`) when the lock is not had.
  bool under_manifest_lock(const std::string& output_folder, const char* operation, const std::function<bool()>& work);
  bool update_locked(const std::string& output_folder, const tolvek::qev::SpeakerPresetInfo* metadata,
                     std::uint32_t creation_timestamp);
  bool remove_locked(const std::string& output_folder, const std::vector<std::string>& preset_names,
                     PresetRemoval& removal);

  const FlatBuffersWrapper& context_;
  std::chrono::milliseconds lock_notice_after_;
  std::chrono::milliseconds lock_give_up_after_;
  // The manifest read back by the last update.
  std::vector<std::uint8_t> manifest_bytes_;
  // The JSON copy last written (presets/manifest_json.h).
  std::unique_ptr<ManifestJsonCopy> manifest_json_;
};
