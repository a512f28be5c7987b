// The verify mode: settle the configuration file and the preset bank
// folder, make the core context, and check the bank. Reads the bank and
// writes nothing but the log.

#include <iostream>
#include <memory>

#include "app/bank_check.h"
#include "app/bank_folder.h"
#include "app/command_options.h"
#include "app/console_reporter.h"
#include "app/dispatch.h"
#include "app/options.h"
#include "app/run_settings.h"
#include "app/run_summary.h"
#include "app/workflow_start.h"
#include "app/workflows.h"
#include "core/environment.h"
#include "core/flatbuffers_wrapper.h"

int run_verify(int argc, const char* const argv[]) {
  CommandOptions options;
  parse_options(argc, argv, options);
  if (!ensure_path(options.config_path, "Select config.json file", PathKind::file) ||
      !ensure_path(options.input_path, "Select Preset Bank Folder", PathKind::folder)) {
    return 1;
  }

  const RunSettings settings = read_run_settings(get_env, options);
  const auto context = open_core_context(settings);

  ConsoleReporter console;
  const auto checked =
      check_bank(*context, existing_preset_bank_folder(options.input_path), settings.pass_phrase, console);
  if (!checked) {
    console.problem(invalid_bank_folder_text(checked.error()));
    wait_for_enter();
    return 1;
  }
  std::cout << bank_check_summary(checked->presets, checked->problems) << std::endl;
  return checked->problems == 0 ? 0 : kExitInputsLeftUndone;
}
