#include "app/bank_folder.h"

#include <system_error>

namespace {

constexpr const char* kPresetBankFolderName = "preset-bank";

}  // namespace

std::filesystem::path existing_preset_bank_folder(const std::filesystem::path& given) {
  if (given.filename() == std::filesystem::path(kPresetBankFolderName)) {
    return given;
  }
  const std::filesystem::path inside = given / kPresetBankFolderName;
  std::error_code error;
  return std::filesystem::is_directory(inside, error) ? inside : given;
}
