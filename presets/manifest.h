#pragma once
// The preset bank manifest writer: one entry per preset with its version
// time stamp, kept as a binary FlatBuffer and a strict-JSON copy beside it
// in the preset bank folder (PRESET_FOLDER_PATH). Reading a manifest file
// is core's (core/manifest_file.h).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/file_io.h"

class FlatBuffersWrapper;
namespace tolvek::qev {
struct SpeakerPresetInfo;
struct SpeakerPresetManifestT;
}  // namespace tolvek::qev

// The JSON copy of the manifest last written by a writer.
struct ManifestJsonCopy {
  std::vector<std::uint8_t> source;  // manifest bytes `text` renders; empty when unknown
  std::string text;
  std::vector<std::size_t> bounds;  // [begin, end) of every entry in `text`
  std::string next_text;            // scratch of the next copy
  std::vector<std::size_t> next_bounds;
};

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
                          std::chrono::milliseconds lock_give_up_after = kLockWaitLimit)
      : context_(context), lock_notice_after_(lock_notice_after), lock_give_up_after_(lock_give_up_after) {}
  ManifestWriter(const ManifestWriter&) = delete;
  ManifestWriter& operator=(const ManifestWriter&) = delete;

  // Replaces or appends the entry of `metadata` (the updated entry moves to
  // the end) and writes the manifest. An existing manifest that cannot be
  // read is first kept beside it as <manifest>.1 (.2, ...) and then
  // replaced. The read, update and write hold an exclusive lock on
  // <manifest>.lock, so that runs side by side lose no entries; anything
  // but a regular file at that name, or a lock still held by another run
  // after the time given at construction, fails the update. Returns
  // whether the new manifest and its JSON copy were written; failures are
  // logged.
  bool update_manifest(const std::string& output_folder, const tolvek::qev::SpeakerPresetInfo* metadata,
                       std::uint32_t creation_timestamp);
  // Takes the entries of `preset_names` out of the manifest, writes it
  // (as an empty manifest when none is left) and then removes their bundle
  // files, all under the manifest's lock as update_manifest takes it. Names
  // the manifest does not list are appended to `unknown`; with none listed,
  // nothing is written. A missing or unreadable manifest is left as it is.
  // Returns whether the manifest, its JSON copy and the bundles were
  // written and removed; failures are logged.
  bool remove_presets(const std::string& output_folder, const std::vector<std::string>& preset_names,
                      std::vector<std::string>& unknown);
  // Writes the manifest and its JSON copy into the preset bank folder, each
  // through a temporary file renamed into place; a failed write is logged.
  // Returns whether the binary file was written.
  bool save_manifest(const tolvek::qev::SpeakerPresetManifestT& manifest);

 private:
  // Runs `work` under the manifest's lock and returns what it returns; false
  // after logging (as `operation`) when the lock is not had.
  bool under_manifest_lock(const std::string& output_folder, const char* operation, const std::function<bool()>& work);
  bool update_locked(const std::string& output_folder, const tolvek::qev::SpeakerPresetInfo* metadata,
                     std::uint32_t creation_timestamp);
  bool remove_locked(const std::string& output_folder, const std::vector<std::string>& preset_names,
                     std::vector<std::string>& unknown);

  const FlatBuffersWrapper& context_;
  std::chrono::milliseconds lock_notice_after_;
  std::chrono::milliseconds lock_give_up_after_;
  // The manifest read back by the last update.
  std::vector<std::uint8_t> manifest_bytes_;
  ManifestJsonCopy manifest_json_;
};
