// The JSON copy of the preset bank manifest: printed straight out for the
// shape create writes, or made from the previous copy by moving text, both
// byte for byte what the FlatBuffers text generator prints.

#include "presets/manifest_json.h"

#include <algorithm>
#include <charconv>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <flatbuffers/idl.h>
#include <flatbuffers/util.h>

using tolvek::qev::SpeakerPresetManifest;
using tolvek::qev::SpeakerPresetVersion;

namespace {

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
  const bool plain =
      std::all_of(name.begin(), name.end(), [](char c) { return c >= ' ' && c <= '~' && c != '"' && c != '\\'; });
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

}  // namespace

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
