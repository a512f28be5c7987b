// config.json text from people through loading.
//
// Loading either takes the file, and then the active configuration is a
// verified buffer the context owns and metadata validation can run on it;
// or it falls back to the built-in configuration, keeps the rejected text,
// byte for byte, as config.invalid.json and asks for the file to be
// written anew. Nothing else is a valid outcome for a regular file whose
// copy can be made.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <flatbuffers/flatbuffers.h>
#include <flatbuffers/util.h>

#include "core/flatbuffers_wrapper.h"
#include "fuzz/fuzz_support.h"
#include "presets/metadata_validation.h"
#include "qev-config_generated.h"
#include "qev-presets_generated.h"

namespace fs = std::filesystem;

namespace {

// A metadata root that reads every vocabulary of the configuration.
std::vector<std::uint8_t> sample_metadata() {
  flatbuffers::FlatBufferBuilder builder;
  tolvek::qev::SpeakerPresetInfoT info;
  info.preset_name = "Sample";
  info.speaker_brand = "Halden Sonic";
  info.speaker_family = "Reef";
  info.speaker_model = "Reef 12";
  info.compatible_devices = {"KEEL4 Rack"};
  builder.Finish(tolvek::qev::SpeakerPresetInfo::Pack(builder, &info));
  return std::vector<std::uint8_t>(builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_support::core_context();  // loggers as in a real run, then silenced
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FlatBuffersWrapper& context = fuzz_support::core_context();
  static const std::vector<std::uint8_t> metadata = sample_metadata();
  const fs::path folder = fuzz_support::scratch_folder();  // the configuration folder
  const fs::path config_file = folder / kConfigFileName;
  const fs::path kept_copy = folder / "config.invalid.json";

  std::error_code ignored;
  fs::remove(kept_copy, ignored);
  fuzz_support::write_bytes(config_file, data, size);
  context.config = builtin_config();
  context.config_buffer.clear();

  const bool regenerate = context.load_configuration();
  if (context.config != builtin_config()) {
    if (regenerate) fuzz_support::fail("a loaded configuration is to be regenerated");
    const auto* begin = context.config_buffer.data();
    const auto* root = reinterpret_cast<const std::uint8_t*>(context.config);
    if (root < begin || root >= begin + context.config_buffer.size()) {
      fuzz_support::fail("a loaded configuration is not the context's own buffer");
    }
    flatbuffers::Verifier verifier(begin, context.config_buffer.size());
    if (!verifier.VerifyBuffer<tolvek::qev::Config>(nullptr))
      fuzz_support::fail("a loaded configuration does not verify");
    verify_speaker_preset_info(flatbuffers::GetRoot<tolvek::qev::SpeakerPresetInfo>(metadata.data()), context.config);
    if (fs::exists(kept_copy)) fuzz_support::fail("a loaded configuration was kept as invalid");
    return 0;
  }
  if (!regenerate) fuzz_support::fail("a rejected configuration is not to be regenerated");
  std::string kept;
  if (!flatbuffers::LoadFile(kept_copy.c_str(), true, &kept) || kept != fuzz_support::as_text(data, size)) {
    fuzz_support::fail("the rejected text was not kept as config.invalid.json");
  }
  return 0;
}
