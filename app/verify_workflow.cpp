// The verify mode: settle the configuration file and the preset bank
// folder, make the core context, and check the bank and, when it has one,
// its index (with --key, the index's signature too). Reads the bank and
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
#include "core/bank_signing.h"
#include "core/flatbuffers_wrapper.h"
#include "presets/bank_index_keeping.h"

namespace {

// verify takes --key besides the paths.
constexpr OptionRules kVerifyOptions{true, false, true, false};

}  // namespace

int run_verify(int argc, const char* const argv[]) {
  CommandOptions options;
  parse_options(argc, argv, options, kVerifyOptions);
  if (!ensure_path(options.config_path, "Select config.json file", PathKind::file) ||
      !ensure_bank_folder(options.input_path, "verify", "-i <folder>")) {
    return 1;
  }
  std::shared_ptr<const PublicKey> key;
  if (!options.key_path.empty()) {
    auto loaded = load_public_key(options.key_path);
    if (!loaded) {
      std::cerr << describe(loaded.error(), options.key_path, false) << std::endl;
      wait_for_enter();
      return 1;
    }
    key = *loaded;
  }

  const RunSettings settings = read_run_settings(get_env, options);
  const auto context = open_core_context(settings);

  ConsoleReporter console;
  const std::filesystem::path bank = existing_preset_bank_folder(options.input_path);
  const auto checked = check_bank(*context, bank, settings.pass_phrase, console);
  if (!checked) {
    console.problem(invalid_bank_folder_text(checked.error()));
    wait_for_enter();
    return 1;
  }
  const std::size_t problems =
      checked->problems + check_bank_index(bank, key.get(), options.key_path, clock_seconds(), console).problems;
  std::cout << bank_check_summary(checked->presets, problems) << std::endl;
  return problems == 0 ? 0 : kExitInputsLeftUndone;
}
