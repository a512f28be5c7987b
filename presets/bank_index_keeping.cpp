/*
 * Signs a preset bank and checks a bank against its index. Signing hashes the manifest and the
 * bundles it names into an index one version above the former, signs the index's text, and stores
 * text and signature as two files beside the manifest, all under the manifest's lock. Checking
 * loads that text again, tests signature and expiry if a key is given, and then compares index and
 * folder in both directions. Both sides describe a file with the same helper, so unchanged content
 * gives an equal entry. Signing ends at its first failure and returns it, while checking reports
 * and counts a bad file and goes on to the next.
 */
#include "presets/bank_index_keeping.h"

#include <memory>
#include <set>
#include <vector>

#include "core/bank_names.h"
#include "core/bank_signing.h"
#include "core/environment.h"
#include "core/file_io.h"
#include "core/manifest_file.h"
#include "qev-presets_generated.h"

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kSecondsPerDay = 24 * 60 * 60;
// Starts with a semicolon because it ends a sentence that the problem messages leave open.
constexpr const char* kSignAgain = "; sign the bank again.";

// The sizes are compared first because for a text shorter than `end` the subtraction would wrap
// around and compare would throw.
bool ends_with(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The whole of a regular file, at most `limit` bytes; nullopt otherwise.
std::optional<std::string> read_whole(const fs::path& file, std::uintmax_t limit) {
  auto bytes = read_regular_file(file, limit);
  if (!bytes) {
    return std::nullopt;
  }
  return std::string(bytes->begin(), bytes->end());
}

// The file `name` of `folder` as the index lists it: its size and hash.
std::optional<IndexedFile> indexed_file(const fs::path& folder, const std::string& name) {
  // The size is that of the bytes read, not a separate question to the file system, so size and
  // hash describe the same content even if the file is replaced meanwhile.
  auto bytes = read_whole(folder / path_of(name), kMaxBinaryFileSize);
  if (!bytes) {
    return std::nullopt;
  }
  return IndexedFile{name, bytes->size(), sha256_hex(*bytes)};
}

// The version of the index being replaced: 0 without one.
Result<std::uint64_t, SignFailure> replaced_version(const fs::path& bank_folder) {
  const fs::path file = bank_folder / kBankIndexFileName;
  std::error_code error;
  // symlink_status does not follow links, so a link that leads nowhere counts as an index that is
  // there and fails below, instead of starting the versions again.
  if (!fs::exists(fs::symlink_status(file, error))) {
    return std::uint64_t{0};
  }
  auto text = read_whole(file, kMaxBankIndexSize);
  // For a file that could not be read, a default rejection only gives both branches one type; its
  // text is not used, as the failure below then says "it cannot be read".
  auto index = text ? parse_bank_index(*text) : Result<BankIndex, IndexRejection>(failure(IndexRejection{}));
  if (!index) {
    return failure(SignFailure{SignFailure::Kind::old_index_unreadable, kBankIndexFileName,
                               text ? describe(index.error()) : "it cannot be read"});
  }
  return index->version;
}

// Expects the caller to hold the manifest's lock, so that two signings cannot both read the same
// former version and give out the same next one.
Result<BankIndex, SignFailure> index_of_bank(const SignRequest& request) {
  const fs::path manifest_file = request.bank_folder / kManifestFileName;
  std::vector<std::uint8_t> manifest_bytes;
  const auto* manifest = read_verified_manifest(path_text(manifest_file), manifest_bytes);
  if (manifest == nullptr) {
    return failure(SignFailure{SignFailure::Kind::manifest_unreadable, kManifestFileName, {}});
  }
  BankIndex index;
  // The hash is taken from the bytes that were verified, not from a second read of the file.
  index.manifest = {kManifestFileName, manifest_bytes.size(),
                    sha256_hex(std::string_view(reinterpret_cast<const char*>(manifest_bytes.data()),
                                                manifest_bytes.size()))};
  std::set<std::string> listed;
  if (manifest->speaker_presets()) {
    for (const auto* entry : *manifest->speaker_presets()) {
      const std::string name = (entry->preset_name() ? entry->preset_name()->str() : std::string()) + kBundleExtension;
      // A preset the manifest names twice is hashed and listed once.
      if (!listed.insert(name).second) {
        continue;
      }
      // A name that is no plain file name is not looked up at all; it ends in the same failure as
      // a bundle that cannot be read.
      auto file = is_plain_file_name(name) ? indexed_file(request.bank_folder, name) : std::nullopt;
      if (!file) {
        return failure(SignFailure{SignFailure::Kind::file_unreadable, name, {}});
      }
      index.bundles.push_back(std::move(*file));
    }
  }
  auto replaced = replaced_version(request.bank_folder);
  if (!replaced) {
    return failure(replaced.error());
  }
  // The first index of a bank gets version 1, and one that replaces version 7 gets version 8.
  index.version = *replaced + 1;
  index.signed_time = request.now;
  // Times are in seconds: 30 days add 2592000 to the signing time. Without valid_days the index
  // has no end date and does not expire.
  if (request.valid_days) {
    index.valid_until = request.now + *request.valid_days * kSecondsPerDay;
  }
  index.key_id = key_id(*request.key);
  return index;
}

}  // namespace

Result<BankIndex, SignFailure> sign_bank(const SignRequest& request) {
  // The lock lives until the function returns, so reading the manifest, choosing the version and
  // placing the files all happen under it.
  FileLock lock(request.bank_folder / (std::string(kManifestFileName) + ".lock"), LockWait{});
  if (auto held = lock.result(); !held) {
    return failure(SignFailure{SignFailure::Kind::lock_not_had, std::string(kManifestFileName) + ".lock",
                               held.error().kind == LockFailure::Kind::failed ? held.error().error.message()
                               : held.error().kind == LockFailure::Kind::not_regular
                                   ? std::string("not a regular file")
                                   : std::string("another run holds it")});
  }
  auto index = index_of_bank(request);
  if (!index) {
    return index;
  }
  // The signature covers this exact text, so the same string is signed and written; making the
  // text a second time for either use would tie the signature to another string.
  const std::string text = bank_index_text(*index);
  const Signature signature = sign_bytes(*request.key, text);
  // Both are written before either is placed, so that a full disk leaves
  // the former pair.
  StagedFile index_file(request.bank_folder / kBankIndexFileName, text, FileMode::binary);
  StagedFile signature_file(request.bank_folder / kBankIndexSignatureFileName,
                            std::string_view(reinterpret_cast<const char*>(signature.data()), signature.size()),
                            FileMode::binary);
  for (StagedFile* file : {&index_file, &signature_file}) {
    if (!file->written() || !file->commit()) {
      const bool first = file == &index_file;
      return failure(SignFailure{SignFailure::Kind::not_written,
                                 first ? kBankIndexFileName : kBankIndexSignatureFileName, file->error().message()});
    }
  }
  return index;
}

std::string describe(const SignFailure& failure) {
  const std::string name = quoted(failure.name);
  // Empty without a detail, so that no sentence shows empty brackets; "it cannot be read" becomes
  // " (it cannot be read)".
  const std::string because = failure.detail.empty() ? "" : " (" + escaped(failure.detail) + ")";
  switch (failure.kind) {
    case SignFailure::Kind::lock_not_had:
      return "The lock " + name + " of the manifest was not had" + because + "; nothing was signed.";
    case SignFailure::Kind::manifest_unreadable:
      return "The manifest " + name + " cannot be read or does not verify; nothing was signed.";
    case SignFailure::Kind::file_unreadable:
      return "The bundle " + name + " cannot be read; nothing was signed.";
    case SignFailure::Kind::old_index_unreadable:
      return "The bank index " + name + " that signing replaces cannot be used" + because +
             "; its version is unknown, so nothing was signed. Restore it, or remove it and its signature to start "
             "again at version 1 (devices that accepted a later version refuse the bank until it passes that version).";
    case SignFailure::Kind::not_written:
      return "The file " + name + " could not be written" + because + "; the bank keeps its former index.";
  }
  // Reached only by a kind that has no case above.
  return "The bank was not signed.";
}

namespace {

// An index with the text it was parsed from. The text is kept because the signature is checked
// against the file's own bytes, not against a text made again from the parsed index. Without an
// index, the text is empty too.
struct IndexLoad {
  std::optional<BankIndex> index;
  std::string text;
};

// When it returns no index, it has reported one problem and added it to `problems`, so the caller
// just stops.
IndexLoad load_index(const fs::path& bank_folder, Reporter& reporter, std::size_t& problems) {
  IndexLoad load;
  const std::string file = quoted(kBankIndexFileName);
  auto text = read_whole(bank_folder / kBankIndexFileName, kMaxBankIndexSize);
  if (!text) {
    reporter.problem("The bank index " + file + " cannot be used: it cannot be read" + kSignAgain);
    ++problems;
    return load;
  }
  auto index = parse_bank_index(*text);
  if (!index) {
    reporter.problem("The bank index " + file + " cannot be used: " + describe(index.error()) + kSignAgain);
    ++problems;
    return load;
  }
  load.index = std::move(*index);
  load.text = std::move(*text);
  return load;
}

// Needs a load that has an index, since the expiry is read from it unasked. Signature and expiry
// are tested independently, so one call can report two problems.
std::size_t check_signature(const fs::path& bank_folder, const IndexLoad& load, const PublicKey& key,
                            const fs::path& key_file, std::uint64_t now, Reporter& reporter) {
  std::size_t problems = 0;
  // The limit is one byte above a signature's size, so a file that is one byte too long is still
  // read and compared, and not reported as a missing signature.
  auto signature = read_whole(bank_folder / kBankIndexSignatureFileName, kSignatureSize + 1);
  if (!signature) {
    reporter.problem("The bank index has no signature " + quoted(kBankIndexSignatureFileName) + kSignAgain);
    ++problems;
  } else if (!signature_matches(key, load.text, *signature)) {
    reporter.problem("The bank index's signature is not one of the key " + quoted(path_text(key_file)) +
                     "; sign the bank again with its private key.");
    ++problems;
  }
  if (load.index->expired_at(now)) {
    reporter.problem("The bank index expired on " + utc_text(*load.index->valid_until) + kSignAgain);
    ++problems;
  }
  return problems;
}

}  // namespace

// The key may be null: signature and expiry are then left out, but the files are still compared
// with the index. A bank without an index is a problem only if a key was given. `key_file` serves
// only the messages.
IndexCheck check_bank_index(const fs::path& bank_folder, const PublicKey* key, const fs::path& key_file,
                            std::uint64_t now, Reporter& reporter) {
  IndexCheck check;
  std::error_code error;
  if (!fs::exists(fs::symlink_status(bank_folder / kBankIndexFileName, error))) {
    if (key != nullptr) {
      reporter.problem("The bank has no index " + quoted(kBankIndexFileName) + " to check with the key " +
                       quoted(path_text(key_file)) + "; sign the bank.");
      check.problems = 1;
    }
    return check;
  }
  // Set before loading, so an index that is there but unusable gives has_index with one problem,
  // unlike a bank that has none.
  check.has_index = true;
  const IndexLoad load = load_index(bank_folder, reporter, check.problems);
  if (!load.index) {
    return check;
  }
  if (key != nullptr) {
    check.problems += check_signature(bank_folder, load, *key, key_file, now, reporter);
  }
  // The pointers lead into `load`, which outlives the list. The manifest goes first and then
  // passes the same tests as the bundles.
  std::vector<const IndexedFile*> listed{&load.index->manifest};
  for (const IndexedFile& bundle : load.index->bundles) {
    listed.push_back(&bundle);
  }
  for (const IndexedFile* file : listed) {
    std::error_code missing;
    // A missing file gets its own message; one that is there but cannot be read is reported below
    // as differing.
    if (!fs::exists(fs::symlink_status(bank_folder / path_of(file->name), missing))) {
      reporter.problem("The bank index lists " + quoted(file->name) + ", which is missing" + kSignAgain);
      ++check.problems;
      continue;
    }
    const auto found = indexed_file(bank_folder, file->name);
    if (!found || !(*found == *file)) {
      reporter.problem(quoted(file->name) + " differs from what the bank index lists (size or SHA-256)" + kSignAgain);
      ++check.problems;
    }
  }
  // The other direction: a bundle in the folder that the index does not name. Files without the
  // bundle extension, such as the lock or the index itself, are passed over.
  for (const auto& entry : sorted_folder_entries(bank_folder, error)) {
    const std::string name = path_text(entry.path().filename());
    if (ends_with(name, kBundleExtension) && load.index->find_bundle(name) == nullptr) {
      reporter.problem("Bundle " + quoted(name) + " is not listed in the bank index" + kSignAgain);
      ++check.problems;
    }
  }
  return check;
}
