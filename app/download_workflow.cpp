// The download mode: fetch the preset bank manifest and every bundle it
// lists into "temp_downloads", convert them like the convert mode, and remove
// the temporary folder again.

#include <algorithm>
#include <iostream>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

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
#include "core/environment.h"
#include "core/flatbuffers_wrapper.h"
#include "core/logging.h"
#include "qev-presets_generated.h"

namespace fs = std::filesystem;

namespace {

const fs::path kDownloadFolder = "temp_downloads";

void remove_download_folder() {
  std::error_code error;
  fs::remove_all(kDownloadFolder, error);
  if (error) {
    throw fs::filesystem_error("remove_all", kDownloadFolder, error);
  }
}

// Removes whatever lies at "temp_downloads" and makes it an empty folder.
void reset_download_folder() {
  std::error_code error;
  const bool present = fs::exists(fs::symlink_status(kDownloadFolder, error));
  if (error && error != std::errc::no_such_file_or_directory) {
    throw fs::filesystem_error("exists", kDownloadFolder, error);
  }
  if (present) {
    remove_download_folder();
  }
  fs::create_directories(kDownloadFolder, error);
  if (error) {
    throw fs::filesystem_error("create_directories", kDownloadFolder, error);
  }
}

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
  reset_download_folder();
  const auto context = open_core_context(options.config_path);
  BankClient bank(context->config);

  std::size_t total = 0;
  std::size_t undone = 0;
  try {
    auto manifest = bank.download_manifest();
    if (!manifest) {
      throw std::runtime_error("Empty or invalid manifest.");
    }
    const std::string destination = path_text(kDownloadFolder);
    total = manifest->speaker_presets.size();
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
        names, destination,
        [&](std::size_t index) {
          progress.clear();
          std::cout << "Downloading: " << escaped(names[index]) << std::endl;
        },
        [&](const BatchProgress& now) { progress.show(now); });
    progress.clear();
    undone = static_cast<std::size_t>(std::count(stored.begin(), stored.end(), false));  // logged by the client
  } catch (const std::exception&) {
    std::error_code ignored;
    fs::remove_all(kDownloadFolder, ignored);
    throw;
  }

  ConsoleReporter console;
  const ExtractionResult extraction =
      extract_bundles(kDownloadFolder, options.output_path, ExtractionSettings{options.write_timestamp}, console);
  remove_download_folder();
  if (extraction.source_valid) {
    std::cout << "\nDone." << std::endl;
    // A bundle that was fetched but not converted is undone as well; the
    // ones that failed to download were never there to convert.
    return finish_run(undone + extraction.bundles_undone, total, "bundles were not downloaded and converted");
  }
  wait_for_enter();
  return 1;
}
