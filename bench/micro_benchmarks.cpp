// Micro-benchmarks of the hot paths of create and convert:
//   - decryption of one stored preset file (4 KiB and 64 KiB of plaintext);
//   - packing a bundle (4 channel files) with a builder from the pool;
//   - verifying and reading a bundle, in memory and from a file;
//   - the manifest update with 10, 1,000 and 10,000 entries, and its parts;
//   - the core context's construction (the start-up of every mode);
//   - what a download with a bank index adds: SHA-256 of a bundle as its
//     bytes arrive (16 KiB at a time, as libcurl hands them on), and reading
//     the index of 1,000 and 10,000 bundles;
//   - what the record of installed presets adds: hashing the device files a
//     run writes, writing and reading the record of 1,000 presets of 8 files,
//     and checking (stat, read, hash) every recorded file, as --update does.
//
// Everything that touches the disk runs in a scratch folder under the system's
// temporary folder, which is also the working directory (the context writes
// its logs there) and is removed at the end.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <flatbuffers/flatbuffers.h>
#include <flatbuffers/idl.h>
#include <spdlog/spdlog.h>

#include "bench/stored_form.h"
#include "convert/bundle_extraction.h"
#include "convert/device_record.h"
#include "convert/preset_decryptor.h"
#include "core/bank_index.h"
#include "core/bank_names.h"
#include "core/bank_signing.h"
#include "core/builder_pool.h"
#include "core/environment.h"
#include "core/file_io.h"
#include "core/flatbuffers_wrapper.h"
#include "core/logging.h"
#include "core/keel_preset_manager.h"
#include "core/manifest_file.h"
#include "core/recording_reporter.h"
#include "presets/manifest.h"
#include "qev-presets_generated.h"
#include "schemas/embedded.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kPassPhrase = QEV_DEFAULT_PASSPHRASE;
constexpr int kChannels = 4;

// Scratch folder, working directory and folder variables of the whole run.
struct Workspace {
  fs::path root;
  fs::path config_folder;
  fs::path bank_folder;
  fs::path previous_cwd;

  Workspace() {
    std::random_device random;
    root = fs::temp_directory_path() / ("qev-micro-" + std::to_string(random()));
    config_folder = root / "config";
    bank_folder = root / "preset-bank";
    fs::create_directories(config_folder);
    fs::create_directories(bank_folder);
    previous_cwd = fs::current_path();
    fs::current_path(root);
    write_builtin_config();
  }
  ~Workspace() {
    std::error_code ignored;
    fs::current_path(previous_cwd, ignored);
    fs::remove_all(root, ignored);
  }

  // The folders of a context made in the workspace.
  ContextFolders folders() const {
    ContextFolders folders;
    folders.config_folder = config_folder.string();
    folders.preset_folder = bank_folder.string();
    return folders;
  }

  void write_builtin_config() const {
    flatbuffers::Parser parser;
    parser.opts.strict_json = true;
    parser.opts.output_default_scalars_in_json = true;
    parser.Deserialize(qev_config_bfbs, qev_config_bfbs_size);
    std::string text;
    flatbuffers::GenText(parser, builtin_config_bin, &text);
    std::ofstream(config_folder / "config.json") << text;
  }
};

Workspace& workspace() {
  static Workspace instance;
  return instance;
}

FlatBuffersWrapper& context() {
  static FlatBuffersWrapper instance(workspace().folders(), false);
  return instance;
}

// One writer for all benchmarks, as create keeps one for its run.
ManifestWriter& manifest_writer() {
  static ManifestWriter instance(context());
  return instance;
}

std::string stored_file(std::size_t plaintext_size, std::uint64_t seed) {
  return bench::encrypt_stored_form(bench::make_preset_plaintext(plaintext_size, seed), kPassPhrase,
                                    bench::make_salt(seed));
}

// A SpeakerPresetInfo buffer like the one parsed from a metadata file.
std::vector<std::uint8_t> metadata_buffer(const std::string& name, int channels) {
  tolvek::qev::SpeakerPresetInfoT info;
  info.preset_name = name;
  info.description = "Synthetic benchmark preset";
  info.speaker_brand = "Halden Sonic";
  info.speaker_family = "Reef";
  info.speaker_model = "Reef 12";
  info.num_channels = static_cast<std::uint32_t>(channels);
  info.steering = channels > 1;
  info.compatible_devices = {"KEEL4 Compact", "KEEL4 Rack"};
  for (int k = 0; k < channels; ++k) {
    info.file_names.push_back(name + " Ch" + std::to_string(k + 1) + ".rqspkr");
  }
  flatbuffers::FlatBufferBuilder builder;
  builder.Finish(tolvek::qev::SpeakerPresetInfo::Pack(builder, &info));
  return {builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize()};
}

// The unpacked bundle that create assembles before packing.
std::unique_ptr<tolvek::qev::SpeakerPresetBundleT> bundle_object(std::size_t plaintext_size) {
  const auto metadata = metadata_buffer("Bench 00001", kChannels);
  auto bundle = std::make_unique<tolvek::qev::SpeakerPresetBundleT>();
  bundle->metadata.reset(flatbuffers::GetRoot<tolvek::qev::SpeakerPresetInfo>(metadata.data())->UnPack());
  bundle->metadata->version_timestamp = 1700000000u;
  for (int k = 0; k < kChannels; ++k) {
    const std::string stored = stored_file(plaintext_size, static_cast<std::uint64_t>(k));
    auto file = std::make_unique<tolvek::qev::SpeakerPresetFileT>();
    file->data.assign(stored.begin(), stored.end());
    bundle->files.push_back(std::move(file));
  }
  return bundle;
}

std::vector<std::uint8_t> packed_bundle(std::size_t plaintext_size) {
  const auto bundle = bundle_object(plaintext_size);
  flatbuffers::FlatBufferBuilder builder;
  builder.Finish(tolvek::qev::SpeakerPresetBundle::Pack(builder, bundle.get()));
  return {builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize()};
}

std::string manifest_name(std::int64_t index) { return "Bench " + std::to_string(100000 + index); }

// Writes a manifest of `entries` presets into the bank folder.
void seed_manifest(std::int64_t entries) {
  tolvek::qev::SpeakerPresetManifestT manifest;
  for (std::int64_t i = 0; i < entries; ++i) {
    auto entry = std::make_unique<tolvek::qev::SpeakerPresetVersionT>();
    entry->preset_name = manifest_name(i);
    entry->version_timestamp = 1700000000u + static_cast<std::uint64_t>(i);
    manifest.speaker_presets.push_back(std::move(entry));
  }
  manifest.version_timestamp = 1700000000u;
  manifest_writer().save_manifest(workspace().bank_folder.string(), manifest);
}

// --- Decryption ----------------------------------------------------------------

void BM_DecryptStoredFile(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const std::string stored = stored_file(size, 7);
  testing_support::RecordingReporter reporter;  // a stored file that decrypts reports nothing
  const PresetDecryptor decryptor(kPassPhrase, reporter);
  for (auto _ : state) {
    benchmark::DoNotOptimize(decryptor.decrypt(stored));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stored.size()));
  state.counters["plaintext_bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_DecryptStoredFile)->Arg(4096)->Arg(65536);

void BM_DecodeBase64(benchmark::State& state) {
  const std::string stored = stored_file(static_cast<std::size_t>(state.range(0)), 7);
  for (auto _ : state) {
    benchmark::DoNotOptimize(decode_base64(stored));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stored.size()));
}
BENCHMARK(BM_DecodeBase64)->Arg(4096)->Arg(65536);

// --- Bundle packing ----------------------------------------------------------

void BM_PackBundleThroughPool(benchmark::State& state) {
  const auto bundle = bundle_object(static_cast<std::size_t>(state.range(0)));
  BuilderPool pool(kBuilderPoolSize);
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto builder = pool.acquire();
    builder->Finish(tolvek::qev::SpeakerPresetBundle::Pack(*builder, bundle.get()));
    bytes = builder->GetSize();
    benchmark::DoNotOptimize(builder->GetBufferPointer());
    pool.release(std::move(builder));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["bundle_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_PackBundleThroughPool)->Arg(4096)->Arg(65536);

// --- Bundle verification and reading -----------------------------------------

// What conversion reads of a verified bundle: names and every file's bytes.
std::size_t read_bundle(const tolvek::qev::SpeakerPresetBundle& bundle) {
  std::size_t total = KeelPresetManager::get_channel_preset_folder_on_device(bundle.metadata()).size();
  for (flatbuffers::uoffset_t i = 0; i < bundle.files()->size(); ++i) {
    total += KeelPresetManager::get_channel_preset_filename_on_device(bundle.metadata(), i).size();
    total += bundle.files()->Get(i)->data()->size();
  }
  return total;
}

void BM_VerifyAndReadBundle(benchmark::State& state) {
  const std::vector<std::uint8_t> bytes = packed_bundle(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    flatbuffers::Verifier verifier(bytes.data(), bytes.size());
    if (!verifier.VerifyBuffer<tolvek::qev::SpeakerPresetBundle>(nullptr)) {
      state.SkipWithError("bundle does not verify");
      break;
    }
    benchmark::DoNotOptimize(read_bundle(*flatbuffers::GetRoot<tolvek::qev::SpeakerPresetBundle>(bytes.data())));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_VerifyAndReadBundle)->Arg(4096)->Arg(65536);

void BM_LoadVerifyAndReadBundleFile(benchmark::State& state) {
  const std::vector<std::uint8_t> bytes = packed_bundle(static_cast<std::size_t>(state.range(0)));
  const fs::path path = workspace().root / "bench.qevspk";
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  const std::string path_text = path.string();
  for (auto _ : state) {
    std::vector<std::uint8_t> loaded;
    load_binary_file(path_text, loaded);
    flatbuffers::Verifier verifier(loaded.data(), loaded.size());
    if (!verifier.VerifyBuffer<tolvek::qev::SpeakerPresetBundle>(nullptr)) {
      state.SkipWithError("bundle does not verify");
      break;
    }
    benchmark::DoNotOptimize(read_bundle(*flatbuffers::GetRoot<tolvek::qev::SpeakerPresetBundle>(loaded.data())));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_LoadVerifyAndReadBundleFile)->Arg(4096)->Arg(65536);

// --- Manifest --------------------------------------------------------------------

// One update as create makes it after every bundle: read and verify the
// manifest, move one preset's entry to the end, write the manifest and its
// JSON copy. The entry count stays at the argument.
void BM_ManifestUpdate(benchmark::State& state) {
  const std::int64_t entries = state.range(0);
  seed_manifest(entries);
  const std::string bank = workspace().bank_folder.string();
  std::vector<std::vector<std::uint8_t>> metadata;
  for (std::int64_t i = 0; i < std::min<std::int64_t>(entries, 64); ++i) {
    metadata.push_back(metadata_buffer(manifest_name(i), 1));
  }
  std::size_t next = 0;
  for (auto _ : state) {
    const auto* info = flatbuffers::GetRoot<tolvek::qev::SpeakerPresetInfo>(metadata[next].data());
    manifest_writer().update_manifest(bank, info, 1800000000u);
    next = (next + 1) % metadata.size();
  }
  state.counters["entries"] = static_cast<double>(entries);
  state.counters["manifest_bytes"] = static_cast<double>(fs::file_size(workspace().bank_folder / kManifestFileName));
}
BENCHMARK(BM_ManifestUpdate)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_ManifestLoad(benchmark::State& state) {
  seed_manifest(state.range(0));
  const std::string path = (workspace().bank_folder / kManifestFileName).string();
  for (auto _ : state) {
    benchmark::DoNotOptimize(load_manifest(path));
  }
}
BENCHMARK(BM_ManifestLoad)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_ManifestSave(benchmark::State& state) {
  seed_manifest(state.range(0));
  const auto manifest = load_manifest((workspace().bank_folder / kManifestFileName).string());
  const std::string bank_folder = workspace().bank_folder.string();
  for (auto _ : state) {
    benchmark::DoNotOptimize(manifest_writer().save_manifest(bank_folder, *manifest));
  }
}
BENCHMARK(BM_ManifestSave)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

// --- Start-up --------------------------------------------------------------------

// The context as every mode makes it, with config.json holding the built-in
// configuration. CPU time is the figure that matters here.
void BM_ContextConstruction(benchmark::State& state) {
  const ContextFolders folders = workspace().folders();
  for (auto _ : state) {
    FlatBuffersWrapper instance(folders, false);
    benchmark::DoNotOptimize(instance.config);
  }
}
BENCHMARK(BM_ContextConstruction)->Unit(benchmark::kMicrosecond);

// The same when config.json is missing: the built-in configuration is used
// and written out as config.json. The warning about the missing file would
// go to the console once per iteration, so "FBW" is silenced first (the
// construction replaces it by the configured logger again).
void BM_ContextConstructionWithoutConfigFile(benchmark::State& state) {
  const fs::path config = workspace().config_folder / "config.json";
  const ContextFolders folders = workspace().folders();
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove(config);
    spdlog::drop("FBW");
    spdlog::register_logger(std::make_shared<spdlog::logger>("FBW"));
    state.ResumeTiming();
    FlatBuffersWrapper instance(folders, false);
    benchmark::DoNotOptimize(instance.config);
  }
  workspace().write_builtin_config();
}
BENCHMARK(BM_ContextConstructionWithoutConfigFile)->Unit(benchmark::kMicrosecond);

}  // namespace

// --- Bank index ----------------------------------------------------------------

void BM_Sha256InPieces(benchmark::State& state) {
  const std::string bytes(static_cast<std::size_t>(state.range(0)), 'b');
  constexpr std::size_t kPiece = 16 * 1024;
  Sha256 hash;
  for (auto _ : state) {
    for (std::size_t at = 0; at < bytes.size(); at += kPiece) {
      hash.update(bytes.data() + at, std::min(kPiece, bytes.size() - at));
    }
    benchmark::DoNotOptimize(hash.finish_hex());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
// 22,472 bytes: a bundle of 4 channel files of 4 KiB.
BENCHMARK(BM_Sha256InPieces)->Arg(22472)->Arg(1 << 20);

void BM_ParseBankIndex(benchmark::State& state) {
  BankIndex index;
  index.version = 1;
  index.signed_time = 1797580800;
  index.key_id = std::string(64, 'a');
  index.manifest = {kManifestFileName, 36048, std::string(64, 'b')};
  for (std::int64_t i = 0; i < state.range(0); ++i) {
    index.bundles.push_back({manifest_name(i) + kBundleExtension, 22472, std::string(64, 'c')});
  }
  const std::string text = bank_index_text(index);
  for (auto _ : state) {
    auto parsed = parse_bank_index(text);
    if (!parsed) {
      state.SkipWithError("the index does not read");
      break;
    }
    benchmark::DoNotOptimize(parsed->bundles.data());
  }
  state.counters["index_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_ParseBankIndex)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// --- Record of installed presets ---------------------------------------------------

namespace {

// Per channel, convert writes a 4,096-byte ".json" and a 5,504-byte
// ".rqspkr" (from a bank of 4 KiB channel files): 8 device files a preset.
constexpr int kDeviceFilesPerPreset = 2 * kChannels;

const std::vector<std::string>& device_file_bytes() {
  static const std::vector<std::string> files = [] {
    std::vector<std::string> bytes;
    for (int k = 0; k < kDeviceFilesPerPreset; ++k) {
      bytes.push_back(bench::make_preset_plaintext(k % 2 == 0 ? 4096 : 5504, static_cast<std::uint64_t>(k)));
    }
    return bytes;
  }();
  return files;
}

// The device files of preset `index`, recorded (hashed) from their bytes.
InstalledPreset installed_preset(std::int64_t index) {
  InstalledPreset preset;
  preset.preset_name = manifest_name(index);
  preset.source = "http://10.213.0.1:8080";
  preset.bundle = {preset.preset_name + kBundleExtension, 22472, std::string(64, 'c'), {}, std::nullopt};
  preset.version_timestamp = 1700000000u + static_cast<std::uint64_t>(index);
  preset.manifest_timestamp = preset.version_timestamp;
  preset.device_folder = "Halden Sonic - Reef " + std::to_string(index % 10);
  const auto& bytes = device_file_bytes();
  for (int k = 0; k < kDeviceFilesPerPreset; ++k) {
    preset.files.push_back(recorded_file(
        preset.preset_name + " Ch" + std::to_string(k / 2 + 1) + (k % 2 == 0 ? ".json" : ".rqspkr"), bytes[k]));
  }
  return preset;
}

// An output folder holding the device files and the record of `presets`
// presets, made once per size (empty when the record could not be written).
const fs::path& device_output(std::int64_t presets) {
  static std::map<std::int64_t, fs::path> folders;
  auto& folder = folders[presets];
  if (folder.empty()) {
    folder = workspace().root / ("device-output-" + std::to_string(presets));
    RecordChange change;
    const auto& bytes = device_file_bytes();
    for (std::int64_t i = 0; i < presets; ++i) {
      change.installed.push_back(installed_preset(i));
      const auto& preset = change.installed.back();
      fs::create_directories(folder / kPresetsFolder / preset.device_folder);
      for (int k = 0; k < kDeviceFilesPerPreset; ++k) {
        std::ofstream(folder / preset.relative_path(preset.files[k]), std::ios::binary) << bytes[k];
      }
    }
    if (!update_device_record(folder, change)) {
      folder.clear();
    }
  }
  return folder;
}

}  // namespace

// What a run adds to every preset it converts: SHA-256 of the bytes of each
// device file it writes (8 files of 4,096 and 5,504 bytes a preset).
void BM_RecordDeviceFiles(benchmark::State& state) {
  for (auto _ : state) {
    for (std::int64_t i = 0; i < state.range(0); ++i) {
      benchmark::DoNotOptimize(installed_preset(i));
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_RecordDeviceFiles)->Arg(1000)->Unit(benchmark::kMillisecond);

// The record's write at the end of a full run into a folder without one,
// under the lock: read it (none), check that every installed preset's device
// files are still those the run wrote (each read back and hashed), write the
// text to a temporary file and rename it.
// A record change that installs `count` presets.
RecordChange installing(std::int64_t count) {
  RecordChange change;
  for (std::int64_t i = 0; i < count; ++i) {
    change.installed.push_back(installed_preset(i));
  }
  return change;
}

// Times writing the record of `change` into `folder` afresh, then checks
// that it lists every preset. False when a write failed.
bool time_record_writes(benchmark::State& state, const fs::path& folder, const RecordChange& change) {
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove(folder / kDeviceRecordFileName);
    state.ResumeTiming();
    if (!update_device_record(folder, change)) {
      state.SkipWithError("the record was not written");
      return false;
    }
  }
  const auto written = read_device_record(folder);
  if (!written || static_cast<std::int64_t>(written->presets.size()) != state.range(0)) {
    state.SkipWithError("the record does not list every preset");
    return false;
  }
  return true;
}

void BM_WriteDeviceRecord(benchmark::State& state) {
  const RecordChange change = installing(state.range(0));
  const fs::path& folder = device_output(state.range(0));
  if (folder.empty()) {
    state.SkipWithError("the device files were not written");
    return;
  }
  if (!time_record_writes(state, folder, change)) {
    return;
  }
  state.counters["record_bytes"] = static_cast<double>(fs::file_size(folder / kDeviceRecordFileName));
}
BENCHMARK(BM_WriteDeviceRecord)->Arg(1000)->Unit(benchmark::kMillisecond);

// The record's write at the end of a full run into a folder that had none
// (the run saw no record, and none came meanwhile): the installed presets
// are taken as written, so the write is the text, the check of every
// entry's names, and the temporary file and its rename.
void BM_WriteDeviceRecordAsSeen(benchmark::State& state) {
  RecordChange change = installing(state.range(0));
  change.seen = DeviceRecord{};
  const fs::path folder = workspace().root / ("record-as-seen-" + std::to_string(state.range(0)));
  fs::create_directories(folder);
  time_record_writes(state, folder, change);
}
BENCHMARK(BM_WriteDeviceRecordAsSeen)->Arg(1000)->Unit(benchmark::kMillisecond);

// The record's text alone, as written directly and as the schema's JSON
// generator makes it (the same bytes).
template <std::string (*text_of)(const DeviceRecord&)>
void BM_RecordText(benchmark::State& state) {
  DeviceRecord record;
  for (std::int64_t i = 0; i < state.range(0); ++i) {
    record.put(installed_preset(i));
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(text_of(record));
  }
}
void BM_DeviceRecordText(benchmark::State& state) { BM_RecordText<device_record_text>(state); }
BENCHMARK(BM_DeviceRecordText)->Arg(1000)->Unit(benchmark::kMillisecond);
void BM_DeviceRecordTextAsGenerated(benchmark::State& state) { BM_RecordText<device_record_text_as_generated>(state); }
BENCHMARK(BM_DeviceRecordTextAsGenerated)->Arg(1000)->Unit(benchmark::kMillisecond);

// Reading the record back, as every --update and --prune does first.
void BM_ReadDeviceRecord(benchmark::State& state) {
  const fs::path& folder = device_output(state.range(0));
  for (auto _ : state) {
    auto record = read_device_record(folder);
    if (!record || static_cast<std::int64_t>(record->presets.size()) != state.range(0)) {
      state.SkipWithError("the record does not read");
      break;
    }
    benchmark::DoNotOptimize(record->presets.data());
  }
}
BENCHMARK(BM_ReadDeviceRecord)->Arg(1000)->Unit(benchmark::kMillisecond);

// The same text through the schema's FlatBuffers JSON parser, which the
// record is read with when it is not plain JSON of its shape.
void BM_ReadDeviceRecordWithSchema(benchmark::State& state) {
  const fs::path& folder = device_output(state.range(0));
  std::ifstream in(folder / kDeviceRecordFileName, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (auto _ : state) {
    auto record = parse_device_record_with_schema(text);
    if (!record || static_cast<std::int64_t>(record->presets.size()) != state.range(0)) {
      state.SkipWithError("the record does not read");
      break;
    }
    benchmark::DoNotOptimize(record->presets.data());
  }
}
BENCHMARK(BM_ReadDeviceRecordWithSchema)->Arg(1000)->Unit(benchmark::kMillisecond);

// What --update does for every recorded preset: each device file's state
// (not a link, its size, its SHA-256 read back from the disk; the page cache
// holds them, as after a recent run).
// `with_times`: each file's modification time recorded, as a run records
// it, so that a file of the recorded size and time is not read.
void check_device_files(benchmark::State& state, bool with_times) {
  const fs::path& folder = device_output(state.range(0));
  auto record = read_device_record(folder);
  if (!record) {
    state.SkipWithError("the record does not read");
    return;
  }
  for (auto& preset : record->presets) {
    for (auto& file : preset.files) {
      file.modified = with_times ? modification_ticks(folder / preset.relative_path(file)) : std::nullopt;
    }
  }
  for (auto _ : state) {
    std::int64_t unchanged = 0;
    for (const auto& preset : record->presets) {
      unchanged += device_files_unchanged(folder, preset) ? 1 : 0;
    }
    if (unchanged != state.range(0)) {
      state.SkipWithError("a device file is not as recorded");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0) * kDeviceFilesPerPreset);
}

void BM_DeviceFilesUnchanged(benchmark::State& state) { check_device_files(state, false); }
BENCHMARK(BM_DeviceFilesUnchanged)->Arg(1000)->Unit(benchmark::kMillisecond);

// The same with the times recorded: one lstat each, the device folder once
// per preset.
void BM_DeviceFilesUnchangedQuickCheck(benchmark::State& state) { check_device_files(state, true); }
BENCHMARK(BM_DeviceFilesUnchangedQuickCheck)->Arg(1000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
