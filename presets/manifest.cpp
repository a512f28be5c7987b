// The preset bank manifest: one entry per preset with its version time
// stamp, kept as a binary FlatBuffer and a strict-JSON copy beside it.

#include <algorithm>
#include <charconv>
#include <chrono>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <flatbuffers/idl.h>
#include <flatbuffers/util.h>
#include <spdlog/spdlog.h>

#include "core/builder_pool.h"
#include "core/environment.h"
#include "core/file_io.h"
#include "core/flatbuffers_wrapper.h"
#include "core/logging.h"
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
        "FlatBuffersWrapper::update_manifest - ERROR: could not keep a copy of the unreadable manifest {} as {} "
        "({}); the manifest is left as it is",
        narrow(manifest_path), narrow(copy), error.message());
    return false;
  }
  named_logger("FBW")->error("FlatBuffersWrapper::update_manifest - ERROR: kept the unreadable manifest as {}",
                             narrow(copy));
  return true;
}

// Reads the manifest at `path` into `bytes` and verifies it. Returns its
// root, or nullptr after logging why.
const SpeakerPresetManifest* read_verified_manifest(const std::string& path, std::vector<std::uint8_t>& bytes) {
  if (!FlatBuffersWrapper::load_binary_file(path, bytes)) {
    named_logger("FBW")->error("Error loading manifest file: {}", path);
    return nullptr;
  }
  flatbuffers::Verifier verifier(bytes.data(), bytes.size());
  if (!verifier.VerifyBuffer<SpeakerPresetManifest>(nullptr)) {
    named_logger("FBW")->error("Error verifying manifest file: {}", path);
    return nullptr;
  }
  return flatbuffers::GetRoot<SpeakerPresetManifest>(bytes.data());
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

// Appends `value` in decimal.
void append_number(std::string& text, std::uint64_t value) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  text.append(digits, static_cast<std::size_t>(end - digits));
}

// Appends `name` as a JSON string the way the library's EscapeString does,
// copying names of plain printable ASCII without quotes or backslashes (the
// usual kind) in one piece. Returns false for text that is not UTF-8.
bool append_json_string(std::string& text, std::string_view name) {
  const bool plain = std::all_of(name.begin(), name.end(), [](char c) {
    return c >= ' ' && c <= '~' && c != '"' && c != '\\';
  });
  if (!plain) {
    return flatbuffers::EscapeString(name.data(), name.size(), &text, false, false);
  }
  text += '"';
  text.append(name.data(), name.size());
  text += '"';
  return true;
}

constexpr std::string_view kJsonHead = "{\n  \"speaker_presets\": [\n";
constexpr std::string_view kJsonEntrySeparator = ",\n";

// Appends one entry of the JSON copy, from its opening to its closing brace,
// and records where it lies. Returns false for a name that is not UTF-8.
bool append_json_entry(std::string& text, std::vector<std::size_t>& bounds, std::string_view name,
                       std::uint64_t version_timestamp) {
  bounds.push_back(text.size());
  text += "    {\n      \"preset_name\": ";
  if (!append_json_string(text, name)) {
    return false;
  }
  text += ",\n      \"version_timestamp\": ";
  append_number(text, version_timestamp);
  text += "\n    }";
  bounds.push_back(text.size());
  return true;
}

void append_json_tail(std::string& text, std::uint64_t version_timestamp) {
  text += "\n  ],\n  \"version_timestamp\": ";
  append_number(text, version_timestamp);
  text += "\n}\n";
}

// The JSON copy of `manifest` as the FlatBuffers text generator prints it
// with strict JSON and its default layout, written straight out: the
// generic printer walks the schema for every field and was the largest cost
// of a create run, whose manifest grows with every bundle. Only for the shape
// create always writes: at least one entry, every entry with a name that is
// not empty and a time stamp that is not 0, and a manifest time stamp that is
// not 0. For any other shape, or a name that is not UTF-8, returns false and
// the caller prints with the generic printer. Names are escaped by the
// library's own EscapeString, as the generic printer does (plain names
// copied as they are, which is what it makes of them). `bounds` receives
// where each entry lies in the text.
//   { [ ("A", 5) ], 7 } => {\n  "speaker_presets": [\n    {\n      "preset_name": "A",\n
//                          "version_timestamp": 5\n    }\n  ],\n  "version_timestamp": 7\n}\n
bool print_manifest_json(const SpeakerPresetManifest& manifest, std::string& text, std::vector<std::size_t>& bounds) {
  const auto* entries = manifest.speaker_presets();
  if (entries == nullptr || entries->size() == 0 || manifest.version_timestamp() == 0) {
    return false;
  }
  text.clear();
  bounds.clear();
  text.reserve(entries->size() * 96 + 96);
  text += kJsonHead;
  for (flatbuffers::uoffset_t i = 0; i < entries->size(); ++i) {
    const SpeakerPresetVersion* entry = entries->Get(i);
    const flatbuffers::String* name = entry->preset_name();
    if (name == nullptr || name->size() == 0 || entry->version_timestamp() == 0) {
      return false;
    }
    if (i > 0) {
      text += kJsonEntrySeparator;
    }
    if (!append_json_entry(text, bounds, name->string_view(), entry->version_timestamp())) {
      return false;
    }
  }
  append_json_tail(text, manifest.version_timestamp());
  return true;
}

std::string_view name_of(const SpeakerPresetVersion& entry) {
  return entry.preset_name() != nullptr ? entry.preset_name()->string_view() : std::string_view();
}

// The JSON copy of the manifest that update_manifest makes from `previous`
// (every entry called `name` dropped, then (`name`, `version_timestamp`)
// appended, manifest time stamp `manifest_timestamp`), made from the JSON
// copy of `previous` in `json` by moving text instead of printing every
// entry again. The caller has checked that `json` renders `previous`. Returns
// false, with `json` unchanged, when the new copy would not have the shape
// print_manifest_json writes.
bool splice_manifest_json(ManifestJsonCopy& json, const SpeakerPresetManifest& previous, std::string_view name,
                          std::uint64_t version_timestamp, std::uint64_t manifest_timestamp) {
  const auto* entries = previous.speaker_presets();
  if (entries == nullptr || json.bounds.size() != 2 * static_cast<std::size_t>(entries->size()) || name.empty() ||
      version_timestamp == 0 || manifest_timestamp == 0) {
    return false;
  }
  std::string& text = json.next_text;
  std::vector<std::size_t>& bounds = json.next_bounds;
  text.clear();
  bounds.clear();
  text.reserve(json.text.size() + name.size() + 96);
  text += kJsonHead;
  // Each run of kept entries is copied in one piece, separators included.
  const std::size_t count = entries->size();
  for (std::size_t first = 0; first < count;) {
    if (name_of(*entries->Get(static_cast<flatbuffers::uoffset_t>(first))) == name) {
      ++first;
      continue;
    }
    std::size_t last = first;
    while (last + 1 < count && name_of(*entries->Get(static_cast<flatbuffers::uoffset_t>(last + 1))) != name) {
      ++last;
    }
    if (!bounds.empty()) {
      text += kJsonEntrySeparator;
    }
    const std::size_t begin = json.bounds[2 * first];
    const std::size_t shifted = text.size();
    text.append(json.text, begin, json.bounds[2 * last + 1] - begin);
    for (std::size_t i = 2 * first; i <= 2 * last + 1; ++i) {
      bounds.push_back(json.bounds[i] - begin + shifted);
    }
    first = last + 1;
  }
  if (!bounds.empty()) {
    text += kJsonEntrySeparator;
  }
  if (!append_json_entry(text, bounds, name, version_timestamp)) {
    return false;
  }
  append_json_tail(text, manifest_timestamp);
  std::swap(json.text, json.next_text);
  std::swap(json.bounds, json.next_bounds);
  return true;
}

// Prints the JSON copy of the finished manifest buffer `bytes` into `json`.
// Returns false when the generic printer refuses the buffer (a name that is
// not UTF-8).
bool print_manifest_json_copy(const reflection::Schema* presets_schema, const std::uint8_t* bytes,
                              ManifestJsonCopy& json) {
  if (print_manifest_json(*flatbuffers::GetRoot<SpeakerPresetManifest>(bytes), json.text, json.bounds)) {
    return true;
  }
  json.bounds.clear();
  flatbuffers::Parser parser;
  parser.opts.strict_json = true;
  parser.Deserialize(presets_schema);
  parser.SetRootType("tolvek.qev.SpeakerPresetManifest");
  json.text.clear();
  return flatbuffers::GenText(parser, bytes, &json.text) == nullptr;
}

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
    named_logger("FBW")->error("FlatBuffersWrapper::save_manifest - ERROR: could not remove the outdated JSON copy {} ({})",
                               narrow(json_path), error.message());
    return false;
  }
  return true;
}

// Writes the finished manifest `builder` and then its JSON copy into the
// preset bank folder. The copy is the text in `json` when `json_ready`, else
// it is printed here. Afterwards `json` knows which manifest its text
// renders, so that the next update can build on it.
ManifestFiles write_manifest_files(const reflection::Schema* presets_schema,
                                   const flatbuffers::FlatBufferBuilder& builder, ManifestJsonCopy& json,
                                   bool json_ready) {
  const std::string folder = get_env_or_default("PRESET_FOLDER_PATH", kDefaultPresetFolder) + "/";
  const fs::path manifest_path = fs::path(folder) / kManifestFileName;
  const fs::path json_path = fs::path(folder + kManifestFileName + kManifestJsonSuffix);
  const auto log = named_logger("FBW");

  // Both files are written beside their targets and renamed over them, so
  // a failed write leaves the former manifest whole. When the manifest
  // fails, its former JSON copy still renders it and stays.
  ManifestFiles result;
  const std::string_view bytes(reinterpret_cast<const char*>(builder.GetBufferPointer()), builder.GetSize());
  result.manifest = write_file_atomically(manifest_path, bytes, FileMode::binary);
  if (!result.manifest) {
    log->error("FlatBuffersWrapper::save_manifest - ERROR: failed to write {}", narrow(manifest_path));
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
    log->error("FlatBuffersWrapper::save_manifest - ERROR: {} holds a preset name that is not valid UTF-8 and has "
               "no JSON copy; removing {}",
               narrow(manifest_path), narrow(json_path));
    result.json_copy = remove_outdated_json_copy(json_path);
    return result;
  }
  if (!write_file_atomically(json_path, json.text, FileMode::text)) {
    log->error("FlatBuffersWrapper::save_manifest - ERROR: failed to write {}", narrow(json_path));
    json.source.clear();
    remove_outdated_json_copy(json_path);
    return result;
  }
  result.json_copy = true;
  return result;
}

}  // namespace

std::unique_ptr<tolvek::qev::SpeakerPresetManifestT> FlatBuffersWrapper::load_manifest(
    const std::string& path) const {
  std::vector<std::uint8_t> bytes;
  const SpeakerPresetManifest* manifest = read_verified_manifest(path, bytes);
  if (manifest == nullptr) {
    return nullptr;
  }
  return std::unique_ptr<tolvek::qev::SpeakerPresetManifestT>(manifest->UnPack());
}

bool FlatBuffersWrapper::update_manifest(const std::string& output_folder,
                                         const tolvek::qev::SpeakerPresetInfo* metadata,
                                         std::uint32_t creation_timestamp) const {
  const fs::path manifest_path = fs::path(output_folder) / kManifestFileName;
  // Another run may update the same manifest at the same time: without the
  // lock, the later write would drop the entry of the earlier one.
  const fs::path lock_path = fs::path(output_folder) / (std::string(kManifestFileName) + kManifestLockSuffix);
  const FileLock lock(lock_path);
  if (!lock.locked()) {
    named_logger("FBW")->error("FlatBuffersWrapper::update_manifest - ERROR: could not lock {} ({})",
                               narrow(lock_path), lock.error().message());
    return false;
  }

  // The former entries are packed straight from the verified buffer, which
  // holds them until the new manifest is finished.
  const SpeakerPresetManifest* previous = nullptr;
  // Throws for errors other than "not found".
  if (fs::exists(manifest_path)) {
    previous = read_verified_manifest(narrow(manifest_path), manifest_bytes_);
    if (previous == nullptr && !keep_unreadable_manifest(manifest_path)) {
      return false;
    }
  }

  PooledBuilder pooled(builder_pool);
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

  const bool json_ready = previous != nullptr && !manifest_json_.source.empty() &&
                          manifest_json_.source == manifest_bytes_ &&
                          splice_manifest_json(manifest_json_, *previous, preset_name, version_timestamp,
                                               manifest_timestamp);
  const ManifestFiles written = write_manifest_files(presets_schema, *pooled, manifest_json_, json_ready);
  return written.manifest && written.json_copy;
}

bool FlatBuffersWrapper::save_manifest(const tolvek::qev::SpeakerPresetManifestT& manifest) const {
  PooledBuilder pooled(builder_pool);
  (*pooled).Finish(SpeakerPresetManifest::Pack(*pooled, &manifest));
  return write_manifest_files(presets_schema, *pooled, manifest_json_, false).manifest;
}
