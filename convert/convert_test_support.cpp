/*
 * Builds the inputs of the conversion tests: text encrypted by the external openssl command, and
 * preset buffers packed from a TestPreset. One helper fills the metadata for both kinds of buffer,
 * so a bare info and a bundle made from the same preset describe it alike. Each buffer is finished
 * in a local builder, then copied out before that builder goes away.
 */
#include "convert/convert_test_support.h"

#include <stdexcept>

#include "core/test_support.h"
#include "qev-presets_generated.h"

namespace convert_testing {

namespace {

std::unique_ptr<tolvek::qev::SpeakerPresetInfoT> info_of(const TestPreset& preset) {
  auto info = std::make_unique<tolvek::qev::SpeakerPresetInfoT>();
  info->preset_name = "Test preset";
  info->version_timestamp =
      preset.version_timestamp ? flatbuffers::Optional<std::uint64_t>(*preset.version_timestamp) : flatbuffers::nullopt;
  // The count comes from the names, not from the embedded files: two names and one file give 2
  // channels with a single embedded file.
  info->num_channels = static_cast<std::uint32_t>(preset.file_names.size());
  info->speaker_brand = preset.brand;
  info->speaker_family = preset.family;
  info->is_blank_preset = preset.blank;
  info->file_names = preset.file_names;
  return info;
}

// Call it after Finish. The bytes are copied because the builder owns its buffer and frees it when
// the caller returns.
std::vector<std::uint8_t> finished(const flatbuffers::FlatBufferBuilder& builder) {
  return {builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize()};
}

}  // namespace

#ifndef _WIN32

std::string run_openssl(const std::vector<std::string>& args, const std::string& input) {
  std::vector<std::string> argv{"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  testing_support::ToolOptions options;
  options.stdin_text = input;
  const testing_support::ToolRun run = testing_support::run_command(argv, options);
  if (run.exit_code != 0) {
    // The tool's error output goes into the exception, so that a failed test shows openssl's own
    // reason.
    throw std::runtime_error("openssl failed: " + run.err);
  }
  return run.out;
}

std::string encrypt(const std::string& plaintext, const std::string& pass_phrase) {
  return testing_support::encrypt_with_openssl(plaintext, pass_phrase);
}

#endif  // _WIN32

std::vector<std::uint8_t> pack_info(const TestPreset& preset) {
  flatbuffers::FlatBufferBuilder builder;
  const auto info = info_of(preset);
  builder.Finish(tolvek::qev::SpeakerPresetInfo::Pack(builder, info.get()));
  return finished(builder);
}

std::vector<std::uint8_t> pack_bundle(const TestPreset& preset) {
  tolvek::qev::SpeakerPresetBundleT bundle;
  bundle.metadata = info_of(preset);
  for (const std::string& data : preset.files) {
    auto file = std::make_unique<tolvek::qev::SpeakerPresetFileT>();
    // Copied by range, so zero bytes in the test data are kept.
    file->data.assign(data.begin(), data.end());
    bundle.files.push_back(std::move(file));
  }
  flatbuffers::FlatBufferBuilder builder;
  builder.Finish(tolvek::qev::SpeakerPresetBundle::Pack(builder, &bundle));
  return finished(builder);
}

void write_bundle(const std::filesystem::path& path, const TestPreset& preset) {
  const auto bytes = pack_bundle(preset);
  testing_support::write_file(path, std::string(bytes.begin(), bytes.end()));
}

}  // namespace convert_testing
