#pragma once
// What a download checks its bank against: the bank index, fetched beside
// the manifest (in its batch, so that it costs no round trip of its own)
// and checked before the manifest is read. With a `trusted_key` for the
// host, the index must be signed with that key, current and not older
// than the one this output folder accepted last, and the manifest must be
// the one it lists: the run stops otherwise, before any bundle is fetched.
// Without one, an index the server offers is used when the manifest
// matches it, and a mismatch is one warning line (a bank without an index
// downloads as always).

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/bank_index.h"

#include "cloud/bank_client.h"

class PublicKey;
namespace tolvek::qev {
struct SpeakerPresetManifestT;
}  // namespace tolvek::qev

class DownloadTrust {
 public:
  DownloadTrust();
  ~DownloadTrust();

  // Loads the trusted key. False after the line on the error stream: the
  // run stops.
  bool begin(BankClient& bank, const std::filesystem::path& output_folder);

  // The index (and with a trusted key its signature), for
  // BankClient::download_manifest to fetch beside the manifest; its check
  // answers false after the line on the error stream, and refused() is
  // true from then on: the run stops.
  CompanionFiles index_files();
  bool refused() const { return refused_; }

  // Checks the manifest's bytes and its presets' names against the index.
  // False after the line on the error stream: the run stops.
  bool check_manifest(const std::string& manifest_bytes, const std::vector<std::string>& preset_names);

  // The index the bundles are checked with, or null.
  const BankIndex* index() const { return index_ ? &*index_ : nullptr; }

  // With a trusted key: the bank this output folder accepted last from the
  // host, when the server's signature still signs its index (fetched
  // alone: one small request), that index is current and not older than
  // the accepted version, and its manifest is the one it lists. Its
  // manifest then, with its bytes in `manifest_bytes`, and index() is its
  // index; otherwise nullptr and nothing said: the run fetches manifest,
  // index and signature as ever, and they answer for themselves.
  std::unique_ptr<tolvek::qev::SpeakerPresetManifestT> accepted_bank(BankClient& bank, std::string& manifest_bytes);

  // Keeps the version of a trusted index in the output folder's record, so
  // that no later run accepts an older one from the host, and the index's
  // and the manifest's bytes for accepted_bank().
  void remember(const std::filesystem::path& output_folder, const std::string& manifest_bytes) const;

 private:
  std::shared_ptr<const PublicKey> key_;
  std::string key_file_;
  std::string host_;
  std::optional<BankIndex> index_;
  std::string index_text_;  // the trusted index's bytes
  bool from_kept_copies_ = false;  // accepted_bank() found the bank
  std::filesystem::path output_folder_;
  bool refused_ = false;

  // Takes the fetched index (and signature), as index_files() describes.
  bool accept(const std::vector<FetchedFile>& fetched);
};
