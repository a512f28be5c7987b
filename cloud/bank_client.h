#pragma once
// BankClient: the client side of the cloud preset bank, which fetches the
// bank's manifest and its preset bundles from the first configured cloud
// host.
//
// The configuration is read once, when the client is made: it keeps the
// host's URL, so the client does not depend on the core context living on.
// Every transfer of a download run goes through one client, which is where
// the state shared between transfers belongs.
//
// Failures are answered with none or false and logged on "FBW"; a client
// without a usable host logs the warning "No QEV cloud host configured.
// Can't download preset bank." at every call and requests nothing.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace tolvek::qev {
struct Config;
struct SpeakerPresetManifestT;
}  // namespace tolvek::qev

class BankClient {
 public:
  // Takes the first of the configuration's cloud hosts; none when
  // `config` is nullptr, the list is missing or empty, or that host has no
  // URL. The host's `ca_file`, when set, is taken relative to the folder of
  // config.json (CONFIG_FOLDER_PATH) as it is now.
  explicit BankClient(const tolvek::qev::Config* config);

  BankClient(const BankClient&) = delete;
  BankClient& operator=(const BankClient&) = delete;
  BankClient(BankClient&&) = default;
  BankClient& operator=(BankClient&&) = default;

  bool has_host() const { return host_url_.has_value(); }

  // The bank's manifest in object form (at most kMaxManifestBytes), or
  // nullptr after logging why. The
  // file passes through a folder of its own in the system's temporary
  // folder, removed again before returning. Throws filesystem_error when
  // that folder cannot be made or removed.
  std::unique_ptr<tolvek::qev::SpeakerPresetManifestT> download_manifest();

  // Stores the bundle of `preset_name` (the name + ".qevspk") in
  // `destination_folder`, or in the preset bank folder (PRESET_FOLDER_PATH,
  // read at each call) when none is given. Names that are no plain file
  // name are refused before anything is requested. Returns true when the
  // file was stored (at most kMaxBundleBytes).
  bool download_preset_bundle(const std::string& preset_name,
                              const std::optional<std::string>& destination_folder = std::nullopt);

 private:
  // The host's URL, or nullptr after the warning when there is none.
  const std::string* host_or_warn() const;
  // GET of `url` into `destination`, a body of at most `max_bytes`, without
  // credentials: every transfer of this client passes here. A failure is
  // logged with its reason ("Download of <url> failed: <reason>").
  bool fetch(const std::string& url, const std::string& destination, std::uint64_t max_bytes);

  std::optional<std::string> host_url_;
  std::string ca_file_;  // empty: the system's certificates
};
