#pragma once
// The preset bank index: what a bank's keeper published, so that a device
// can tell those bytes from any others. It lists the manifest and every
// bundle by file name with its size and SHA-256, and carries the bank's
// version (a counter that each signing raises by one), the time it was
// signed and, optionally, the time after which it may no longer be
// accepted. It is JSON text (the schema qev-bank-index.fbs) beside the
// manifest; the detached Ed25519 signature over its exact bytes lies beside
// it (bank_signing.h).
//
//   {
//     "format": "qev-preset-bank-index 1",
//     "version": 3,
//     "signed_time": 1797580800,
//     "valid_until": 1800172800,
//     "key_id": "5c1f...",
//     "manifest": { "name": "qev-preset-bank-manifest.bin", "size": 212, "sha256": "9f86..." },
//     "bundles": [ { "name": "Blank.qevspk", "size": 1544, "sha256": "e3b0..." }, ... ]
//   }
//
// Reading trusts nothing in the text: every name must be a plain file name
// within kMaxFileNameBytes (a bundle's ending in ".qevspk"), every hash 64
// lower-case hexadecimal digits, and no bundle listed twice.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

inline constexpr const char* kBankIndexFileName = "qev-preset-bank-index.json";
inline constexpr const char* kBankIndexSignatureFileName = "qev-preset-bank-index.json.sig";
inline constexpr const char* kBankIndexFormat = "qev-preset-bank-index 1";
// An index of a bank of 100,000 presets is about 15 MB.
inline constexpr std::uintmax_t kMaxBankIndexSize = 32u * 1024 * 1024;

struct IndexedFile {
  std::string name;
  std::uint64_t size = 0;
  std::string sha256;  // 64 lower-case hexadecimal digits

  bool operator==(const IndexedFile& other) const {
    return name == other.name && size == other.size && sha256 == other.sha256;
  }
};

struct BankIndex {
  std::uint64_t version = 0;
  std::uint64_t signed_time = 0;  // seconds since 1970-01-01 00:00 UTC
  std::optional<std::uint64_t> valid_until;
  std::string key_id;
  IndexedFile manifest;
  std::vector<IndexedFile> bundles;  // in byte order of their names (find_bundle needs it)

  // The bundle listed under `name`, or null.
  const IndexedFile* find_bundle(std::string_view name) const;
  // True when the index has an expiry and `now` is past it.
  bool expired_at(std::uint64_t now) const { return valid_until && now > *valid_until; }
};

// Why a text is not a usable index. `detail` is the parser's message
// (not_an_index) or the name or value concerned.
struct IndexRejection {
  enum class Kind { not_an_index, unknown_format, bad_name, bad_hash, listed_twice };
  Kind kind;
  std::string detail;
};

// The index that `text` holds.
Result<BankIndex, IndexRejection> parse_bank_index(const std::string& text);

// The text of `index`: its bundles sorted by name, two-blank indentation,
// names in UTF-8 as they are, a final line break. The same index always
// gives the same bytes.
std::string bank_index_text(BankIndex index);

// The system clock in seconds since 1970-01-01 00:00 UTC: the time of a
// signing, and the time an index's expiry is checked against.
std::uint64_t clock_seconds();

// `seconds` since 1970 as "2026-12-18 06:00:00 UTC".
std::string utc_text(std::uint64_t seconds);

// One line for the person running the tool, without the file's name:
//   "it is no preset bank index (<parser message>)"
//   "it lists the bundle "X.qevspk" twice"
std::string describe(const IndexRejection& rejection);
