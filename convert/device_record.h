#pragma once
// The record of what the tool installed in an output folder, so that a later
// run can tell which presets are up to date (and skip them) and which files
// it may remove because the bank withdrew their preset.
//
// For every preset converted there it keeps the preset's name, where its
// bundle came from (the bank server's URL, or the folder of bundles for
// convert), the bundle's file name, size and SHA-256, its version time
// stamps, its device folder and every device file written with its size and
// SHA-256. Files that an earlier version of the preset wrote and the
// current one did not (a renamed channel) stay listed as leftovers until
// they are removed. The record is JSON text (the schema
// qev-device-record.fbs) in the output folder beside "speaker-presets",
// never in it:
//
//   {
//     "format": "qev-installed-presets 1",
//     "presets": [ {
//       "preset_name": "Reef 12",
//       "source": "https://bank.example.com/presets",
//       "bundle": { "name": "Reef 12.qevspk", "size": 1544, "sha256": "e3b0..." },
//       "version_timestamp": 1797580800, "manifest_timestamp": 1797580800,
//       "device_folder": "Tolvek - Reef",
//       "files": [ { "name": "Reef 12 L.rqspkr", "size": 48, "sha256": "9f86..." }, ... ],
//       "leftovers": []
//     } ]
//   }
//
// Another user or machine may share the folder, so reading trusts nothing
// in the text: every name must be one plain file name, every hash 64
// lower-case hexadecimal digits, and no preset may be listed twice for one
// source. A file is only ever taken to be the tool's while its size and
// hash are those recorded.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/file_io.h"
#include "core/result.h"

inline constexpr const char* kDeviceRecordFileName = "qev-installed-presets.json";
inline constexpr const char* kDeviceRecordFormat = "qev-installed-presets 1";
// A record of 100,000 presets of 8 files each is about 60 MB.
inline constexpr std::uintmax_t kMaxDeviceRecordSize = 256u * 1024 * 1024;

struct RecordedFile {
  std::string name;
  std::uint64_t size = 0;
  std::string sha256;  // 64 lower-case hexadecimal digits
  // The device folder, when it is not the preset's (a leftover of an
  // earlier version that had another one).
  std::string folder;
  // The modification time right after the tool wrote it (file clock
  // ticks), when known.
  std::optional<std::int64_t> modified;

  bool operator==(const RecordedFile& other) const {
    return name == other.name && size == other.size && sha256 == other.sha256 && folder == other.folder &&
           modified == other.modified;
  }
  bool operator!=(const RecordedFile& other) const { return !(*this == other); }
};

// `bytes` named `name`, with their size and hash.
RecordedFile recorded_file(std::string name, std::string_view bytes);

// The modification time of the file at `path` in file clock ticks, when
// the file system tells it.
std::optional<std::int64_t> modification_ticks(const std::filesystem::path& path);

struct InstalledPreset {
  std::string preset_name;
  std::string source;
  RecordedFile bundle;
  std::optional<std::uint64_t> version_timestamp;   // the bundle's own
  std::optional<std::uint64_t> manifest_timestamp;  // the manifest entry's (download)
  std::string device_folder;
  std::vector<RecordedFile> files;
  std::vector<RecordedFile> leftovers;

  // The device folder of `file`, its own or the preset's.
  const std::string& folder_of(const RecordedFile& file) const;
  // A file's path relative to the output folder:
  // "speaker-presets/<device folder>/<name>".
  std::filesystem::path relative_path(const RecordedFile& file) const;

  bool operator==(const InstalledPreset& other) const;
};

struct DeviceRecord {
  // In order of source, then bundle name.
  std::vector<InstalledPreset> presets;

  bool operator==(const DeviceRecord& other) const { return presets == other.presets; }

  // The preset recorded for the bundle `bundle_name` from `source`, or null.
  const InstalledPreset* find(std::string_view source, std::string_view bundle_name) const;
  // Adds `preset`, or replaces the one of its source and bundle.
  void put(InstalledPreset preset);
  // Removes the preset of `source` and `bundle_name`, if any.
  void erase(std::string_view source, std::string_view bundle_name);
};

// Why a record cannot be used. `detail` is the parser's message, the
// system's reason or the name concerned.
struct RecordRejection {
  enum class Kind { not_regular, unreadable, not_a_record, unknown_format, bad_name, bad_hash, listed_twice };
  Kind kind;
  std::string detail;
};

Result<DeviceRecord, RecordRejection> parse_device_record(const std::string& text);

// The record's text; the same record always gives the same bytes. Empty
// when a string in it is not UTF-8.
std::string device_record_text(const DeviceRecord& record);

// What parse_device_record and device_record_text answer, made the long way:
// through the schema's FlatBuffers JSON parser and generator. The two above
// read and write the text directly, and give these answers, byte for byte
// and refusal for refusal (parse_device_record leaves any text that is not
// plain JSON of the record's shape to the schema's parser).
Result<DeviceRecord, RecordRejection> parse_device_record_with_schema(const std::string& text);
std::string device_record_text_as_generated(const DeviceRecord& record);

// The record of `output_folder`: empty when there is none. A link, a
// folder, a pipe or a device at its name is refused without being read.
// With `text`, a record that reads leaves its bytes there (untouched when
// there is none).
Result<DeviceRecord, RecordRejection> read_device_record(const std::filesystem::path& output_folder,
                                                         std::string* text = nullptr);

// One line for the person running the tool:
//   "The record of installed presets "o/qev-installed-presets.json" cannot be used (it lists ... twice);
//    it is written anew, and every preset counts as not installed by this tool."
std::string unusable_record_text(const std::filesystem::path& output_folder, const RecordRejection& rejection);

// Whether the device file `file` of `preset` is, in `output_folder`, the
// very file the tool wrote: a regular file (not a link) of the recorded
// size and hash, in a device folder that is no link. A file of the recorded
// size and modification time is not read: one lstat tells.
enum class FileState { unchanged, changed, missing };
FileState device_file_state(const std::filesystem::path& output_folder, const InstalledPreset& preset,
                            const RecordedFile& file);

// Whether every current file of `preset` is unchanged (the device folder
// is looked at once, not once per file).
bool device_files_unchanged(const std::filesystem::path& output_folder, const InstalledPreset& preset);

// Rewrites the record of `output_folder` under its lock (two runs into one
// folder must not lose each other's presets): `change` is applied to the
// record as it is on disk now (another run may have written it since this
// run read it), then it is written by a temporary file and a rename. The
// system's reason when it could not be written.
struct RecordChange {
  // Presets converted by this run. One whose files are no longer those
  // this run wrote (another run replaced them since, as far as it can be
  // told: see `seen`) is left as the record has it.
  std::vector<InstalledPreset> installed;
  // Presets whose files this run removed or gave up (the bank withdrew
  // them): taken out, when the record still has them as this run saw them.
  std::vector<InstalledPreset> withdrawn;
  // Presets whose leftovers this run dealt with: their leftovers are
  // cleared, when the record still has them as this run saw them.
  std::vector<InstalledPreset> leftovers_done;
  // The record as this run read it when it started. While the record on
  // disk is still that one, no other run recorded anything since, and the
  // files this run wrote are taken as written (reading them all back again
  // cost a full run a third of its time); once another run recorded,
  // every installed preset's files are checked against the disk.
  std::optional<DeviceRecord> seen;
  // The bytes of the record `seen` was read from, when there was one: while
  // the file still holds them, it is not parsed again.
  std::optional<std::string> seen_text = std::nullopt;
};
// `wait` says how long to wait for the lock, and what to tell meanwhile.
Result<void, std::error_code> update_device_record(const std::filesystem::path& output_folder,
                                                   const RecordChange& change, const LockWait& wait = {});
