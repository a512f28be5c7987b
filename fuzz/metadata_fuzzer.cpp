// Metadata JSON text from people through parsing and validation against the
// built-in configuration.
//
// The context keeps its JSON parsers between calls, so its parse must agree
// with a fresh parser of the preset schema, in outcome and in bytes, in
// whatever order the texts come. A fresh parser costs ten times the rest of
// a run, so one input in 16 (by a hash of its bytes) is compared. Accepted
// metadata must keep the rules of the check: a preset name and preset
// file names that are each one plain file name, known brand, family and
// model unless the preset is blank, known compatible devices, and file
// counts that match the steering and bridged flags. It is then built into
// a bundle (the metadata folder holds one preset file, "a.rqspkr"); a
// bundle that is written must land in the bank folder under its preset
// name, beside the manifest and its JSON copy, and nowhere else.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <flatbuffers/idl.h>

#include "core/environment.h"
#include "core/file_io.h"
#include "core/flatbuffers_wrapper.h"
#include "fuzz/fuzz_support.h"
#include "qev-config_generated.h"
#include "qev-presets_generated.h"

namespace fs = std::filesystem;

namespace {

using StringList = flatbuffers::Vector<flatbuffers::Offset<flatbuffers::String>>;

bool listed(const StringList* list, const flatbuffers::String* value) {
  if (list == nullptr || value == nullptr) return false;
  for (const auto* element : *list) {
    if (element->string_view() == value->string_view()) return true;
  }
  return false;
}

void check_accepted(const tolvek::qev::SpeakerPresetInfo& info, const tolvek::qev::Config& config) {
  if (info.preset_name() == nullptr || !is_plain_file_name(info.preset_name()->string_view())) {
    fuzz_support::fail("accepted a preset name that is no plain file name");
  }
  if (const auto* names = info.file_names()) {
    for (const auto* name : *names) {
      if (!is_plain_file_name(name->string_view())) fuzz_support::fail("accepted a preset file outside its folder");
    }
  }
  if (!info.is_blank_preset() && (!listed(config.speaker_brands(), info.speaker_brand()) ||
                                  !listed(config.speaker_families(), info.speaker_family()) ||
                                  !listed(config.speaker_models(), info.speaker_model()))) {
    fuzz_support::fail("accepted an unknown speaker");
  }
  if (const auto* devices = info.compatible_devices()) {
    for (const auto* device : *devices) {
      if (!listed(config.known_devices(), device)) fuzz_support::fail("accepted an unknown device");
    }
  }
  const std::size_t file_count = info.file_names() != nullptr ? info.file_names()->size() : 0;
  if ((info.steering() && file_count != info.num_channels()) || (info.bridged() && file_count != 1)) {
    fuzz_support::fail("accepted a file count that does not match the channels");
  }
}

// What a parser made for this text alone gives: the buffer, or nothing.
bool parse_fresh(const FlatBuffersWrapper& context, std::string_view text, std::vector<std::uint8_t>& buffer) {
  flatbuffers::Parser parser;
  if (!parser.Deserialize(context.presets_schema)) fuzz_support::fail("the preset schema does not load");
  const std::string terminated(text);  // the parser reads up to a NUL
  if (!parser.Parse(terminated.c_str())) return false;
  buffer.assign(parser.builder_.GetBufferPointer(), parser.builder_.GetBufferPointer() + parser.builder_.GetSize());
  return true;
}

// FNV-1a of the input; picks the inputs that get the fresh parser.
std::uint32_t hash_of(const std::uint8_t* data, std::size_t size) {
  std::uint32_t hash = 2166136261u;
  for (std::size_t i = 0; i < size; ++i) hash = (hash ^ data[i]) * 16777619u;
  return hash;
}

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_support::core_context();  // loggers as in a real run, then silenced
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FlatBuffersWrapper& context = fuzz_support::core_context();
  static const fs::path folder = [] {
    const fs::path made = fuzz_support::scratch_folder() / "metadata";
    fs::create_directories(made);
    fuzz_support::write_bytes(made / "a.rqspkr", reinterpret_cast<const std::uint8_t*>("U2FsdGVkX1+x"), 12);
    return made;
  }();
  const fs::path bank = fuzz_support::scratch_folder() / "bank";  // PRESET_FOLDER_PATH
  const fs::path input = folder / "input.json";

  fuzz_support::write_bytes(input, data, size);
  std::vector<std::uint8_t> parsed;
  std::vector<std::uint8_t> parsed_fresh;
  const bool context_parsed = context.parse_json_as_schema(narrow(input), context.presets_schema, parsed);
  if (hash_of(data, size) % 16 == 0 &&
      (context_parsed != parse_fresh(context, fuzz_support::as_text(data, size), parsed_fresh) ||
       (context_parsed && parsed != parsed_fresh))) {
    fuzz_support::fail("the context's parse differs from a fresh parser's");
  }

  std::vector<std::uint8_t> buffer;
  const auto* info = context.load_speaker_preset_info_json(input, buffer);
  if (info == nullptr) return 0;
  check_accepted(*info, *context.config);

  fuzz_support::recreate_folder(bank);
  if (!context.build_preset_bundle(narrow(folder), narrow(bank), info)) return 0;
  const std::set<std::string> expected{info->preset_name()->str() + kBundleExtension, kManifestFileName,
                                       std::string(kManifestFileName) + ".json"};
  if (names_in(bank) != expected) fuzz_support::fail("the bank holds other files than bundle and manifest");
  if (names_in(folder) != std::set<std::string>{"a.rqspkr", "input.json"}) {
    fuzz_support::fail("building changed the metadata folder");
  }
  return 0;
}
