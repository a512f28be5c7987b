/*
 * Keeps the list of installed presets as JSON text and tells whether the device files it names are
 * still as the tool wrote them. Text passes through the schema parser and the verifier, then
 * through checks of names and hashes, into plain structs; writing packs the structs into a buffer
 * and generates the text from that. Lookup and insertion use binary search, so the presets must
 * stay sorted by source and bundle name. An update joins both directions under a lock: it reads
 * the record again, applies withdrawals, cleared leftovers and installations in that order, and
 * parses its own text before replacing the file.
 */
#include "convert/device_record.h"

#include <algorithm>
#include <memory>
#include <set>
#include <tuple>

#include <flatbuffers/idl.h>

#include "convert/bundle_extraction.h"
#include "core/bank_names.h"
#include "core/bank_signing.h"
#include "core/environment.h"
#include "core/file_io.h"
#include "core/schema_parsers.h"
#include "qev-device-record_generated.h"
#include "schemas/embedded.h"

namespace fs = std::filesystem;

namespace {

std::unique_ptr<flatbuffers::Parser> record_parser() {
  return json_text_parser(qev_device_record_bfbs, qev_device_record_bfbs_size);
}

// Applied to every name that later becomes a path component: files, bundles and device folders.
// The limit counts bytes, not characters.
bool is_usable_name(const std::string& name) { return is_plain_file_name(name) && name.size() <= kMaxFileNameBytes; }

// The name and hash must be present, since they are read without a null check. An absent folder
// becomes an empty one, which stands for the preset's own device folder.
Result<RecordedFile, RecordRejection> read_file_entry(const tolvek::qev::RecordedFile& entry) {
  RecordedFile file{entry.name()->str(), entry.size(), entry.sha256()->str(),
                    entry.folder() != nullptr ? entry.folder()->str() : std::string(), entry.modified()};
  if (!is_usable_name(file.name)) {
    return failure(RecordRejection{RecordRejection::Kind::bad_name, file.name});
  }
  if (!file.folder.empty() && !is_usable_name(file.folder)) {
    return failure(RecordRejection{RecordRejection::Kind::bad_name, file.folder});
  }
  if (!is_sha256_hex(file.sha256)) {
    return failure(RecordRejection{RecordRejection::Kind::bad_hash, file.name});
  }
  return file;
}

Result<std::vector<RecordedFile>, RecordRejection> read_file_entries(
    const flatbuffers::Vector<flatbuffers::Offset<tolvek::qev::RecordedFile>>* entries) {
  std::vector<RecordedFile> files;
  // An absent list is read as an empty one, not as a fault of the record.
  if (entries == nullptr) {
    return files;
  }
  for (const auto* entry : *entries) {
    auto file = read_file_entry(*entry);
    if (!file) {
      // One bad entry refuses the whole list, and through the callers the whole record.
      return failure(file.error());
    }
    files.push_back(std::move(*file));
  }
  return files;
}

Result<InstalledPreset, RecordRejection> read_preset(const tolvek::qev::InstalledPreset& entry) {
  InstalledPreset preset;
  preset.preset_name = entry.preset_name()->str();
  preset.source = entry.source()->str();
  auto bundle = read_file_entry(*entry.bundle());
  if (!bundle) {
    return failure(bundle.error());
  }
  preset.bundle = std::move(*bundle);
  preset.version_timestamp = entry.version_timestamp();
  preset.manifest_timestamp = entry.manifest_timestamp();
  preset.device_folder = entry.device_folder()->str();
  if (!is_usable_name(preset.device_folder)) {
    return failure(RecordRejection{RecordRejection::Kind::bad_name, preset.device_folder});
  }
  auto files = read_file_entries(entry.files());
  if (!files) {
    return failure(files.error());
  }
  preset.files = std::move(*files);
  auto leftovers = read_file_entries(entry.leftovers());
  if (!leftovers) {
    return failure(leftovers.error());
  }
  preset.leftovers = std::move(*leftovers);
  return preset;
}

// The tuple holds references into the preset, so use it within one comparison and never after the
// preset has been moved from.
auto key_of(const InstalledPreset& preset) { return std::tie(preset.source, preset.bundle.name); }

std::unique_ptr<tolvek::qev::RecordedFileT> file_object(const RecordedFile& file) {
  auto made = std::make_unique<tolvek::qev::RecordedFileT>();
  made->name = file.name;
  made->size = file.size;
  made->sha256 = file.sha256;
  made->folder = file.folder;
  made->modified = file.modified;
  return made;
}

// The record's entry for `preset`, when it is still `preset` as a run saw
// it; null otherwise.
const InstalledPreset* unchanged_entry(const DeviceRecord& record, const InstalledPreset& preset) {
  // The key finds the entry, then the full comparison makes sure no other run has changed it. The
  // pointer leads into record.presets, so a later put or erase may leave it dangling.
  const InstalledPreset* found = record.find(preset.source, preset.bundle.name);
  return found != nullptr && *found == preset ? found : nullptr;
}

}  // namespace

// The folder and modification time stay unset here. Until a caller fills in the time, a check of
// the file has to go by its hash.
RecordedFile recorded_file(std::string name, std::string_view bytes) {
  return RecordedFile{std::move(name), bytes.size(), sha256_hex(bytes), {}, std::nullopt};
}

// The clock's epoch is up to the library, so ticks are good only for an equality test. Where they
// differ for an untouched file, the hash decides.
std::optional<std::int64_t> modification_ticks(const fs::path& path) {
  std::error_code error;
  const fs::file_time_type time = fs::last_write_time(path, error);
  if (error) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(time.time_since_epoch().count());
}

// The reference belongs to the preset or to the file, so both must outlive its use.
const std::string& InstalledPreset::folder_of(const RecordedFile& file) const {
  return file.folder.empty() ? device_folder : file.folder;
}

fs::path InstalledPreset::relative_path(const RecordedFile& file) const {
  return fs::path(kPresetsFolder) / path_of(folder_of(file)) / path_of(file.name);
}

// File times count too: a preset written again with the same bytes but a new time is a different
// one, and a withdrawal based on the earlier state leaves it alone.
bool InstalledPreset::operator==(const InstalledPreset& other) const {
  return preset_name == other.preset_name && source == other.source && bundle == other.bundle &&
         version_timestamp == other.version_timestamp && manifest_timestamp == other.manifest_timestamp &&
         device_folder == other.device_folder && files == other.files && leftovers == other.leftovers;
}

const InstalledPreset* DeviceRecord::find(std::string_view source, std::string_view bundle_name) const {
  const auto found = std::lower_bound(presets.begin(), presets.end(), std::make_pair(source, bundle_name),
                                      [](const InstalledPreset& preset, const auto& key) {
                                        return std::make_pair(std::string_view(preset.source),
                                                              std::string_view(preset.bundle.name)) < key;
                                      });
  // The search gives the first entry not below the key, which may be a neighbour: with bundles A
  // and C recorded for one source, looking for B lands on C and must return null.
  return found != presets.end() && found->source == source && found->bundle.name == bundle_name ? &*found : nullptr;
}

void DeviceRecord::put(InstalledPreset preset) {
  const auto place = std::lower_bound(presets.begin(), presets.end(), preset,
                                      [](const InstalledPreset& a, const InstalledPreset& b) {
                                        return key_of(a) < key_of(b);
                                      });
  if (place != presets.end() && key_of(*place) == key_of(preset)) {
    *place = std::move(preset);
  } else {
    // Inserting at the place found keeps the order that find depends on.
    presets.insert(place, std::move(preset));
  }
}

void DeviceRecord::erase(std::string_view source, std::string_view bundle_name) {
  // The remaining presets keep their order. The arguments must not be views into this record's own
  // presets, as their strings move while the search is still comparing.
  presets.erase(std::remove_if(presets.begin(), presets.end(),
                               [&](const InstalledPreset& preset) {
                                 return preset.source == source && preset.bundle.name == bundle_name;
                               }),
                presets.end());
}

Result<DeviceRecord, RecordRejection> parse_device_record(const std::string& text) {
  auto parser = record_parser();
  if (!parser) {
    return failure(RecordRejection{RecordRejection::Kind::not_a_record, "the record schema does not load"});
  }
  // ParseJson takes a C string and would stop at the NUL, so anything behind it would be ignored
  // without a word.
  if (text.find('\0') != std::string::npos) {
    return failure(RecordRejection{RecordRejection::Kind::not_a_record, "it holds a NUL byte"});
  }
  if (!parser->ParseJson(text.c_str(), nullptr)) {
    return failure(RecordRejection{RecordRejection::Kind::not_a_record, parser->error_});
  }
  // The buffer is verified before any field is read through the generated accessors, which follow
  // its offsets unchecked.
  flatbuffers::Verifier verifier(parser->builder_.GetBufferPointer(), parser->builder_.GetSize());
  if (!tolvek::qev::VerifyDeviceRecordBuffer(verifier)) {
    return failure(RecordRejection{RecordRejection::Kind::not_a_record, "it does not verify"});
  }
  const auto* root = tolvek::qev::GetDeviceRecord(parser->builder_.GetBufferPointer());
  // The format must match exactly, so a record of another format is refused as a whole and not
  // read in part.
  if (root->format()->str() != kDeviceRecordFormat) {
    return failure(RecordRejection{RecordRejection::Kind::unknown_format, root->format()->str()});
  }
  DeviceRecord record;
  for (const auto* entry : *root->presets()) {
    auto preset = read_preset(*entry);
    if (!preset) {
      return failure(preset.error());
    }
    record.presets.push_back(std::move(*preset));
  }
  // The text may list presets in any order. Sorting makes binary search possible and brings equal
  // keys together: bundles B, A, B of one source become A, B, B, and the neighbours reveal the
  // duplicate. The same bundle name from two sources is no duplicate.
  std::sort(record.presets.begin(), record.presets.end(),
            [](const InstalledPreset& a, const InstalledPreset& b) { return key_of(a) < key_of(b); });
  const auto twice = std::adjacent_find(record.presets.begin(), record.presets.end(),
                                        [](const InstalledPreset& a, const InstalledPreset& b) {
                                          return key_of(a) == key_of(b);
                                        });
  if (twice != record.presets.end()) {
    return failure(RecordRejection{RecordRejection::Kind::listed_twice, twice->bundle.name});
  }
  return record;
}

std::string device_record_text(const DeviceRecord& record) {
  tolvek::qev::DeviceRecordT object;
  object.format = kDeviceRecordFormat;
  for (const InstalledPreset& preset : record.presets) {
    auto entry = std::make_unique<tolvek::qev::InstalledPresetT>();
    entry->preset_name = preset.preset_name;
    entry->source = preset.source;
    entry->bundle = file_object(preset.bundle);
    entry->version_timestamp = preset.version_timestamp;
    entry->manifest_timestamp = preset.manifest_timestamp;
    entry->device_folder = preset.device_folder;
    for (const RecordedFile& file : preset.files) {
      entry->files.push_back(file_object(file));
    }
    for (const RecordedFile& file : preset.leftovers) {
      entry->leftovers.push_back(file_object(file));
    }
    object.presets.push_back(std::move(entry));
  }
  // The object is packed into the parser's own builder, and the same parser supplies the schema by
  // which the buffer is turned into text.
  auto parser = record_parser();
  flatbuffers::FlatBufferBuilder& builder = parser->builder_;
  builder.Finish(tolvek::qev::DeviceRecord::Pack(builder, &object));
  std::string text;
  // The generator fails only for a type it does not know; this buffer is
  // of the schema's own root type.
  if (flatbuffers::GenText(*parser, builder.GetBufferPointer(), &text) != nullptr) {
    text.clear();
  }
  return text;
}

Result<DeviceRecord, RecordRejection> read_device_record(const fs::path& output_folder) {
  const fs::path file = output_folder / kDeviceRecordFileName;
  std::error_code error;
  const fs::file_status status = fs::symlink_status(file, error);
  // Tested before the error, because a missing file may set the error code as well, and a folder
  // without a record is an ordinary first run.
  if (status.type() == fs::file_type::not_found) {
    return DeviceRecord{};
  }
  if (error) {
    return failure(RecordRejection{RecordRejection::Kind::unreadable, error.message()});
  }
  // symlink_status does not follow links, so a link fails here even when it leads to a regular
  // file, and a pipe is never opened.
  if (!fs::is_regular_file(status)) {
    return failure(RecordRejection{RecordRejection::Kind::not_regular, {}});
  }
  auto bytes = read_regular_file(file, kMaxDeviceRecordSize);
  if (!bytes) {
    const ReadFailure& failed = bytes.error();
    // The kind is looked at again while reading, since the name may have come to stand for
    // something else after the first test.
    if (failed.kind == ReadFailure::Kind::not_regular) {
      return failure(RecordRejection{RecordRejection::Kind::not_regular, {}});
    }
    return failure(RecordRejection{RecordRejection::Kind::unreadable,
                                   failed.kind == ReadFailure::Kind::too_large
                                       ? std::to_string(failed.size) + " bytes, more than a record may have"
                                       : failed.error.message()});
  }
  return parse_device_record(std::string(bytes->begin(), bytes->end()));
}

std::string unusable_record_text(const fs::path& output_folder, const RecordRejection& rejection) {
  // What the detail holds depends on the kind; for a bad hash it is the name of the file, not the
  // hash.
  std::string reason;
  switch (rejection.kind) {
    case RecordRejection::Kind::not_regular:
      reason = "it is not a regular file";
      break;
    case RecordRejection::Kind::unreadable:
      reason = "it cannot be read: " + rejection.detail;
      break;
    case RecordRejection::Kind::not_a_record:
      reason = "it is no record of installed presets: " + rejection.detail;
      break;
    case RecordRejection::Kind::unknown_format:
      reason = "its format " + quoted(rejection.detail) + " is not " + quoted(kDeviceRecordFormat);
      break;
    case RecordRejection::Kind::bad_name:
      reason = "it names " + quoted(rejection.detail) + ", which is no plain file name";
      break;
    case RecordRejection::Kind::bad_hash:
      reason = "the hash of " + quoted(rejection.detail) + " is no SHA-256";
      break;
    case RecordRejection::Kind::listed_twice:
      reason = "it lists the bundle " + quoted(rejection.detail) + " twice";
      break;
  }
  return "The record of installed presets " + quoted(path_text(output_folder / kDeviceRecordFileName)) +
         " cannot be used (" + escaped(reason) +
         "); it is written anew, and no preset counts as installed by this tool until then.";
}

// The checks run from cheap to costly: folder, kind, size, time, and the hash only when the time
// does not settle it.
FileState device_file_state(const fs::path& output_folder, const InstalledPreset& preset, const RecordedFile& file) {
  const fs::path folder = output_folder / kPresetsFolder / path_of(preset.folder_of(file));
  std::error_code error;
  // Links are refused for the last path component only, so a linked device folder would go
  // unnoticed in the file's own check below and needs this one.
  if (fs::is_symlink(fs::symlink_status(folder, error))) {
    return FileState::changed;  // not the folder the tool made
  }
  const fs::path path = folder / path_of(file.name);
  const fs::file_status status = fs::symlink_status(path, error);
  if (status.type() == fs::file_type::not_found) {
    return FileState::missing;
  }
  // The error is tested last, after file_size has set it, so a size that cannot be told counts as
  // a change.
  if (!fs::is_regular_file(status) || fs::file_size(path, error) != file.size || error) {
    return FileState::changed;
  }
  // The recorded time must exist: without that test, an unknown recorded time and an unreadable
  // current one would compare equal, and the file would pass without its hash being checked.
  if (file.modified && modification_ticks(path) == file.modified) {
    return FileState::unchanged;
  }
  // The recorded size is the limit, so a file that has grown since the size check is not read in
  // full.
  const auto bytes = read_regular_file(path, file.size);
  if (!bytes) {
    return FileState::changed;
  }
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  return sha256_hex(text) == file.sha256 ? FileState::unchanged : FileState::changed;
}

// A missing file counts as not unchanged, leftovers are not looked at, and a preset without files
// passes.
bool device_files_unchanged(const fs::path& output_folder, const InstalledPreset& preset) {
  return std::all_of(preset.files.begin(), preset.files.end(), [&](const RecordedFile& file) {
    return device_file_state(output_folder, preset, file) == FileState::unchanged;
  });
}

Result<void, std::error_code> update_device_record(const fs::path& output_folder, const RecordChange& change,
                                                   const LockWait& wait) {
  const fs::path file = output_folder / kDeviceRecordFileName;
  // The lock has a file of its own because the record is replaced by a rename, and a lock on the
  // record would stay with the replaced file. It is a local of this function, so it spans reading,
  // changing and writing.
  FileLock lock(output_folder / (std::string(kDeviceRecordFileName) + ".lock"), wait);
  if (auto held = lock.result(); !held) {
    // A lock that was not obtained may carry no system error; the caller then gets "try again"
    // instead of a code that means success.
    return failure(held.error().error ? held.error().error
                                      : std::make_error_code(std::errc::resource_unavailable_try_again));
  }
  // What is on disk now: another run may have written it since this one
  // read it. One that does not read is written anew.
  auto read = read_device_record(output_folder);
  DeviceRecord record = read ? std::move(*read) : DeviceRecord{};
  // Without a record to compare with, assume that another run wrote, which costs extra file checks
  // but loses nothing.
  const bool others_recorded = !change.seen || !(record == *change.seen);
  const DeviceRecord on_disk = record;
  // Withdrawals come before installations, so a preset that is in both lists ends up recorded.
  for (const InstalledPreset& withdrawn : change.withdrawn) {
    if (unchanged_entry(record, withdrawn) != nullptr) {
      record.erase(withdrawn.source, withdrawn.bundle.name);
    }
  }
  for (const InstalledPreset& done : change.leftovers_done) {
    if (const InstalledPreset* entry = unchanged_entry(record, done)) {
      // Changed as a copy, since the entry found is a read-only pointer into the record that put
      // is about to modify.
      InstalledPreset cleared = *entry;
      cleared.leftovers.clear();
      record.put(std::move(cleared));
    }
  }
  for (const InstalledPreset& installed : change.installed) {
    if (others_recorded && !device_files_unchanged(output_folder, installed)) {
      continue;  // another run wrote its files since: its own record tells
    }
    InstalledPreset entry = installed;
    // The earlier version's files that this one did not write stay the
    // tool's while they are unchanged, so that a later run may remove them.
    std::set<fs::path> written;
    // Paths are compared, not names, so the same file name in another device folder is a different
    // file.
    for (const RecordedFile& current : entry.files) {
      written.insert(entry.relative_path(current));
    }
    if (const InstalledPreset* earlier = record.find(installed.source, installed.bundle.name)) {
      // Copied because the entries are moved from below. The pointer to the earlier entry stays
      // valid, as the record is not modified before the final put.
      std::vector<RecordedFile> old = earlier->files;
      old.insert(old.end(), earlier->leftovers.begin(), earlier->leftovers.end());
      for (RecordedFile former : old) {
        // The insertion fails for a path this version wrote or one already taken, and the disk is
        // then not asked. If the earlier version had L and R and this one writes L and Right, only
        // R becomes a leftover, provided it is unchanged; otherwise it is dropped from the record
        // and no longer counts as the tool's.
        if (written.insert(earlier->relative_path(former)).second &&
            device_file_state(output_folder, *earlier, former) == FileState::unchanged) {
          // An empty folder would now mean the new preset's folder. If the device folder went from
          // A to B, the leftover gets A spelled out; if it stayed A, the field is left empty.
          former.folder = earlier->folder_of(former) == entry.device_folder ? std::string() : earlier->folder_of(former);
          entry.leftovers.push_back(std::move(former));
        }
      }
    }
    record.put(std::move(entry));
  }
  // The read must have succeeded: an unusable record starts as empty, and with nothing to add it
  // would look unchanged and stay on disk.
  if (read && record == on_disk) {
    return {};  // nothing to change: an unchanged bank costs no write
  }
  std::string text = device_record_text(record);
  if (!parse_device_record(text)) {
    // A preset the reader would refuse (a bundle named "nul.qevspk", a
    // folder path that is not UTF-8) is left out, so that one odd name never
    // makes the whole record unusable; such a preset is simply never up to
    // date.
    DeviceRecord readable;
    for (InstalledPreset& preset : record.presets) {
      // Each preset is tried in a record of its own, which shows exactly which ones are refused.
      // Those kept are added in their old order, so the result is still sorted.
      DeviceRecord alone;
      alone.presets.push_back(preset);
      if (parse_device_record(device_record_text(alone))) {
        readable.presets.push_back(std::move(preset));
      }
    }
    text = device_record_text(readable);
  }
  return write_file_atomically(file, text, FileMode::binary);
}
