// The download mode: fetch the preset bank manifest and every bundle it
// lists into a folder of this run's own in "temp_downloads", convert them
// like the convert mode while the others are still being fetched, and
// remove that folder again.

#include <algorithm>
#include <deque>
#include <iostream>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include <spdlog/spdlog.h>

#include "app/console_reporter.h"
#include "app/conversion_pipeline.h"
#include "app/device_sync.h"
#include "app/dispatch.h"
#include "app/download_trust.h"
#include "app/options.h"
#include "app/platform_ui.h"
#include "app/progress_line.h"
#include "app/run_settings.h"
#include "app/run_summary.h"
#include "app/workflow_start.h"
#include "app/workflows.h"
#include "cloud/bank_client.h"
#include "convert/bundle_extraction.h"
#include "core/bank_index.h"
#include "core/bank_names.h"
#include "core/environment.h"
#include "core/flatbuffers_wrapper.h"
#include "core/logging.h"
#include "core/run_files.h"
#include "qev-presets_generated.h"

namespace fs = std::filesystem;

namespace {

// The parent of every run's download folder. Runs side by side share it,
// so it is never emptied as a whole: each run removes its own folder, and
// what killed runs left is removed by the next run.
const fs::path kDownloadFolder = "temp_downloads";

// Makes "temp_downloads" a folder. Anything else at that name (a plain
// file, a link, which is removed as itself and never followed) is removed
// first; a folder is kept with what other runs keep in it.
void settle_download_folder() {
  std::error_code error;
  const fs::file_status status = fs::symlink_status(kDownloadFolder, error);
  if (error && error != std::errc::no_such_file_or_directory) {
    throw fs::filesystem_error("exists", kDownloadFolder, error);
  }
  if (fs::exists(status) && !fs::is_directory(status)) {
    fs::remove(kDownloadFolder, error);
    if (error) {
      throw fs::filesystem_error("remove", kDownloadFolder, error);
    }
  }
  fs::create_directories(kDownloadFolder, error);
  if (error) {
    throw fs::filesystem_error("create_directories", kDownloadFolder, error);
  }
}

// `path` made absolute with every link on it followed, also a link whose
// target does not exist (yet), so that it names the place where a folder
// made at `path` would be. Parts that do not exist are taken as they
// stand. The link at `kept`, if any, is not followed: it is replaced by a
// folder before the run writes anything. After 40 links the rest is taken
// as it stands.
fs::path followed_path(const fs::path& path, const fs::path& kept) {
  const fs::path absolute = fs::absolute(path);
  const fs::path relative = absolute.relative_path();
  std::deque<fs::path> parts(relative.begin(), relative.end());
  fs::path done = absolute.root_path();
  for (int links = 0; !parts.empty();) {
    const fs::path part = parts.front();
    parts.pop_front();
    if (part.empty() || part == ".") {
      continue;
    }
    if (part == "..") {
      done = done.parent_path();  // `done` holds no link
      continue;
    }
    const fs::path next = done / part;
    std::error_code error;
    if (next != kept && links < 40 && fs::is_symlink(fs::symlink_status(next, error))) {
      const fs::path target = fs::read_symlink(next, error);
      if (!error) {
        ++links;
        const fs::path target_parts = target.relative_path();
        parts.insert(parts.begin(), target_parts.begin(), target_parts.end());
        if (target.has_root_path()) {
          done = target.root_path();
        }
        continue;
      }
    }
    done = next;
  }
  return done;
}

// Whether `path` is the working folder's `folder` or lies inside it, by
// their paths as given and as resolved through links, whether the links'
// targets exist or not.
bool lies_in(const fs::path& path, const fs::path& folder) {
  const auto under = [](const fs::path& inner, const fs::path& outer) {
    const fs::path relative = inner.lexically_relative(outer);
    return !relative.empty() && *relative.begin() != "..";
  };
  const fs::path absolute_folder = fs::absolute(folder).lexically_normal();
  if (under(fs::absolute(path).lexically_normal(), absolute_folder)) {
    return true;
  }
  // Whatever is at the folder's name now (a link, say) makes way for a
  // folder: it is the folder in the working folder as resolved.
  const fs::path resolved_folder = followed_path(fs::current_path(), {}) / folder.filename();
  return under(followed_path(path, resolved_folder), resolved_folder);
}

// A new folder of this run's own in "temp_downloads". Another run that
// ends removes "temp_downloads" when it is empty, which may happen between
// settling it and making the folder in it: it is then settled again.
fs::path make_own_download_folder() {
  for (int attempt = 1;; ++attempt) {
    try {
      return make_run_folder(kDownloadFolder, "run");
    } catch (const fs::filesystem_error& error) {
      if (attempt == 10 || error.code() != std::errc::no_such_file_or_directory) {
        throw;
      }
      settle_download_folder();
    }
  }
}

// This run's folder in "temp_downloads", made at construction. Removed with
// its content when the object goes, whichever way the run ends, and on an
// interrupt before; "temp_downloads" goes too once no other run uses it.
class RunFolder {
 public:
  RunFolder()
      : path_(make_own_download_folder()),
        interrupted_(fs::absolute(path_)),
        parent_interrupted_(fs::absolute(kDownloadFolder), CleanupScope::if_empty) {}
  ~RunFolder() {
    std::error_code error;
    fs::remove_all(path_, error);
    if (error) {
      named_logger("FBW")->warn("Could not remove {}: {}", quoted(path_text(path_)), error.message());
      return;
    }
    // rmdir: fails, as it should, while another run's folder is in it.
    if (fs::is_directory(fs::symlink_status(kDownloadFolder, error))) {
      fs::remove(kDownloadFolder, error);
    }
  }
  RunFolder(const RunFolder&) = delete;
  RunFolder& operator=(const RunFolder&) = delete;

  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
  InterruptCleanup interrupted_;
  InterruptCleanup parent_interrupted_;
};

// The manifest's presets to fetch: with --update, those whose bundle is not
// the one recorded (by the index's size and hash when the bank has one,
// else by the entry's version time stamp) or whose device files changed;
// the rest are counted as up to date.
std::vector<std::string> presets_to_fetch(const tolvek::qev::SpeakerPresetManifestT& manifest, const BankIndex* index,
                                          DeviceSync& device) {
  std::vector<std::string> chosen;
  for (const auto& entry : manifest.speaker_presets) {
    const std::string bundle_name = entry->preset_name + kBundleExtension;
    BundleVersion version;
    if (index != nullptr) {
      if (const IndexedFile* listed = index->find_bundle(bundle_name)) {
        version.bundle = RecordedFile{listed->name, listed->size, listed->sha256, {}, std::nullopt};
      }
    } else {
      version.manifest_timestamp = entry->version_timestamp;
    }
    if (device.up_to_date(bundle_name, version)) {
      device.count_up_to_date(bundle_name);
    } else {
      chosen.push_back(entry->preset_name);
    }
  }
  return chosen;
}

// The bundle names of the manifest's presets.
std::set<std::string> bundles_of(const tolvek::qev::SpeakerPresetManifestT& manifest) {
  std::set<std::string> bundles;
  for (const auto& entry : manifest.speaker_presets) {
    bundles.insert(entry->preset_name + kBundleExtension);
  }
  return bundles;
}

// The manifest time stamps of the presets a download installed, as the
// record keeps them.
void note_manifest_timestamps(std::vector<InstalledPreset>& installed,
                              const tolvek::qev::SpeakerPresetManifestT& manifest) {
  std::map<std::string, std::uint64_t> stamps;
  for (const auto& entry : manifest.speaker_presets) {
    stamps[entry->preset_name + kBundleExtension] = entry->version_timestamp;
  }
  for (InstalledPreset& preset : installed) {
    if (const auto found = stamps.find(preset.bundle.name); found != stamps.end()) {
      preset.manifest_timestamp = found->second;
    }
  }
}

// With --dry-run: what a run would fetch and remove, and nothing done.
void tell_dry_run(const std::vector<std::string>& chosen, const tolvek::qev::SpeakerPresetManifestT& manifest,
                  DeviceSync& device, Reporter& console) {
  for (const std::string& name : chosen) {
    console.progress("Would fetch: " + escaped(name));
  }
  device.conclude({}, bundles_of(manifest), true);
  device.report_summary(chosen.size(), "to fetch");
  std::cout << "\nDone." << std::endl;
}

// What fetching and converting the bundles of `names` left undone.
struct FetchOutcome {
  std::size_t undone = 0;
  std::vector<InstalledPreset> installed;
};

// Fetches the bundles of `names` into this run's folder and converts them
// into the output folder while the others are still in flight.
FetchOutcome fetch_and_convert(BankClient& bank, const std::vector<std::string>& names, const DownloadTrust& trust,
                               const fs::path& output_folder, const ExtractionSettings& settings,
                               ConsoleReporter& console) {
  settle_download_folder();
  remove_abandoned_temporaries(kDownloadFolder);
  const RunFolder folder;
  // The bundles are fetched several at once and converted while the rest
  // are in flight; their lines still come in manifest order, each
  // "Downloading:" line before the lines of its failure, with the progress
  // line (on a terminal) below them, and the conversion's lines after them.
  ConversionPipeline conversion(names, folder.path(), output_folder, settings);
  BatchControl control;
  control.on_ended = [&](std::size_t index, bool stored) { conversion.ended(index, stored); };
  control.stop = &conversion.failed();
  control.index = trust.index();
  ProgressLine progress(std::cerr, error_stream_is_terminal());
  // The download's lines and those an interrupt hands on, one at a time.
  std::mutex console_lines;
  // An interrupt ends the process, but first the lines of what was
  // converted into the output folder are printed (the download's are out
  // already); the console is kept from then on.
  const InterruptAction tell_what_was_converted([&] {
    console_lines.lock();
    progress.clear();
    conversion.interrupted(console);
  });
  const std::vector<bool> stored = bank.download_preset_bundles(
      names, path_text(folder.path()),
      [&](std::size_t index) {
        const std::lock_guard<std::mutex> lock(console_lines);
        progress.clear();
        std::cout << "Downloading: " << escaped(names[index]) << std::endl;
      },
      [&](const BatchProgress& now) {
        const std::lock_guard<std::mutex> lock(console_lines);
        progress.show(now);
      },
      control);
  const std::lock_guard<std::mutex> rest_of_the_lines(console_lines);
  progress.clear();
  const auto undone_downloads = static_cast<std::size_t>(std::count(stored.begin(), stored.end(), false));

  const auto [extraction, missing] = conversion.finish(console);
  // A bundle that was fetched but was gone when its turn to be converted
  // came was not converted either.
  if (missing > 0) {
    named_logger("FBW")->error("{} of the downloaded bundles were gone from {} before they were converted.", missing,
                               quoted(path_text(folder.path())));
  }
  // The bundles that failed to download were never there to convert.
  return FetchOutcome{undone_downloads + extraction.bundles_undone + missing, conversion.installed()};
}

// The bank's manifest, with its bytes in `manifest_bytes`. An update of a
// signed bank first asks whether the bank accepted last is still the
// server's. Otherwise the index comes in the manifest's batch; a refused
// one (trust.refused()) stops the run before anything is made here.
std::unique_ptr<tolvek::qev::SpeakerPresetManifestT> bank_manifest(BankClient& bank, DownloadTrust& trust,
                                                                   const SyncOptions& sync,
                                                                   std::string& manifest_bytes) {
  if (sync.update) {
    if (auto kept = trust.accepted_bank(bank, manifest_bytes)) {
      return kept;
    }
  }
  return bank.download_manifest(&manifest_bytes, trust.index_files());
}

}  // namespace

int run_download(int argc, const char* const argv[]) {
  CommandOptions options;
  parse_options(argc, argv, options, kSyncOptions);
  if (!sync_options_are_usable(options) ||
      !ensure_path(options.config_path, "Select config.json file", PathKind::file) ||
      !ensure_path(options.output_path, "Select output folder", PathKind::folder)) {
    return 1;
  }
  const RunSettings settings = read_run_settings(get_env, options);
  const auto context = open_core_context(settings);
  // Now that the configured loggers take them.
  warn_about_rejected_settings(settings);
  BankClient bank(context->config, bank_settings(settings));
  if (lies_in(options.output_path, kDownloadFolder)) {
    report_run_error("GENERAL", "Refusing output folder " + quoted(path_text(options.output_path)) +
                                    ": it lies in the temporary folder " +
                                    quoted(path_text(fs::absolute(kDownloadFolder))) +
                                    ", whose content is removed after the run.");
    wait_for_enter();
    return 1;
  }
  if (const auto ca_file = bank.check_ca_file(); !ca_file) {
    report_run_error("FBW", describe(ca_file.error()));
    wait_for_enter();
    return 1;
  }
  DownloadTrust trust;
  if (!trust.begin(bank, options.output_path)) {
    wait_for_enter();
    return 1;
  }
  std::string manifest_bytes;
  const SyncOptions sync = sync_options(options);
  auto manifest = bank_manifest(bank, trust, sync, manifest_bytes);
  if (trust.refused()) {
    wait_for_enter();
    return 1;
  }
  if (!manifest) {
    throw std::runtime_error("Empty or invalid manifest.");
  }
  const std::size_t total = manifest->speaker_presets.size();
  std::vector<std::string> names;
  names.reserve(total);
  for (const auto& entry : manifest->speaker_presets) {
    names.push_back(entry->preset_name);
  }
  if (!trust.check_manifest(manifest_bytes, names)) {
    wait_for_enter();
    return 1;
  }
  ConsoleReporter console;
  DeviceSync device(options.output_path, bank.host_url(), sync, console);
  const std::vector<std::string> chosen = presets_to_fetch(*manifest, trust.index(), device);
  if (options.dry_run) {
    tell_dry_run(chosen, *manifest, device, console);
    return 0;
  }
  // Kept before anything is installed: a run killed midway must not let a
  // later one accept an older bank over what this one has put in place.
  trust.remember(options.output_path, manifest_bytes);
  // A bank whose presets are all up to date needs no bundle and no folder.
  FetchOutcome outcome;
  if (!chosen.empty() || total == 0) {
    outcome = fetch_and_convert(bank, chosen, trust, options.output_path, extraction_settings(settings), console);
  }
  note_manifest_timestamps(outcome.installed, *manifest);
  const std::set<std::string> bundles = bundles_of(*manifest);
  if (options.write_timestamp && !bundles.empty()) {
    device.settle_timestamp(*bundles.rbegin());  // converted last: the byte order of the names
  }
  device.conclude(std::move(outcome.installed), bundles, outcome.undone == 0);
  device.report_summary(chosen.size(), "fetched");
  std::cout << "\nDone." << std::endl;
  return finish_run(outcome.undone, chosen.size(), "bundles were not downloaded and converted");
}
