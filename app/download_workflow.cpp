// The download mode: fetch the preset bank manifest and every bundle it
// lists into a folder of this run's own in "temp_downloads", convert them
// like the convert mode, and remove that folder again.

#include <algorithm>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include <spdlog/spdlog.h>

#include "app/console_reporter.h"
#include "app/dispatch.h"
#include "app/options.h"
#include "app/platform_ui.h"
#include "app/progress_line.h"
#include "app/run_summary.h"
#include "app/workflow_start.h"
#include "app/workflows.h"
#include "cloud/bank_client.h"
#include "convert/bundle_extraction.h"
#include "convert/preset_decryptor.h"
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

// Whether `path` is `folder` or lies inside it, by their paths as given
// and as resolved through links.
bool lies_in(const fs::path& path, const fs::path& folder) {
  const auto under = [](const fs::path& inner, const fs::path& outer) {
    const fs::path relative = inner.lexically_relative(outer);
    return !relative.empty() && *relative.begin() != "..";
  };
  const fs::path absolute = fs::absolute(path).lexically_normal();
  const fs::path absolute_folder = fs::absolute(folder).lexically_normal();
  return under(absolute, absolute_folder) ||
         under(fs::weakly_canonical(absolute), fs::weakly_canonical(fs::current_path()) / folder.filename());
}

// This run's folder in "temp_downloads", made at construction. Removed with
// its content when the object goes, whichever way the run ends, and on an
// interrupt before; "temp_downloads" goes too once no other run uses it.
class RunFolder {
 public:
  RunFolder() : path_(make_run_folder(kDownloadFolder, "run")), interrupted_(fs::absolute(path_)) {}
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
};

}  // namespace

int run_download(int argc, const char* const argv[]) {
  CommandOptions options;
  parse_options(argc, argv, options);
  if (!ensure_path(options.config_path, "Select config.json file", PathKind::file)) {
    return 1;
  }
  if (!ensure_path(options.output_path, "Select output folder", PathKind::folder)) {
    return 1;
  }
  const auto context = open_core_context(options.config_path);
  // The run's settings, read once, now that the configured loggers take
  // their warnings.
  BankSettings bank_settings;
  bank_settings.config_folder = path_text(config_folder_of(options.config_path));
  bank_settings.concurrency = download_concurrency_setting();
  ExtractionSettings extraction_settings;
  extraction_settings.write_timestamp = options.write_timestamp;
  extraction_settings.pass_phrase = preset_pass_phrase();
  BankClient bank(context->config, bank_settings);
  if (lies_in(options.output_path, kDownloadFolder)) {
    named_logger("GENERAL")->error(
        "Refusing output folder {}: it lies in the temporary folder {}, whose content is removed after the run.",
        quoted(path_text(options.output_path)), quoted(path_text(fs::absolute(kDownloadFolder))));
    wait_for_enter();
    return 1;
  }
  if (!bank.ca_file_is_usable()) {
    wait_for_enter();
    return 1;
  }
  settle_download_folder();
  remove_abandoned_temporaries(kDownloadFolder);
  const RunFolder folder;

  auto manifest = bank.download_manifest();
  if (!manifest) {
    throw std::runtime_error("Empty or invalid manifest.");
  }
  const std::size_t total = manifest->speaker_presets.size();
  std::vector<std::string> names;
  names.reserve(total);
  for (const auto& entry : manifest->speaker_presets) {
    names.push_back(entry->preset_name);
  }
  // The bundles are fetched several at once; their lines still come in
  // manifest order, each "Downloading:" line before the lines of its
  // failure, with the progress line (on a terminal) below them.
  ProgressLine progress(std::cerr, error_stream_is_terminal());
  const std::vector<bool> stored = bank.download_preset_bundles(
      names, path_text(folder.path()),
      [&](std::size_t index) {
        progress.clear();
        std::cout << "Downloading: " << escaped(names[index]) << std::endl;
      },
      [&](const BatchProgress& now) { progress.show(now); });
  progress.clear();
  const auto undone_downloads = static_cast<std::size_t>(std::count(stored.begin(), stored.end(), false));
  std::set<std::string> fetched;  // a name listed twice is one file
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (stored[i]) {
      fetched.insert(names[i]);
    }
  }

  ConsoleReporter console;
  const ExtractionResult extraction = extract_bundles(folder.path(), options.output_path, extraction_settings, console);
  if (!extraction.source_valid) {
    wait_for_enter();
    return 1;
  }
  // A bundle that was fetched but was gone when the conversion looked for
  // it was not converted either.
  const std::size_t missing = fetched.size() - std::min(fetched.size(), extraction.bundles_found);
  if (missing > 0) {
    named_logger("FBW")->error("{} of the downloaded bundles were gone from {} before they were converted.", missing,
                               quoted(path_text(folder.path())));
  }
  std::cout << "\nDone." << std::endl;
  // The bundles that failed to download were never there to convert.
  return finish_run(undone_downloads + extraction.bundles_undone + missing, total,
                    "bundles were not downloaded and converted");
}
