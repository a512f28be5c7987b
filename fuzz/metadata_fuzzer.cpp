// Metadata JSON text from people through parsing and validation against the
// built-in configuration.
//
// An input is a sequence of metadata texts separated by NUL bytes (the
// parser reads a text up to its first NUL anyway), parsed one after the
// other by the context. The context keeps its JSON parsers between calls,
// so after any sequence of texts, within one input and across inputs, its
// parse must agree with a fresh parser's, in outcome and in bytes: no text
// may change how later ones parse. Loading a fresh parser costs far more
// than the rest of a run (about 50 ms under the sanitizers), so for one
// input in kCompareOneIn (by a hash of its bytes) every text is compared;
// the kept parser still sees every text of every input in between. The last text goes on to validation and building. Accepted
// metadata must keep the rules of the check: a preset name and preset
// file names that are each one plain file name, known brand, family and
// model unless the preset is blank, known compatible devices, and file
// counts that match the steering and bridged flags. It is then built into
// a bundle (the metadata folder holds one preset file, "a.rqspkr"); a
// bundle that is written must land in the bank folder under its preset
// name, beside the manifest, its JSON copy and the manifest's lock file,
// and nowhere else.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/bank_names.h"
#include "core/environment.h"
#include "core/file_io.h"
#include "core/flatbuffers_wrapper.h"
#include "core/schema_parsers.h"
#include "fuzz/fuzz_support.h"
#include "presets/bundle_creation.h"
#include "presets/manifest.h"
#include "presets/metadata_validation.h"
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

// What a fresh parser of the preset schema gives for this text: the buffer,
// or nothing.
bool parse_fresh(const FlatBuffersWrapper& context, std::string_view text, std::vector<std::uint8_t>& buffer) {
  SchemaParsers fresh;
  std::string error;
  const auto result = fresh.parse_json(context.presets_schema, std::string(text), buffer, error);
  if (result == SchemaParsers::JsonResult::schema_failed) fuzz_support::fail("the preset schema does not load");
  return result == SchemaParsers::JsonResult::parsed;
}

// The NUL-separated texts of an input; at least one.
std::vector<std::string_view> texts_of(std::string_view input) {
  std::vector<std::string_view> texts;
  for (std::size_t start = 0;;) {
    const std::size_t end = input.find('\0', start);
    texts.push_back(input.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return texts;
    start = end + 1;
  }
}

// FNV-1a of the input; picks the inputs that get the fresh parser.
constexpr std::uint32_t kCompareOneIn = 128;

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
  const fs::path bank = fuzz_support::scratch_folder() / "bank";  // the preset bank folder
  const fs::path input = folder / "input.json";

  const bool compare = hash_of(data, size) % kCompareOneIn == 0;
  for (const std::string_view text : texts_of(fuzz_support::as_text(data, size))) {
    fuzz_support::write_bytes(input, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    std::vector<std::uint8_t> parsed;
    std::vector<std::uint8_t> parsed_fresh;
    const bool context_parsed = context.parse_json_as_schema(path_text(input), context.presets_schema, parsed);
    if (compare &&
        (context_parsed != parse_fresh(context, text, parsed_fresh) || (context_parsed && parsed != parsed_fresh))) {
      fuzz_support::fail("the context's parse differs from a fresh parser's");
    }
  }

  std::vector<std::uint8_t> buffer;
  const auto* info = load_speaker_preset_info_json(context, input, buffer);
  if (info == nullptr) return 0;
  check_accepted(*info, *context.config);

  fuzz_support::recreate_folder(bank);
  // Kept across inputs like create keeps it across bundles.
  static ManifestWriter writer(context);
  if (!build_preset_bundle(context, writer, path_text(folder), path_text(bank), info)) return 0;
  const std::set<std::string> expected{info->preset_name()->str() + kBundleExtension, kManifestFileName,
                                       std::string(kManifestFileName) + ".json",
                                       std::string(kManifestFileName) + ".lock"};
  if (names_in(bank) != expected) fuzz_support::fail("the bank holds other files than bundle and manifest");
  if (names_in(folder) != std::set<std::string>{"a.rqspkr", "input.json"}) {
    fuzz_support::fail("building changed the metadata folder");
  }
  return 0;
}
