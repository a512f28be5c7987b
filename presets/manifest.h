#pragma once
// The preset bank manifest writer: one entry per preset with its version
// time stamp, kept as a binary FlatBuffer and a strict-JSON copy beside it
// in the bank folder each call names. Reading a manifest file is core's
// (core/manifest_file.h).

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/file_io.h"

class FlatBuffersWrapper;
struct ManifestJsonCopy;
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
  // after the time given at construction, fails the update. Returns
  // whether the new manifest and its JSON copy were written; failures are
  // logged.
  bool update_manifest(const std::string& output_folder, const tolvek::qev::SpeakerPresetInfo* metadata,
                       std::uint32_t creation_timestamp);
  // Writes the manifest and its JSON copy into `bank_folder`, each through a
  // temporary file renamed into place; a failed write is logged. Returns
  // whether the binary file was written.
  bool save_manifest(const std::string& bank_folder, const tolvek::qev::SpeakerPresetManifestT& manifest);

 private:
  const FlatBuffersWrapper& context_;
  std::chrono::milliseconds lock_notice_after_;
  std::chrono::milliseconds lock_give_up_after_;
  // The manifest read back by the last update.
  std::vector<std::uint8_t> manifest_bytes_;
  // The JSON copy last written (presets/manifest_json.h).
  std::unique_ptr<ManifestJsonCopy> manifest_json_;
};
