// The convert mode: settle the configuration file, the bundle folder and the
// output folder, make the core context, and unpack the bundles.

#include <iostream>
#include <memory>

#include "app/command_options.h"
#include "app/console_reporter.h"
#include "app/dispatch.h"
#include "app/options.h"
#include "app/run_settings.h"
#include "app/run_summary.h"
#include "app/workflow_start.h"
#include "app/workflows.h"
#include "convert/bundle_extraction.h"
#include "core/environment.h"
#include "core/flatbuffers_wrapper.h"

int run_convert(int argc, const char* const argv[]) {
  CommandOptions options;
  parse_options(argc, argv, options);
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
  const auto extracted =
      extract_bundles(options.input_path, options.output_path, extraction_settings(settings), console);
  if (!extracted) {
    console.problem(invalid_source_folder_text(extracted.error()));
    wait_for_enter();
    return 1;
  }
  std::cout << "\nDone." << std::endl;
  return finish_run(extracted->bundles_undone, extracted->bundles_found, "bundles were not converted");
}
