// The download mode: fetch the preset bank manifest and every bundle it
// lists into "temp_downloads", convert them like the convert mode, and remove
// the temporary folder again.

#include <iostream>
#include <memory>
#include <system_error>

#include "app/console_reporter.h"
#include "app/dispatch.h"
#include "app/options.h"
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
    for (const auto& entry : manifest->speaker_presets) {
      std::cout << "Downloading: " << escaped(entry->preset_name) << std::endl;
      if (!bank.download_preset_bundle(entry->preset_name, destination)) {
        ++undone;  // logged by the download
      }
    }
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
