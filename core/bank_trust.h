#pragma once
// A device's side of the bank index: whether an index fetched from a bank
// server may be trusted, and the record of the versions a device folder has
// accepted, which keeps a server from handing out an older signed bank
// (rollback) once a newer one was installed.
//
// With a trusted key, an index is accepted only when it is there, its
// signature is the key's, it has not expired and its version is not lower
// than the highest this output folder accepted from the same host. Without
// a key, an index that reads is used to check the bundles, but nothing
// about it is trusted (no signature, expiry or rollback check).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/bank_index.h"
#include "core/file_io.h"
#include "core/result.h"

class PublicKey;

// Why a fetched index is not accepted.
struct IndexRefusal {
  enum class Kind {
    index_missing,      // the server has no index
    signature_missing,  // the server has no signature
    unfetched,          // the index or its signature could not be fetched (detail: its name and why)
    signature_wrong,    // the signature is not the trusted key's
    other_key,          // ... and the index names another key than the trusted one
    unusable,           // the index does not read (detail: the reason)
    expired,            // detail: the time it expired, as UTC text
    rollback,           // detail: "<offered> < <accepted>"
  };
  Kind kind;
  std::string detail;
};

struct FetchedIndex {
  std::optional<std::string> text;       // the index's bytes, when the server had it
  std::optional<std::string> signature;  // the signature's bytes, when the server had it
  // Why the index or the signature is missing when the server did not
  // answer that it has none (a failed transfer, a refused body); empty
  // otherwise.
  std::string text_failure;
  std::string signature_failure;
};

// The index to check the bundles with. `highest_accepted` is what
// accepted_versions() gave for the host (0 without one).
Result<BankIndex, IndexRefusal> accept_index(const FetchedIndex& fetched, const PublicKey& key, std::uint64_t now,
                                             std::uint64_t highest_accepted);

// One line for the person running the tool, ending in what to do:
//   "The bank server's index is signed with another key than the trusted key "k.pem"; ask the bank's keeper
//    which key signs it, and do not change trusted_key on the server's word."
std::string describe(const IndexRefusal& refusal, const std::filesystem::path& key_file);

// Why the manifest and an index disagree; `name` is the file concerned.
struct IndexMismatch {
  enum class Kind { manifest_differs, not_in_index, not_in_manifest };
  Kind kind;
  std::string name;
};

// Whether the manifest bytes are those the index lists, and the manifest's
// entries (`bundle_names`: each preset name with the bundle extension) the
// index's bundles, no more and no fewer.
Result<void, IndexMismatch> manifest_matches(const BankIndex& index, std::string_view manifest_bytes,
                                             const std::vector<std::string>& bundle_names);

std::string describe(const IndexMismatch& mismatch);

// The record of accepted index versions in an output folder (outside
// "speaker-presets", so it never goes onto a device): one line per host,
// "<version> <host url>". A record that is missing or does not read is
// taken as empty.
inline constexpr const char* kAcceptedVersionsFileName = "qev-preset-bank-versions.txt";

std::uint64_t accepted_version(const std::filesystem::path& output_folder, const std::string& host);

// The exact bytes of the last signed index an output folder accepted from
// a host, and of the manifest that index listed. An update asks the server
// for the index's signature alone: when it still signs these bytes (and
// the index is current and not older than the accepted version), the
// server's bank is this one, and neither index nor manifest is fetched
// again. Kept in the output folder (outside "speaker-presets") as
// "qev-accepted-index-<SHA-256 of the host url>.json" and
// "qev-accepted-manifest-<...>.bin". What is read back is trusted only
// after the signature and the index's hash of the manifest say so.
struct AcceptedBank {
  std::string index;
  std::string manifest;
};

// None when either file is missing, not a regular file or larger than its
// limit (`max_manifest_bytes` for the manifest, kMaxBankIndexSize).
std::optional<AcceptedBank> read_accepted_bank(const std::filesystem::path& output_folder, const std::string& host,
                                               std::uintmax_t max_manifest_bytes);

// Raises the host's version in the record to `version` (never lowers it),
// by a temporary file and a rename. False when the record could not be
// written; `error` holds the system's reason.
// `wait` says how long to wait for the record's lock, and what to tell
// meanwhile.
bool record_accepted_version(const std::filesystem::path& output_folder, const std::string& host,
                             std::uint64_t version, std::error_code& error, const LockWait& wait = {});

// Keeps the bytes of `bank` (the index of `version` and its manifest) for
// read_accepted_bank(), each by a temporary file and a rename, under the
// record's lock; not when the record holds a higher version (another run
// accepted a newer bank meanwhile, and its copies stay). False when a copy
// could not be written; `file` and `error` then name it and the system's
// reason.
bool keep_accepted_bank(const std::filesystem::path& output_folder, const std::string& host, std::uint64_t version,
                        const AcceptedBank& bank, std::filesystem::path& file, std::error_code& error,
                        const LockWait& wait = {});

// The lock both of the above take.
std::filesystem::path accepted_versions_lock(const std::filesystem::path& output_folder);
