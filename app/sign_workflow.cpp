// The sign mode: the keeper's last step before publishing. Checks the bank
// as verify does and, when nothing is wrong, writes its index and the
// index's signature beside the manifest.

#include <iostream>
#include <memory>
#include <optional>
#include <string>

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
#include "core/bank_signing.h"
#include "core/environment.h"
#include "core/flatbuffers_wrapper.h"
#include "presets/bank_index_keeping.h"

namespace {

constexpr OptionRules kSignOptions{false, false, true, true};
// The length test in valid_days_of allows four digits, so a limit of 10000 or more needs that test
// changed too.
constexpr std::uint64_t kMaxValidDays = 3650;

// The whole number of days `text` gives, from 1 to kMaxValidDays.
std::optional<std::uint64_t> valid_days_of(const std::string& text) {
  // Four digits at most keep std::stoull from overflowing, and the character test refuses signs,
  // spaces and fractions. "0030" passes and gives 30; "0" and "3651" pass here but fail the range
  // test below.
  if (text.empty() || text.size() > 4 || text.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  const std::uint64_t days = std::stoull(text);
  return days >= 1 && days <= kMaxValidDays ? std::optional(days) : std::nullopt;
}

}  // namespace

// Goes from the cheap checks to the costly ones: arguments, key, bank, then signing. Returns 1
// when the run could not get as far as a checked bank, kExitInputsLeftUndone when the bank has
// problems or sign_bank fails, and 0 once signed.
int run_sign(int argc, const char* const argv[]) {
  CommandOptions options;
  parse_options(argc, argv, options, kSignOptions);
  for (const std::string& word : options.unknown_options) {
    std::cerr << "Unknown option " << quoted(word) << "." << std::endl;
  }
  std::optional<std::uint64_t> valid_days;
  if (options.valid_days) {
    valid_days = valid_days_of(*options.valid_days);
    if (!valid_days) {
      std::cerr << "--valid-days takes a whole number of days from 1 to " << kMaxValidDays << ", not "
                << quoted(*options.valid_days) << "." << std::endl;
    }
  }
  // valid_days is empty both when the option was not given and when its text was refused, so both
  // optionals are needed to tell these apart. The exit waits until here so that one run names all
  // the bad words, not just the first.
  if (!options.unknown_options.empty() || (options.valid_days && !valid_days) || !options.names.empty()) {
    for (const std::string& name : options.names) {
      std::cerr << "Unexpected argument " << quoted(name) << "." << std::endl;
    }
    std::cerr << "Nothing was signed. Exiting." << std::endl;
    return 1;
  }
  if (options.key_path.empty()) {
    std::cerr << "No private key given: sign needs --key <private key .pem>. Nothing was signed. Exiting." << std::endl;
    return 1;
  }
  // The || stops at the first failure, so the bank folder is not asked for when there is no
  // configuration file.
  if (!ensure_path(options.config_path, "Select config.json file", PathKind::file) ||
      !ensure_bank_folder(options.input_path, "sign", "-i <folder>")) {
    return 1;
  }
  // Loaded before the bank is checked, so an unusable key ends the run without that work.
  auto key = load_private_key(options.key_path);
  if (!key) {
    std::cerr << describe(key.error(), options.key_path, true) << " Nothing was signed." << std::endl;
    return 1;
  }

  // No bank folder is passed, so the context's preset folder comes from PRESET_FOLDER_PATH or the
  // default; the bank to sign reaches check_bank and sign_bank as `bank`.
  const RunSettings settings = read_run_settings(get_env, options);
  const auto context = open_core_context(settings);
  const std::filesystem::path bank = existing_preset_bank_folder(options.input_path);
  ConsoleReporter console;
  const auto checked = check_bank(*context, bank, settings.pass_phrase, console);
  if (!checked) {
    console.problem(invalid_bank_folder_text(checked.error()));
    wait_for_enter();
    return 1;
  }
  std::cout << bank_check_summary(checked->presets, checked->problems) << std::endl;
  if (checked->problems != 0) {
    std::cerr << "Nothing was signed: the bank has problems; see the messages above." << std::endl;
    return kExitInputsLeftUndone;
  }
  // `key` keeps ownership of what the request points to and must outlive the sign_bank call. An
  // empty valid_days asks for no particular term.
  SignRequest request{bank, key->get(), clock_seconds(), valid_days};
  auto signed_index = sign_bank(request);
  if (!signed_index) {
    std::cerr << describe(signed_index.error()) << std::endl;
    return kExitInputsLeftUndone;
  }
  std::cout << "Signed the preset bank " << quoted(path_text(bank)) << ": version " << signed_index->version << ", "
            << signed_index->bundles.size() << (signed_index->bundles.size() == 1 ? " bundle" : " bundles") << ", "
            << (signed_index->valid_until ? "valid until " + utc_text(*signed_index->valid_until) : "no expiry") << "."
            << std::endl;
  return 0;
}
