#pragma once
// BankClient: the client side of the cloud preset bank, which fetches the
// bank's manifest and its preset bundles from the first configured cloud
// host.
//
// The configuration is read once, when the client is made: it keeps the
// host's URL, so the client does not depend on the core context living on.
// Its other settings come from the workflow (BankSettings); the client
// reads no environment variable.
// Every transfer of a download run goes through one client, in one
// transfer session: the connection that brought the manifest carries the
// bundles. The bundles of a bank are fetched as one batch
// (download_preset_bundles): a bounded number at once over reused
// connections, HTTP/2 where the server offers it over TLS.
//
// Failures are answered with none or false and logged on "FBW"; a client
// without a usable host logs the warning "No QEV cloud host configured.
// Can't download preset bank." at every call and requests nothing.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cloud/http_download.h"
#include "core/bank_names.h"
#include "core/file_io.h"
#include "core/result.h"

namespace tolvek::qev {
struct Config;
struct SpeakerPresetManifestT;
}  // namespace tolvek::qev
struct BankIndex;

// Transfers in flight at once unless the run's settings say otherwise
// (QEV_DOWNLOAD_CONCURRENCY, app/run_settings.h), and the most they may say. 64 from bench/download.sh: 1,000
// bundles at a 20 ms round trip download (fetched and converted) in 0.85 s
// over HTTP/1.1 and 1.0 s over HTTP/2 with TLS at 64, against 1.0 and 1.16 s
// at 32; 100 and 128 at once were no faster. Over HTTP/1.1 that is up to 64
// connections to the server for the few seconds of a download; over HTTP/2
// one connection (nginx allows 128 streams on it by default). The most
// stays within what a server offers HTTP/2 streams for and keeps memory
// small (peak RSS 24 MB at 128).
inline constexpr std::size_t kDefaultDownloadConcurrency = 64;
inline constexpr std::size_t kMaxDownloadConcurrency = 128;

// The largest CA file accepted: far above any certificate bundle's
// (the system's own holds about 200 KiB).
inline constexpr std::uintmax_t kMaxCaFileBytes = 16u * 1024 * 1024;

// Why the host's CA file cannot be used: the file as configured and what
// reading it answered.
struct CaFileProblem {
  std::string file;
  ReadFailure failure;
};

// The line for it:
//   "The CA file <quoted file> cannot be used: <reason>."
// with the reason "not a regular file", "<size> bytes, more than the
// <kMaxCaFileBytes> a CA file may have", or the system's message.
std::string describe(const CaFileProblem& problem);

// What a client is told beyond the configuration, settled by the workflow
// when the run starts.
struct BankSettings {
  // The folder of config.json: a relative `ca_file` of the host is taken
  // from here (the working folder when empty).
  std::string config_folder;
  // The preset bank folder: where download_preset_bundle stores a bundle
  // when it is given no folder.
  std::string preset_folder = kDefaultPresetFolder;
  // Bundles in flight at once, from 1 to kMaxDownloadConcurrency.
  std::size_t concurrency = kDefaultDownloadConcurrency;
};

// What a caller of a batch may add beyond its lines.
struct BatchControl {
  // Called once for every name as soon as its transfer has ended, in the
  // order the transfers end (at once for a name that is refused), with
  // whether its file was stored; a name listed twice is called for twice,
  // when its one transfer ends.
  std::function<void(std::size_t index, bool stored)> on_ended;
  // When it turns true (on any thread), the transfers in flight are
  // stopped and none more start. Once the batch is over, the bundles whose
  // transfers had ended before are reported in their places; the stopped
  // ones are neither reported nor logged.
  const std::atomic<bool>* stop = nullptr;
  // When set, each bundle's transfer is cut at the size this index lists
  // for it, and a fetched bundle whose size or SHA-256 is not the listed
  // one is removed and counted as not stored, with the line "The bundle
  // <file> differs from what the bank's keeper published ...".
  const BankIndex* index = nullptr;
};

// A small file of the bank as it was fetched.
struct FetchedFile {
  std::optional<std::string> bytes;  // nullopt when it was not fetched
  // Why it was not fetched (describe() of the transfer's failure); empty
  // when it was, and when the server answered that it has no such file
  // (404 or 410): a bank may well have no index.
  std::string failure;
};

// Small files of the bank fetched beside the manifest (the bank index and
// its signature), so that they cost no round trip of their own.
struct CompanionFiles {
  // Each file's name and the most bytes it may have.
  std::vector<std::pair<std::string, std::uint64_t>> files;
  // Called once the batch has ended, with each file in the order of
  // `files` (a failure is not logged). When it answers false, the
  // manifest is dropped unread and download_manifest answers nullptr
  // without a line of its own.
  std::function<bool(const std::vector<FetchedFile>& fetched)> accept;
};

class BankClient {
 public:
  // Takes the first of the configuration's cloud hosts; none when
  // `config` is nullptr, the list is missing or empty, or that host has no
  // URL.
  BankClient(const tolvek::qev::Config* config, const BankSettings& settings);

  BankClient(const BankClient&) = delete;
  BankClient& operator=(const BankClient&) = delete;
  BankClient(BankClient&&) = default;
  BankClient& operator=(BankClient&&) = default;

  bool has_host() const { return host_url_.has_value(); }

  // Done when no CA file is set, or when it is a regular file of at most
  // kMaxCaFileBytes (read without waiting on a pipe or a device); otherwise
  // why not. The transfer calls below then request nothing.
  Result<void, CaFileProblem> check_ca_file() const;

  // check_ca_file() as true or false, after logging describe() of the
  // problem on "FBW".
  bool ca_file_is_usable() const;

  // Bundles in flight at once, as the settings said.
  std::size_t concurrency() const { return concurrency_; }

  // The bank's manifest in object form (at most kMaxManifestBytes), or
  // nullptr after logging why. The
  // file passes through a folder of its own in the system's temporary
  // folder, removed again before returning; such folders that ended runs
  // left there are removed first. Throws filesystem_error when that folder
  // cannot be made or removed.
  // When `bytes` is given, the manifest's bytes as they came are kept there.
  // The files of `companions` are fetched in the manifest's batch, at the
  // same time, and handed to its `accept` before anything about the
  // manifest is logged or read.
  std::unique_ptr<tolvek::qev::SpeakerPresetManifestT> download_manifest(std::string* bytes = nullptr,
                                                                         const CompanionFiles& companions = {});

  // Each of the bank's `files` (name, most bytes), fetched at once as
  // download_manifest fetches its companions (a failure is not logged);
  // without a usable host none is fetched, which is logged as
  // download_manifest logs it.
  std::vector<FetchedFile> download_small_files(
      const std::vector<std::pair<std::string, std::uint64_t>>& files);

  // The trusted key file of the host, relative ones taken from the folder
  // of config.json; empty when none is configured.
  const std::string& trusted_key() const { return trusted_key_; }
  const std::string& host_url() const { static const std::string none; return host_url_ ? *host_url_ : none; }

  // Stores the bundle of `preset_name` (the name + ".qevspk") in
  // `destination_folder`, or in the preset bank folder of the client's
  // settings when none is given. Names that are no plain file
  // name are refused before anything is requested. Returns true when the
  // file was stored (at most kMaxBundleBytes).
  bool download_preset_bundle(const std::string& preset_name,
                              const std::optional<std::string>& destination_folder = std::nullopt);

  // Stores the bundles of `preset_names` in `destination_folder` as
  // download_preset_bundle does one each, concurrency() of them at once. A
  // bundle is reported when it and every bundle before it in the list have
  // ended: `on_bundle(i)` is called for it, in list order, and then the
  // lines telling why it failed are logged, so the output reads as if the
  // bundles were fetched one after the other. A failed bundle affects no
  // other. A name listed twice is fetched once. Names whose files are one
  // file where letter case and Unicode normal form are ignored (Windows,
  // macOS: "Reef" and "reef") are fetched one after the other, in the byte
  // order of their file names: there the file then holds the later one,
  // which a convert of the folder lets win. `control` may watch each
  // transfer end and stop the batch. Returns, per name, whether its file
  // was stored.
  std::vector<bool> download_preset_bundles(const std::vector<std::string>& preset_names,
                                            const std::string& destination_folder,
                                            const std::function<void(std::size_t index)>& on_bundle,
                                            const ProgressCallback& on_progress = {},
                                            const BatchControl& control = {});

 private:
  // The host's URL, or nullptr after the warning when there is none or
  // the CA file cannot be used.
  const std::string* host_or_warn() const;
  // Fetches the bank files `files` (each name with the most bytes it may
  // have) from `host` in one batch, all at once, into a new folder named
  // after `prefix` in the system's temporary folder, and hands `use` each
  // file's result and local path while the folder stands. The folder is
  // removed again before returning, and on an interrupt; such folders that
  // ended runs left there are removed first. Failures are not logged here.
  // Throws filesystem_error when the folder cannot be made or removed.
  void fetch_through_temporary_folder(
      const std::string& host, std::string_view prefix, const std::vector<std::pair<std::string, std::uint64_t>>& files,
      const std::function<void(const std::vector<DownloadResult>& results, const std::vector<std::string>& paths)>& use);

  std::optional<std::string> host_url_;
  std::string ca_file_;  // empty: the system's certificates
  std::string trusted_key_;  // empty: none
  std::string preset_folder_;
  std::size_t concurrency_;
  // Every transfer of the client: the manifest's connection then carries
  // the bundles.
  std::unique_ptr<TransferSession> session_ = std::make_unique<TransferSession>();
};
