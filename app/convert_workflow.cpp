// The convert mode: settle the configuration file, the bundle folder and the
// output folder, make the core context, and unpack the bundles.

#include <filesystem>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/command_options.h"
#include "app/console_reporter.h"
#include "app/device_sync.h"
#include "app/dispatch.h"
#include "app/options.h"
#include "app/run_settings.h"
#include "app/run_summary.h"
#include "app/workflow_start.h"
#include "app/workflows.h"
#include "convert/bundle_extraction.h"
#include "core/environment.h"
#include "core/file_io.h"
#include "core/flatbuffers_wrapper.h"

namespace fs = std::filesystem;

namespace {

// The bundles of `bundle_files` to convert: with --update, those whose
// bundle file or device files differ from what the record holds; the rest
// are counted as up to date.
std::vector<fs::path> bundles_to_convert(const std::vector<fs::path>& bundle_files, DeviceSync& device) {
  std::vector<fs::path> chosen;
  for (const fs::path& file : bundle_files) {
    const std::string name = path_text(file.filename());
    if (device.options().update) {
      const auto bytes = read_regular_file(file, kMaxBinaryFileSize);
      if (bytes) {
        const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
        if (device.up_to_date(name, BundleVersion{recorded_file(name, text), std::nullopt})) {
          device.count_up_to_date(name);
          continue;
        }
      }
    }
    chosen.push_back(file);
  }
  return chosen;
}

}  // namespace

int run_convert(int argc, const char* const argv[]) {
  CommandOptions options;
  parse_options(argc, argv, options, kSyncOptions);
  if (!sync_options_are_usable(options)) {
    return 1;
  }
  if (!ensure_path(options.config_path, "Select config.json file", PathKind::file) ||
      !ensure_path(options.input_path, "Select folder containing .qevspk bundles", PathKind::folder) ||
      !ensure_path(options.output_path, "Select output folder", PathKind::folder)) {
    return 1;
  }

  // Made for what its construction does, although nothing below uses it:
  // it sets up the configured loggers that extraction writes to, and
  // rewrites a missing or invalid config.json.
  const RunSettings settings = read_run_settings(get_env, options);
  const auto context = open_core_context(settings);

  ConsoleReporter console;
  if (!fs::exists(options.input_path) || !fs::is_directory(options.input_path)) {
    console.problem(invalid_source_folder_text(InvalidSourceFolder{options.input_path}));
    wait_for_enter();
    return 1;
  }
  DeviceSync device(options.output_path, folder_source(options.input_path), sync_options(options), console);
  const std::vector<fs::path> bundle_files = bundle_files_of(options.input_path);
  std::set<std::string> current;
  for (const fs::path& file : bundle_files) {
    current.insert(path_text(file.filename()));
  }
  const std::vector<fs::path> chosen = bundles_to_convert(bundle_files, device);
  if (options.dry_run) {
    for (const fs::path& file : chosen) {
      console.progress("Would convert: " + quoted(path_text(file.filename())));
    }
    device.conclude({}, current, true);
    device.report_summary(chosen.size(), "to convert");
    std::cout << "\nDone." << std::endl;
    return 0;
  }
  Extraction extraction(options.output_path, extraction_settings(settings), console);
  for (const fs::path& file : chosen) {
    extraction.convert_bundle(file);
  }
  // A folder whose bundles are all up to date is no empty folder.
  const ExtractionCounts counts = bundle_files.empty() ? extraction.conclude(options.input_path) : extraction.result();
  if (options.write_timestamp && !bundle_files.empty()) {
    device.settle_timestamp(path_text(bundle_files.back().filename()));
  }
  device.conclude(extraction.installed(), current, counts.bundles_undone == 0);
  device.report_summary(chosen.size(), "converted");
  std::cout << "\nDone." << std::endl;
  return finish_run(counts.bundles_undone, counts.bundles_found, "bundles were not converted");
}
