/*
 * Decides whether a download may go on, by checking the bank's index, signature and manifest
 * against each other before bundles are fetched. begin() comes first, since the key it loads
 * selects the mode for all later steps: with key_ set a failed check stops the run, without it a
 * failure costs only a warning and the index. The index arrives either through the callback from
 * index_files() or from the copies accepted_bank() reads back. Both leave it in index_, which
 * check_manifest() may drop and remember() finally records.
 */
#include "app/download_trust.h"

#include <iostream>
#include <system_error>

#include "cloud/bank_client.h"
#include "core/bank_names.h"
#include "core/bank_signing.h"
#include "core/bank_trust.h"
#include "core/environment.h"
#include "core/manifest_file.h"
#include "cloud/http_download.h"
#include "qev-presets_generated.h"

namespace fs = std::filesystem;

DownloadTrust::DownloadTrust() = default;
DownloadTrust::~DownloadTrust() = default;

// Having no host or no configured key counts as success and leaves key_ null, which the other
// methods read as unsigned mode. A configured key that cannot be loaded is an error, so the run
// never slips from signed to unsigned mode.
bool DownloadTrust::begin(BankClient& bank, const fs::path& output_folder) {
  host_ = bank.host_url();
  key_file_ = bank.trusted_key();
  output_folder_ = output_folder;
  if (!bank.has_host() || key_file_.empty()) {
    return true;
  }
  auto key = load_public_key(path_of(key_file_));
  if (!key) {
    std::cerr << describe(key.error(), path_of(key_file_), false) << " Nothing was installed." << std::endl;
    return false;
  }
  key_ = *key;
  return true;
}

// The order of the entries matters: accept() takes the index from the front and the signature from
// the back. The callback captures `this`, so this object must outlive the returned value.
CompanionFiles DownloadTrust::index_files() {
  CompanionFiles files;
  files.files.emplace_back(kBankIndexFileName, kMaxBankIndexSize);
  if (key_) {
    files.files.emplace_back(kBankIndexSignatureFileName, kSignatureSize + 1);
  }
  files.accept = [this](const std::vector<FetchedFile>& fetched) {
    refused_ = !accept(fetched);
    return !refused_;
  };
  return files;
}

bool DownloadTrust::accept(const std::vector<FetchedFile>& fetched) {
  if (!key_) {
    // Without a key, an index only tells which bytes to expect.
    if (const auto& text = fetched.front().bytes) {
      // A parse failure leaves index_ empty, so check_manifest() later passes without comparing
      // anything.
      auto parsed = parse_bank_index(*text);
      if (parsed) {
        index_ = std::move(*parsed);
      } else {
        std::cerr << "Warning: the bank index " << quoted(kBankIndexFileName) << " cannot be used ("
                  << describe(parsed.error()) << "); the bundles are not checked against it." << std::endl;
      }
    }
    return true;
  }
  FetchedIndex index;
  index.text = fetched.front().bytes;
  index.text_failure = fetched.front().failure;
  // The signature is looked at only once the index has arrived; otherwise the index's own failure
  // is what accept_index() gets to report.
  if (index.text) {
    index.signature = fetched.back().bytes;
    index.signature_failure = fetched.back().failure;
  }
  auto accepted = accept_index(index, *key_, clock_seconds(), accepted_version(output_folder_, host_));
  if (!accepted) {
    std::cerr << describe(accepted.error(), path_of(key_file_)) << std::endl;
    return false;
  }
  index_ = std::move(*accepted);
  index_text_ = *index.text;
  return true;
}

std::unique_ptr<tolvek::qev::SpeakerPresetManifestT> DownloadTrust::accepted_bank(BankClient& bank,
                                                                                  std::string& manifest_bytes) {
  if (!key_) {
    return nullptr;
  }
  auto kept = read_accepted_bank(output_folder_, host_, kMaxManifestBytes);
  if (!kept) {
    return nullptr;
  }
  // The signature is fetched fresh and checked against the kept index text. Once the server has
  // signed a different index, its signature no longer fits the old text, and the result is
  // nullptr.
  const auto fetched = bank.download_small_files({{kBankIndexSignatureFileName, kSignatureSize + 1}});
  auto accepted = accept_index(FetchedIndex{kept->index, fetched.front().bytes, {}, fetched.front().failure}, *key_,
                               clock_seconds(), accepted_version(output_folder_, host_));
  if (!accepted) {
    return nullptr;
  }
  auto manifest = unpack_manifest(kept->manifest);
  if (!manifest) {
    return nullptr;
  }
  std::vector<std::string> bundles;
  for (const auto& entry : manifest->speaker_presets) {
    bundles.push_back(entry->preset_name + kBundleExtension);
  }
  if (!manifest_matches(*accepted, kept->manifest, bundles)) {
    return nullptr;
  }
  // Members change only after the last check has passed, so an earlier nullptr leaves this object
  // ready for the ordinary fetch.
  index_ = std::move(*accepted);
  index_text_ = std::move(kept->index);
  from_kept_copies_ = true;
  manifest_bytes = std::move(kept->manifest);
  return manifest;
}

bool DownloadTrust::check_manifest(const std::string& manifest_bytes, const std::vector<std::string>& preset_names) {
  // Without an index there is nothing to compare.
  if (!index_) {
    return true;
  }
  std::vector<std::string> bundles;
  bundles.reserve(preset_names.size());
  for (const std::string& name : preset_names) {
    bundles.push_back(name + kBundleExtension);
  }
  auto matched = manifest_matches(*index_, manifest_bytes, bundles);
  if (matched) {
    return true;
  }
  if (key_) {
    std::cerr << "The bank server's manifest is not the one its signed index lists: " << describe(matched.error())
              << "; nothing was installed. The server may be in the middle of an upload: try again later, or ask "
                 "the bank's keeper."
              << std::endl;
    return false;
  }
  std::cerr << "Warning: the bank index " << quoted(kBankIndexFileName) << " does not match the manifest ("
            << describe(matched.error()) << "); the bundles are not checked against it." << std::endl;
  // Dropping the index makes index() return null, so the bundles are not held to a list that
  // belongs to another manifest.
  index_.reset();
  return true;
}

void DownloadTrust::remember(const fs::path& output_folder, const std::string& manifest_bytes) const {
  if (!key_ || !index_) {
    return;
  }
  std::error_code error;
  fs::create_directories(output_folder, error);
  LockWait wait;
  wait.on_notice = [&] {
    std::cerr << "Waiting for " << quoted(path_text(accepted_versions_lock(output_folder)))
              << ", held by another run ..." << std::endl;
  };
  // The version goes first, and a failure here returns before the copies are written. Once version
  // 2 is recorded, an index of version 1 is refused for this host and folder. An error from
  // creating the folder skips the recording, so the warning shows that first cause.
  if (error || !record_accepted_version(output_folder, host_, index_->version, error, wait)) {
    std::cerr << "Warning: the bank's version could not be kept in "
              << quoted(path_text(output_folder / kAcceptedVersionsFileName)) << " (" << error.message()
              << "); a later download cannot tell an older bank from this one." << std::endl;
    return;
  }
  fs::path file;
  // A bank that came from the kept copies is already on disk, so it is not written again.
  if (!from_kept_copies_ &&
      !keep_accepted_bank(output_folder, host_, index_->version, AcceptedBank{index_text_, manifest_bytes}, file,
                          error, wait)) {
    std::cerr << "Warning: the bank's index and manifest could not be kept in " << quoted(path_text(file)) << " ("
              << error.message() << "); the next download --update fetches them again." << std::endl;
  }
}
