/*
 * Swaps a path for its bank folder when that exists.
 */
#include "app/bank_folder.h"

#include <system_error>

#include "core/bank_names.h"

std::filesystem::path existing_preset_bank_folder(const std::filesystem::path& given) {
  const std::filesystem::path bank = preset_bank_folder_of(given);
  // With `error` passed, a failed lookup yields false instead of throwing.
  std::error_code error;
  return std::filesystem::is_directory(bank, error) ? bank : given;
}
