#include "app/bank_check.h"

#include <cstdint>
#include <new>
#include <set>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <vector>

#include "app/create_checks.h"
#include "app/name_collisions.h"
#include "convert/preset_decryptor.h"
#include "core/bank_names.h"
#include "core/bundle_reader.h"
#include "core/environment.h"
#include "core/file_io.h"
#include "core/flatbuffers_wrapper.h"
#include "core/keel_preset_manager.h"
#include "core/manifest_file.h"
#include "presets/manifest_json.h"
#include "presets/metadata_validation.h"
#include "qev-presets_generated.h"

namespace fs = std::filesystem;

namespace {

// What one check of a bank has found so far.
class Findings {
 public:
  explicit Findings(Reporter& reporter) : reporter_(reporter) {}
  void problem(const std::string& line) {
    reporter_.problem(line);
    ++count_;
  }
  std::size_t count() const { return count_; }

 private:
  Reporter& reporter_;
  std::size_t count_ = 0;
};

// The preset names that the manifest lists, in its order; nullopt after
// reporting a missing or unreadable manifest.
std::optional<std::vector<std::string>> listed_presets(const fs::path& bank_folder, Findings& findings) {
  const fs::path path = bank_folder / kManifestFileName;
  std::error_code error;
  if (!fs::exists(path, error)) {
    findings.problem("The manifest " + quoted(path_text(path)) + " is missing.");
    return std::nullopt;
  }
  std::vector<std::uint8_t> bytes;
  const auto* manifest = read_verified_manifest(path_text(path), bytes);
  if (manifest == nullptr) {
    findings.problem("The manifest " + quoted(path_text(path)) + " cannot be read or does not verify.");
    return std::nullopt;
  }
  std::vector<std::string> names;
  if (manifest->speaker_presets() != nullptr) {
    for (const auto* entry : *manifest->speaker_presets()) {
      names.emplace_back(name_of(*entry));
    }
  }
  return names;
}

// The checks of one bundle that verified, with metadata.
void check_bundle_content(const FlatBuffersWrapper& context, const ReadBundle& bundle, const std::string& file_name,
                          const std::string& preset_name, const PresetDecryptor& decryptor, BankNames& names,
                          Findings& findings) {
  const std::string head = "Bundle " + quoted(file_name) + ": ";
  const auto& metadata = bundle.metadata();
  const auto checked = check_metadata(&metadata, context.config);
  if (!checked) {
    findings.problem(head + "its metadata does not pass the configuration: " + rejection_text(checked.error()) + ".");
  }
  const std::string own_name = metadata.preset_name() != nullptr ? metadata.preset_name()->str() : std::string();
  if (own_name != preset_name) {
    findings.problem(head + "its preset_name " + quoted(own_name) + " differs from its file name.");
  }
  for (std::size_t i = 0; i < bundle.file_count(); ++i) {
    try {
      decryptor.decrypt(bundle.file_data(i));
    } catch (const std::runtime_error& failure) {
      const std::string channel =
          KeelPresetManager::get_channel_preset_filename_on_device(&metadata, static_cast<std::uint32_t>(i));
      findings.problem(head + "its " + undecryptable_file_text(preset_file_label(channel, i), failure.what()) + ".");
    }
  }
  PresetNames preset = preset_names_of(metadata);
  preset.preset_name = preset_name;
  names.add(preset);
}

// What the entry at `path` is when it is no regular file, nor a link to
// one: "a folder", "a link to a named pipe", "a dangling link", ...; an
// empty text for a regular file. Nothing is opened.
std::string irregular_kind(const fs::path& path) {
  const auto kind_of = [](fs::file_type type) -> std::string {
    switch (type) {
      case fs::file_type::regular:
        return std::string();
      case fs::file_type::directory:
        return "a folder";
      case fs::file_type::fifo:
        return "a named pipe";
      case fs::file_type::character:
      case fs::file_type::block:
        return "a device";
      case fs::file_type::socket:
        return "a socket";
      default:
        return "a file of an unknown kind";
    }
  };
  std::error_code error;
  const fs::file_status own = fs::symlink_status(path, error);
  if (error) {
    return "an entry that cannot be looked at (" + error.message() + ")";
  }
  if (!fs::is_symlink(own)) {
    return kind_of(own.type());
  }
  const fs::file_status target = fs::status(path, error);
  if (target.type() == fs::file_type::not_found) {
    return "a dangling link";
  }
  if (error) {
    return "a link that cannot be followed (" + error.message() + ")";
  }
  const std::string kind = kind_of(target.type());
  return kind.empty() ? kind : "a link to " + kind;
}

// Checks the bundle file at `path` with the bundle file name `file_name`.
// A bundle too large for the memory this process may take is one problem,
// and the check goes on with the next.
void check_bundle_file(const FlatBuffersWrapper& context, const fs::path& path, const std::string& file_name,
                       const std::string& preset_name, const PresetDecryptor& decryptor, BankNames& names,
                       Findings& findings) {
  const auto not_checked = [&](const char* why) {
    findings.problem("Bundle " + quoted(file_name) + why);
    names.add(PresetNames{preset_name, {}});
  };
  constexpr const char* kOutOfMemory = ": there is not enough memory to check it.";
  try {
    const auto bundle = read_bundle(path);
    if (!bundle) {
      log_bundle_read_failure(bundle.error());
      not_checked(bundle.error().fault == BundleFault::out_of_memory ? kOutOfMemory : " is not a valid preset bundle.");
      return;
    }
    check_bundle_content(context, *bundle, file_name, preset_name, decryptor, names, findings);
  } catch (const std::bad_alloc&) {  // the bundle's memory is released by now
    not_checked(kOutOfMemory);
  }
}

}  // namespace

std::string invalid_bank_folder_text(const InvalidBankFolder& reason) {
  return "Invalid preset bank folder: " + quoted(path_text(reason.folder));
}

Result<BankCheckCounts, InvalidBankFolder> check_bank(const FlatBuffersWrapper& context, const fs::path& bank_folder,
                                                     const std::string& pass_phrase, Reporter& reporter) {
  std::error_code error;
  if (!fs::is_directory(bank_folder, error)) {
    return failure(InvalidBankFolder{bank_folder});
  }
  Findings findings(reporter);
  const std::optional<std::vector<std::string>> listed = listed_presets(bank_folder, findings);
  const std::set<std::string> listed_set = listed ? std::set<std::string>(listed->begin(), listed->end())
                                                  : std::set<std::string>();

  std::error_code listing_error;
  const std::vector<fs::directory_entry> entries = sorted_folder_entries(bank_folder, listing_error);
  if (listing_error) {
    throw fs::filesystem_error("directory_iterator", bank_folder, listing_error);
  }
  // Every entry with the bundle extension, whatever it is: publishing copies
  // them all, and only a regular file (or a link to one) is a bundle.
  std::vector<fs::path> bundles;
  std::set<std::string> bundled;
  for (const fs::directory_entry& entry : entries) {
    if (entry.path().extension() == fs::path(kBundleExtension)) {
      bundles.push_back(entry.path());
      bundled.insert(path_text(entry.path().stem()));
    }
  }

  std::set<std::string> presets = bundled;
  if (listed) {
    for (const std::string& name : *listed) {
      presets.insert(name);
      if (bundled.count(name) == 0) {
        findings.problem("The manifest lists the preset " + quoted(name) + ", but its bundle " +
                         quoted(name + kBundleExtension) + " is missing.");
      }
    }
  }

  SilentReporter silent;
  const PresetDecryptor decryptor(pass_phrase, silent);
  BankNames names;
  for (const fs::path& path : bundles) {
    const std::string file_name = path_text(path.filename());
    const std::string preset_name = path_text(path.stem());
    if (listed && listed_set.count(preset_name) == 0) {
      findings.problem("Bundle " + quoted(file_name) + " is not listed in the manifest" +
                       (is_plain_file_name(preset_name)
                            ? "; remove takes it away when given the preset name " + quoted(preset_name)
                            : std::string()) +
                       ".");
    }
    // A pipe or a device is never opened: reading it could wait forever.
    const std::string irregular = irregular_kind(path);
    if (!irregular.empty()) {
      findings.problem("Bundle " + quoted(file_name) + " is not a regular file but " + irregular + ".");
      names.add(PresetNames{preset_name, {}});
      continue;
    }
    check_bundle_file(context, path, file_name, preset_name, decryptor, names, findings);
  }
  // One line per name that presets share or that is one file on Windows and
  // macOS, for the bundle whose name made it.
  for (const NameClash& clash : names.clashes()) {
    findings.problem("Bundle " + quoted(clash.names.back().preset + kBundleExtension) + ": " + clash_text(clash) + ".");
  }
  return BankCheckCounts{presets.size(), findings.count()};
}

namespace {

std::string with_thousands(std::size_t count) {
  std::string digits = std::to_string(count);
  for (std::size_t at = digits.size(); at > 3; at -= 3) {
    digits.insert(at - 3, ",");
  }
  return digits;
}

std::string counted(std::size_t count, const char* noun) {
  return with_thousands(count) + " " + noun + (count == 1 ? "" : "s");
}

}  // namespace

std::string bank_check_summary(std::size_t presets, std::size_t problems) {
  return counted(presets, "preset") + " checked, " + counted(problems, "problem");
}
