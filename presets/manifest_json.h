#pragma once
// The JSON copy of the preset bank manifest, as the FlatBuffers text
// generator prints it with strict JSON and its default layout (internal to
// presets/manifest.cpp).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "qev-presets_generated.h"

namespace reflection {
struct Schema;
}

// The JSON copy of the manifest last written by a ManifestWriter.
struct ManifestJsonCopy {
  std::vector<std::uint8_t> source;  // manifest bytes `text` renders; empty when unknown
  std::string text;
  std::vector<std::size_t> bounds;  // [begin, end) of every entry in `text`
  std::string next_text;            // scratch of the next copy
  std::vector<std::size_t> next_bounds;
};

// The entry's preset name; empty when it has none.
std::string_view name_of(const tolvek::qev::SpeakerPresetVersion& entry);

// The JSON copy of the manifest that update_manifest makes from `previous`
// (every entry called `name` dropped, then (`name`, `version_timestamp`)
// appended, manifest time stamp `manifest_timestamp`), made from the JSON
// copy of `previous` in `json` by moving text. The caller has checked that
// `json` renders `previous`. Returns false, with `json` unchanged, when the
// new copy cannot be made this way.
bool splice_manifest_json(ManifestJsonCopy& json, const tolvek::qev::SpeakerPresetManifest& previous,
                          std::string_view name, std::uint64_t version_timestamp, std::uint64_t manifest_timestamp);

// Prints the JSON copy of the finished manifest buffer `bytes` into `json`.
// Returns false when the library's printer refuses the buffer (a name that
// is not UTF-8).
bool print_manifest_json_copy(const reflection::Schema* presets_schema, const std::uint8_t* bytes,
                              ManifestJsonCopy& json);
