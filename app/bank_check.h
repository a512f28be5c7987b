#pragma once
// The check of a whole preset bank before it is published: does the
// manifest verify, does every entry have its bundle and every bundle its
// entry, does every bundle verify, pass the configuration's rules (the same
// as create's), carry its file's name and hold preset files that decrypt,
// and are its names plain file names and distinct from the others of the
// bank on every platform. Reads the bank and writes nothing; each problem
// is one problem line for the caller's Reporter.

#include <cstddef>
#include <filesystem>
#include <string>

#include "core/reporter.h"
#include "core/result.h"

class FlatBuffersWrapper;

// What a check looked at and found.
struct BankCheckCounts {
  // Presets looked at (named by a manifest entry, a bundle file or both),
  // and the problems reported.
  std::size_t presets = 0;
  std::size_t problems = 0;
};

// Why a bank was not checked at all: `folder` is not a folder.
struct InvalidBankFolder {
  std::filesystem::path folder;
};

// The line for a bank that was not checked:
//   "Invalid preset bank folder: <quoted path>"
std::string invalid_bank_folder_text(const InvalidBankFolder& reason);

// Checks the bank in `bank_folder` with the context's configuration,
// decrypting with `pass_phrase`. Each bundle file is read once, and the
// plaintexts are dropped. A missing or unreadable manifest is one problem;
// the bundles are still checked then, but none is reported as unlisted.
// An entry with the bundle extension that is no regular file (nor a link
// to one) is one problem, and is never opened. A bundle that does not fit
// in the memory this process may take is one problem; the check goes on.
// Answers InvalidBankFolder, reporting nothing, when `bank_folder` is no
// folder. Problem lines (quoted names), the clashes of names after all others:
//   The manifest <path> is missing.
//   The manifest <path> cannot be read or does not verify.
//   The manifest lists the preset <name>, but its bundle <file> is missing.
//   Bundle <file> is not listed in the manifest; remove takes it away when given the preset name <name>.
//     (the part after ";" only when <name> is a plain file name, which remove takes)
//   Bundle <file> is not a regular file but <what>.
//     (a folder, a named pipe, a device, a dangling link, a link to a folder, ...)
//   Bundle <file> is not a valid preset bundle.
//   Bundle <file>: there is not enough memory to check it.
//   Bundle <file>: its metadata does not pass the configuration: <reason>.
//   Bundle <file>: its preset_name <name> differs from its file name.
//   Bundle <file>: its preset file <name> does not decrypt with the pass phrase setting QEV_PRESET_PASSPHRASE (<error>).
//   Bundle <file>: <the clash_text of app/name_collisions.h>.
// (the configuration's rules include that every name the preset gives a
// file, its device folder and device files too, is a plain file name of
// at most kMaxFileNameBytes bytes)
Result<BankCheckCounts, InvalidBankFolder> check_bank(const FlatBuffersWrapper& context,
                                                     const std::filesystem::path& bank_folder,
                                                     const std::string& pass_phrase, Reporter& reporter);

// The closing line of a check: the counts with thousands separators, each
// noun singular for 1.
//   (1, 0)    => "1 preset checked, 0 problems"
//   (1234, 1) => "1,234 presets checked, 1 problem"
std::string bank_check_summary(std::size_t presets, std::size_t problems);
