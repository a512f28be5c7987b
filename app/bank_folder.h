#pragma once
// The preset bank folder that verify and remove work on, found as create
// names it: create keeps its bank in a folder "preset-bank", made inside
// the output folder it was given unless that one is so named already.

#include <filesystem>

// `given` when it is named "preset-bank" or has no folder "preset-bank"
// inside; otherwise that folder. Creates nothing.
//   "bank/preset-bank"                        => "bank/preset-bank"
//   "bank" (holding a folder "preset-bank")   => "bank/preset-bank"
//   "mybank" (holding none)                   => "mybank"
std::filesystem::path existing_preset_bank_folder(const std::filesystem::path& given);

