// The list mode: what a bank holds. With -i, the bank folder's manifest,
// each bundle's device folder and size, and how each compares with the
// bank's index; without it, the configured server's manifest and index
// (no bundle is fetched).

#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/bank_folder.h"
#include "app/command_options.h"
#include "app/dispatch.h"
#include "app/options.h"
#include "app/run_settings.h"
#include "app/run_summary.h"
#include "app/workflow_start.h"
#include "app/workflows.h"
#include "cloud/bank_client.h"
#include "core/bank_index.h"
#include "core/bank_names.h"
#include "core/bank_signing.h"
#include "core/bundle_reader.h"
#include "core/environment.h"
#include "core/file_io.h"
#include "core/flatbuffers_wrapper.h"
#include "core/keel_preset_manager.h"
#include "core/manifest_file.h"
#include "qev-presets_generated.h"

namespace fs = std::filesystem;

namespace {

// The rules run_list hands to parse_options; what they let through as unknown options or plain
// names still makes run_list stop with 1.
constexpr OptionRules kListOptions{false, false, false, false};

// A count with thousands separators: 1544 => "1,544".
std::string with_separators(std::uint64_t count) {
  std::string digits = std::to_string(count);
  // Works from the right, so an inserted comma never shifts the digits still to be split. 1234567:
  // at 7 gives "1234,567", at 4 gives "1,234,567", and at 1 the loop ends. Three digits or fewer
  // stay as they are.
  for (std::size_t at = digits.size(); at > 3; at -= 3) {
    digits.insert(at - 3, ",");
  }
  return digits;
}

// What the index says of a bundle of `size` bytes and hash `sha256`
// (empty when the bundle was not read).
std::string index_word(const BankIndex* index, const std::string& file, std::optional<std::uint64_t> size,
                       const std::string& sha256) {
  if (index == nullptr) {
    return "";
  }
  // Looked up before `size` is tested, so a preset whose bundle could not be read is still
  // reported when the index lacks it.
  const IndexedFile* listed = index->find_bundle(file);
  if (listed == nullptr) {
    return "  not in the index";
  }
  if (!size) {
    return "";
  }
  // Both must agree: a bundle of the listed size with other content still differs.
  return *size == listed->size && sha256 == listed->sha256 ? "  matches the index" : "  differs from the index";
}

void print_index(const BankIndex* index) {
  if (index == nullptr) {
    std::cout << "No bank index: the bank is not signed." << std::endl;
    return;
  }
  std::cout << "Bank version " << index->version << ", signed " << utc_text(index->signed_time) << ", "
            << (index->valid_until ? "valid until " + utc_text(*index->valid_until) : std::string("no expiry")) << "."
            << std::endl;
}

// Gives no index both for absent text and for text that does not parse; only the latter writes an
// error. Neither stops the listing, which goes on without the index.
std::optional<BankIndex> index_of(const std::optional<std::string>& text) {
  if (!text) {
    return std::nullopt;
  }
  auto parsed = parse_bank_index(*text);
  if (!parsed) {
    std::cerr << "The bank index " << quoted(kBankIndexFileName) << " cannot be used: " << describe(parsed.error())
              << "." << std::endl;
    return std::nullopt;
  }
  return std::move(*parsed);
}

int list_local(const fs::path& bank) {
  // Must outlive `manifest`: FlatBuffers tables are read in place, so the entries and names used
  // in the loop below lie in this buffer.
  std::vector<std::uint8_t> bytes;
  const auto* manifest = read_verified_manifest(path_text(bank / kManifestFileName), bytes);
  // FlatBuffers gives null for a vector that was not stored, so the null tests have to come before
  // size().
  if (manifest == nullptr || manifest->speaker_presets() == nullptr || manifest->speaker_presets()->size() == 0) {
    std::cerr << "Nothing to list in " << quoted(path_text(bank)) << "." << std::endl;
    return 1;
  }
  std::optional<std::string> index_text;
  if (auto read = read_regular_file(bank / kBankIndexFileName, kMaxBankIndexSize)) {
    index_text.emplace(read->begin(), read->end());
  }
  const std::optional<BankIndex> index = index_of(index_text);
  for (const auto* entry : *manifest->speaker_presets()) {
    const std::string name = entry->preset_name() ? entry->preset_name()->str() : std::string();
    const std::string file = name + kBundleExtension;
    std::string folder = "-";
    std::optional<std::uint64_t> size;
    std::string sha256;
    // The name comes from the manifest, and joining an absolute path to `bank` would drop the bank
    // folder altogether. A name that does not pass is never opened; its row keeps "-" and "no
    // bundle".
    if (is_plain_file_name(file)) {
      if (auto bytes_read = read_regular_file(bank / path_of(file), kMaxBinaryFileSize)) {
        size = bytes_read->size();
        sha256 = sha256_hex(std::string_view(reinterpret_cast<const char*>(bytes_read->data()), bytes_read->size()));
      }
      // Read apart from the raw bytes above: a file that is there but does not read as a bundle
      // still gets its size and index word, with "-" for the folder.
      if (auto bundle = read_bundle(bank / path_of(file))) {
        folder = quoted(KeelPresetManager::get_channel_preset_folder_on_device(&bundle->metadata()));
      }
    }
    std::cout << quoted(name) << "  " << utc_text(entry->version_timestamp()) << "  " << folder << "  "
              << (size ? with_separators(*size) + " bytes" : std::string("no bundle"))
              << index_word(index ? &*index : nullptr, file, size, sha256) << std::endl;
  }
  print_index(index ? &*index : nullptr);
  // A missing or differing bundle is told in its row only and does not change the exit code.
  return 0;
}

int list_remote(BankClient& bank) {
  std::optional<std::string> index_text;
  CompanionFiles index_file;
  index_file.files.emplace_back(kBankIndexFileName, kMaxBankIndexSize);
  std::string index_failure;
  // Fills the two locals by reference, so they are read only after download_manifest returns. It
  // accepts even a failed index fetch, so that the presets can still be listed. front() is the
  // index, the one companion file asked for above.
  index_file.accept = [&](const std::vector<FetchedFile>& fetched) {
    index_text = fetched.front().bytes;
    index_failure = fetched.front().failure;
    return true;
  };
  auto manifest = bank.download_manifest(nullptr, index_file);
  const std::optional<BankIndex> index = index_of(index_text);
  if (!manifest || manifest->speaker_presets.empty()) {
    std::cerr << "Nothing to list on the bank server." << std::endl;
    return 1;
  }
  for (const auto& entry : manifest->speaker_presets) {
    const std::string file = entry->preset_name + kBundleExtension;
    // No bundle is fetched here, so the index is the one source of a size; without it each row
    // says "size unknown".
    const IndexedFile* listed = index ? index->find_bundle(file) : nullptr;
    std::cout << quoted(entry->preset_name) << "  " << utc_text(entry->version_timestamp) << "  -  "
              << (listed != nullptr ? with_separators(listed->size) + " bytes" : std::string("size unknown"))
              << (index && listed == nullptr ? "  not in the index" : "") << std::endl;
  }
  if (!index_failure.empty()) {
    // Not "not signed": the server may well have an index it did not hand out.
    std::cout << "The bank index " << quoted(kBankIndexFileName) << " could not be fetched from the bank server ("
              << index_failure << ")." << std::endl;
    return 0;
  }
  print_index(index ? &*index : nullptr);
  return 0;
}

}  // namespace

// Returns 1 when the arguments, the config path or the server settings stop it, otherwise what the
// chosen listing returns.
int run_list(int argc, const char* const argv[]) {
  CommandOptions options;
  parse_options(argc, argv, options, kListOptions);
  // Every stray word is reported before giving up, so one run shows them all.
  if (!options.unknown_options.empty() || !options.names.empty()) {
    for (const std::string& word : options.unknown_options) {
      std::cerr << "Unknown option " << quoted(word) << "." << std::endl;
    }
    for (const std::string& name : options.names) {
      std::cerr << "Unexpected argument " << quoted(name) << "." << std::endl;
    }
    return 1;
  }
  // Comes before read_run_settings, which takes its values from `options`. A folder given with -i
  // needs the config file too.
  if (!ensure_path(options.config_path, "Select config.json file", PathKind::file)) {
    return 1;
  }
  const RunSettings settings = read_run_settings(get_env, options);
  const auto context = open_core_context(settings);
  // Returns before a BankClient exists, so a local listing needs neither a host nor a CA file.
  if (!options.input_path.empty()) {
    return list_local(existing_preset_bank_folder(options.input_path));
  }
  BankClient bank(context->config, bank_settings(settings));
  if (!bank.has_host()) {
    std::cerr << "No bank server to list: give a bank folder with -i, or a cloud host in config.json." << std::endl;
    return 1;
  }
  if (const auto ca_file = bank.check_ca_file(); !ca_file) {
    report_run_error("FBW", describe(ca_file.error()));
    return 1;
  }
  return list_remote(bank);
}
