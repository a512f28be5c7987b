/*
 * Decides whether an index fetched from a bank server may be used, checks that a manifest agrees
 * with it, and remembers per host what was accepted. An index has to pass its signature, its form,
 * its expiry and its version, in that order, and the first failure becomes a refusal that describe
 * words for the user. The memory lies in the output folder: one record with the highest version
 * per host, and for each host a copy of the index and the manifest. Hosts are told apart by the
 * SHA-256 of their text, and the functions that write these files hold one common lock while they
 * do.
 */
#include "core/bank_trust.h"

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <vector>

#include "core/bank_names.h"
#include "core/bank_signing.h"
#include "core/environment.h"
#include "core/file_io.h"

namespace fs = std::filesystem;

namespace {

// A record line: "<version> <SHA-256 of the host url> <host url, escaped>";
// only the first two fields are read back.
std::map<std::string, std::uint64_t> read_record(const fs::path& file) {
  std::map<std::string, std::uint64_t> versions;
  auto bytes = read_regular_file(file, 1024 * 1024);
  // A record that cannot be had counts as empty, so accepted_version then answers 0 for every
  // host.
  if (!bytes) {
    return versions;
  }
  std::istringstream lines(std::string(bytes->begin(), bytes->end()));
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string version, host_hash;
    // At most 19 digits are taken: the largest such number, 9999999999999999999, is still below
    // 2^64, so stoull cannot overflow and throw. The digit test also keeps out signs such as in
    // "-1". A line that fails is skipped and the others still count.
    if (!(fields >> version >> host_hash) || version.size() > 19 ||
        version.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    // A new host starts at 0, and a host listed twice keeps its higher version: lines with 5 and
    // then 3 give 5.
    std::uint64_t& kept = versions[host_hash];
    kept = std::max<std::uint64_t>(kept, std::stoull(version));
  }
  return versions;
}


}  // namespace

// `now` and `highest_accepted` come from the caller, so the function touches neither the clock nor
// the disk. A highest_accepted of 0 rules out no version.
Result<BankIndex, IndexRefusal> accept_index(const FetchedIndex& fetched, const PublicKey& key, std::uint64_t now,
                                             std::uint64_t highest_accepted) {
  using Kind = IndexRefusal::Kind;
  // Absent text has two meanings: with a failure text the fetch went wrong and may succeed later,
  // without one the server has no index. The signature below is treated the same way.
  if (!fetched.text) {
    if (!fetched.text_failure.empty()) {
      return failure(IndexRefusal{Kind::unfetched, quoted(kBankIndexFileName) + " from the bank server (" +
                                                       fetched.text_failure + ")"});
    }
    return failure(IndexRefusal{Kind::index_missing, {}});
  }
  if (!fetched.signature) {
    if (!fetched.signature_failure.empty()) {
      return failure(IndexRefusal{Kind::unfetched, quoted(kBankIndexSignatureFileName) + " from the bank server (" +
                                                       fetched.signature_failure + ")"});
    }
    return failure(IndexRefusal{Kind::signature_missing, {}});
  }
  // The signature first: nothing of an index is read before it is known
  // to be the keeper's.
  if (!signature_matches(key, *fetched.text, *fetched.signature)) {
    // This parse only chooses between two refusals; the index is turned down either way. other_key
    // needs text that parses and names a key id different from the trusted key's. That id is the
    // unverified text's own claim, so it serves the message and nothing else.
    auto index = parse_bank_index(*fetched.text);
    const bool other_key = index && !index->key_id.empty() && index->key_id != key_id(key);
    return failure(IndexRefusal{other_key ? Kind::other_key : Kind::signature_wrong, {}});
  }
  auto index = parse_bank_index(*fetched.text);
  if (!index) {
    return failure(IndexRefusal{Kind::unusable, describe(index.error())});
  }
  // The detail dereferences valid_until, which relies on expired_at being true only for an index
  // that has such a date.
  if (index->expired_at(now)) {
    return failure(IndexRefusal{Kind::expired, utc_text(*index->valid_until)});
  }
  // Only a lower version is refused, so the same bank can be accepted again. With 7 as the highest
  // accepted, 7 and 8 pass, and 6 is refused with the detail "6 < 7".
  if (index->version < highest_accepted) {
    return failure(
        IndexRefusal{Kind::rollback, std::to_string(index->version) + " < " + std::to_string(highest_accepted)});
  }
  return std::move(*index);
}

// What `detail` holds depends on the kind: the file and the cause for unfetched, the parser's
// complaint for unusable, the date for expired, the two versions for rollback. The other kinds
// leave it empty. The key file is named only where the trusted key itself is in question.
std::string describe(const IndexRefusal& refusal, const fs::path& key_file) {
  const std::string key = quoted(path_text(key_file));
  switch (refusal.kind) {
    case IndexRefusal::Kind::index_missing:
      return std::string("The bank server has no bank index ") + quoted(kBankIndexFileName) +
             ", but trusted_key asks for a signed bank; ask the bank's keeper to sign it (sign) and publish the index.";
    case IndexRefusal::Kind::signature_missing:
      return std::string("The bank server has no signature ") + quoted(kBankIndexSignatureFileName) +
             " of its bank index; ask the bank's keeper to sign the bank again and publish the index and its signature.";
    case IndexRefusal::Kind::unfetched:
      return "Could not fetch " + refusal.detail +
             "; trusted_key asks for it, so nothing was installed. Try again later; if it goes on, tell the bank "
             "server's keeper.";
    case IndexRefusal::Kind::signature_wrong:
      return "The signature of the bank server's index does not verify with the trusted key " + key +
             ": the index was changed after signing, or signed by another key; nothing was installed. Ask the bank's "
             "keeper.";
    case IndexRefusal::Kind::other_key:
      return "The bank server's index is signed with another key than the trusted key " + key +
             "; nothing was installed. Ask the bank's keeper which key signs it, and do not change trusted_key on the "
             "server's word.";
    case IndexRefusal::Kind::unusable:
      return "The bank server's index cannot be used: " + refusal.detail + "; ask the bank's keeper to sign it again.";
    case IndexRefusal::Kind::expired:
      return "The bank server's index expired on " + refusal.detail +
             ": the server may be serving an old bank; ask the bank's keeper to sign it again.";
    case IndexRefusal::Kind::rollback:
      return "The bank server offers an older bank than this output folder has installed (version " + refusal.detail +
             "): the server may be serving an old bank; nothing was installed. Ask the bank's keeper.";
  }
  return "The bank server's index cannot be trusted.";
}

// Checks the manifest's bytes first and then compares the bundle names in both directions, so that
// neither list can hold a name the other lacks. It stops at the first difference. The bundles' own
// contents are not looked at here.
Result<void, IndexMismatch> manifest_matches(const BankIndex& index, std::string_view manifest_bytes,
                                             const std::vector<std::string>& bundle_names) {
  // The size is compared first, which saves hashing a manifest of the wrong length.
  if (manifest_bytes.size() != index.manifest.size || sha256_hex(manifest_bytes) != index.manifest.sha256) {
    return failure(IndexMismatch{IndexMismatch::Kind::manifest_differs, index.manifest.name});
  }
  // The set drops repeated names, makes the lookups of the second loop quick, and sorts, so the
  // first unknown name in byte order is the one reported. With a and b in the manifest but a and c
  // in the index, the answer is b, not_in_index; c is never reached.
  std::set<std::string> named(bundle_names.begin(), bundle_names.end());
  for (const std::string& name : named) {
    if (index.find_bundle(name) == nullptr) {
      return failure(IndexMismatch{IndexMismatch::Kind::not_in_index, name});
    }
  }
  for (const IndexedFile& bundle : index.bundles) {
    if (named.count(bundle.name) == 0) {
      return failure(IndexMismatch{IndexMismatch::Kind::not_in_manifest, bundle.name});
    }
  }
  return {};
}

// Gives a clause without a capital or a full stop, to be set into a longer sentence, unlike the
// text for an IndexRefusal.
std::string describe(const IndexMismatch& mismatch) {
  const std::string name = quoted(mismatch.name);
  switch (mismatch.kind) {
    case IndexMismatch::Kind::manifest_differs:
      return "the manifest " + name + " differs from what the bank's keeper published";
    case IndexMismatch::Kind::not_in_index:
      return "the manifest lists the bundle " + name + ", which the bank index does not";
    case IndexMismatch::Kind::not_in_manifest:
      return "the bank index lists the bundle " + name + ", which the manifest does not";
  }
  return "the manifest and the bank index disagree";
}

// Returns 0 for a host with no entry, which as highest_accepted lets any version through. The host
// must be spelled exactly as it was when recorded, since only its hash is compared.
std::uint64_t accepted_version(const fs::path& output_folder, const std::string& host) {
  const auto versions = read_record(output_folder / kAcceptedVersionsFileName);
  const auto found = versions.find(sha256_hex(host));
  return found == versions.end() ? 0 : found->second;
}

namespace {

// The hash stands in for the host in the name, so slashes or colons in a url never reach the file
// system and each host has its own pair of files.
fs::path accepted_bank_file(const fs::path& output_folder, const std::string& host_hash, bool index) {
  return output_folder / ((index ? "qev-accepted-index-" : "qev-accepted-manifest-") + host_hash +
                          (index ? ".json" : ".bin"));
}

}  // namespace

// Returns the two files as they lie on disk, without verifying them. No lock is taken, so a read
// that falls between the two writes of keep_accepted_bank can pair a new manifest with an old
// index; the caller has to check the pair. If either file cannot be had, there is no bank.
std::optional<AcceptedBank> read_accepted_bank(const fs::path& output_folder, const std::string& host,
                                               std::uintmax_t max_manifest_bytes) {
  const std::string host_hash = sha256_hex(host);
  auto index = read_regular_file(accepted_bank_file(output_folder, host_hash, true), kMaxBankIndexSize);
  auto manifest = read_regular_file(accepted_bank_file(output_folder, host_hash, false), max_manifest_bytes);
  if (!index || !manifest) {
    return std::nullopt;
  }
  return AcceptedBank{std::string(index->begin(), index->end()), std::string(manifest->begin(), manifest->end())};
}

namespace {

// Holds the lock of the record of accepted versions; false with `error`
// when it cannot be had.
bool lock_record(const fs::path& output_folder, std::optional<FileLock>& lock, std::error_code& error,
                 const LockWait& wait) {
  lock.emplace(accepted_versions_lock(output_folder), wait);
  if (auto held = lock->result(); !held) {
    error = held.error().error ? held.error().error : std::make_error_code(std::errc::resource_unavailable_try_again);
    return false;
  }
  return true;
}

}  // namespace

// The lock is a file of its own beside the record, shared by both writers below, so storing a bank
// and recording a version exclude each other.
fs::path accepted_versions_lock(const fs::path& output_folder) {
  return output_folder / (std::string(kAcceptedVersionsFileName) + ".lock");
}

// `file` is set before each step that can fail, so on false it names the path concerned, be it the
// lock, the manifest or the index. The version is only compared here; entering it in the record is
// left to record_accepted_version.
bool keep_accepted_bank(const fs::path& output_folder, const std::string& host, std::uint64_t version,
                        const AcceptedBank& bank, fs::path& file, std::error_code& error, const LockWait& wait) {
  std::optional<FileLock> lock;
  file = accepted_versions_lock(output_folder);
  if (!lock_record(output_folder, lock, error, wait)) {
    return false;
  }
  const std::string host_hash = sha256_hex(host);
  const auto versions = read_record(output_folder / kAcceptedVersionsFileName);
  // Once a newer version is recorded, its files stay and the call still succeeds. With 7 recorded,
  // version 6 writes nothing, while 7 writes its pair again.
  if (const auto found = versions.find(host_hash); found != versions.end() && found->second > version) {
    return true;
  }
  // The index last: until both are in place the pair does not verify, and
  // the next update fetches them again.
  for (const bool index : {false, true}) {
    file = accepted_bank_file(output_folder, host_hash, index);
    if (auto written = write_file_atomically(file, index ? bank.index : bank.manifest, FileMode::binary); !written) {
      error = written.error();
      return false;
    }
  }
  return true;
}

bool record_accepted_version(const fs::path& output_folder, const std::string& host, std::uint64_t version,
                             std::error_code& error, const LockWait& wait) {
  const fs::path file = output_folder / kAcceptedVersionsFileName;
  // Two downloads into one folder at once must not lower each other's.
  std::optional<FileLock> lock;
  if (!lock_record(output_folder, lock, error, wait)) {
    return false;
  }
  // Read only after the lock is held: the whole file is rewritten from this map, so an entry added
  // by another process between an earlier read and the write would be lost.
  auto versions = read_record(file);
  const std::string host_hash = sha256_hex(host);
  if (const auto found = versions.find(host_hash); found != versions.end() && found->second >= version) {
    return true;  // kept already: an update of an unchanged bank writes nothing
  }
  // Reached only when the host is new or its version rises, so a recorded version never goes down.
  versions[host_hash] = version;
  // The host's own text is kept for people, escaped so that it stays on
  // its line; the other hosts' lines keep only what is read back.
  std::string text;
  for (const auto& [hash, kept] : versions) {
    // The version and the hash must stay the first two fields, parted by white space, because
    // read_record takes them in that order and ignores the rest of the line.
    text += std::to_string(kept) + " " + hash + (hash == host_hash ? " " + escaped(host) : "") + "\n";
  }
  auto written = write_file_atomically(file, text, FileMode::binary);
  if (!written) {
    error = written.error();
  }
  return written.ok();
}
