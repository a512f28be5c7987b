#pragma once
// The keeper's side of the bank index (core/bank_index.h): signing a bank
// folder, and checking that a bank folder is still what its index says.
//
// Signing lists the manifest and the bundle of every preset the manifest
// names, each read and hashed from the folder, under the manifest's lock
// (so that no create or remove changes the bank half-way), gives the index
// the version one above the index it replaces, and places the index and
// then its signature, each by a temporary file and a rename.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/bank_index.h"
#include "core/reporter.h"
#include "core/result.h"

class PrivateKey;
class PublicKey;

struct SignRequest {
  std::filesystem::path bank_folder;
  const PrivateKey* key = nullptr;
  std::uint64_t now = 0;                    // seconds since 1970-01-01 00:00 UTC
  std::optional<std::uint64_t> valid_days;  // the index expires `valid_days` days after `now`
};

// Why a bank was not signed; `name` is the file concerned.
struct SignFailure {
  enum class Kind {
    lock_not_had,         // the manifest's lock
    manifest_unreadable,  // missing, unreadable or not verifying
    file_unreadable,      // a bundle the manifest names, or the manifest
    old_index_unreadable, // the index to be replaced (its version is unknown)
    not_written,          // the index or its signature could not be placed
  };
  Kind kind;
  std::string name;
  std::string detail;  // the system's reason, where there is one
};

// Signs the bank; answers the index written.
Result<BankIndex, SignFailure> sign_bank(const SignRequest& request);

// One line for the person running the tool.
std::string describe(const SignFailure& failure);

// What check_bank_index found.
struct IndexCheck {
  bool has_index = false;
  std::size_t problems = 0;
};

// Checks the index of the bank in `bank_folder`, when it has one: the
// index reads, every file it lists is there with its size and SHA-256, and
// every bundle of the folder is listed; given `key`, the signature is the
// key's and the index has not expired at `now`. Each problem is one line
// for `reporter`, ending in what to do:
//   The bank index <file> cannot be used: <reason>; sign the bank again.
//   The bank index lists <file>, which is missing; sign the bank again.
//   <file> differs from what the bank index lists (size or SHA-256); sign the bank again.
//   Bundle <file> is not listed in the bank index; sign the bank again.
//   The bank index has no signature <file>; sign the bank again.
//   The bank index's signature is not one of the key <key file>; sign the bank again with its private key.
//   The bank index expired on <UTC date and time>; sign the bank again.
IndexCheck check_bank_index(const std::filesystem::path& bank_folder, const PublicKey* key,
                            const std::filesystem::path& key_file, std::uint64_t now, Reporter& reporter);
