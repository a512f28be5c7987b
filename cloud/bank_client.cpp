#include "cloud/bank_client.h"

#include <filesystem>
#include <map>
#include <optional>
#include <system_error>

#include <spdlog/spdlog.h>

#include "cloud/bank_urls.h"
#include "cloud/http_download.h"
#include "core/bank_index.h"
#include "core/bank_names.h"
#include "core/environment.h"
#include "core/file_io.h"
#include "core/logging.h"
#include "core/manifest_file.h"
#include "core/name_folding.h"
#include "core/run_files.h"
#include "qev-config_generated.h"
#include "qev-presets_generated.h"

namespace fs = std::filesystem;

namespace {

// The URL of the first configured cloud host, if it names one.
std::optional<std::string> first_host_url(const tolvek::qev::Config* config) {
  const auto* hosts = config != nullptr ? config->cloud_hosts() : nullptr;
  if (hosts == nullptr || hosts->size() == 0 || hosts->Get(0)->url() == nullptr) {
    return std::nullopt;
  }
  return hosts->Get(0)->url()->str();
}

// A file named by the first configured cloud host (`field` of it) as a
// path, relative ones taken from `config_folder`; empty when none is set.
std::string first_host_file(const tolvek::qev::Config* config, const std::string& config_folder,
                            const flatbuffers::String* (tolvek::qev::CloudHost::*field)() const) {
  const auto* hosts = config != nullptr ? config->cloud_hosts() : nullptr;
  if (hosts == nullptr || hosts->size() == 0) {
    return {};
  }
  const flatbuffers::String* named = (hosts->Get(0)->*field)();
  if (named == nullptr || named->size() == 0) {
    return {};
  }
  return path_text(path_of(config_folder) / path_of(named->str()));
}

void log_failed_download(const std::string& url, const DownloadResult& result) {
  named_logger("FBW")->error("Download of {} failed: {}", display_url(url), describe(result.error()));
}

// Whether the transfer of `request` brought the bytes the bank index lists
// for its file (`listed`, null when it lists none); a file that did not is
// removed. The transfer itself compared the SHA-256 while the bytes arrived
// and cut the body at the listed size: either failure means the bytes are
// not the listed ones; a transfer that failed otherwise is not the index's
// business.
bool matches_index(const IndexedFile* listed, const DownloadRequest& request, const DownloadResult& result) {
  if (!result) {
    const DownloadFailure::Kind kind = result.error().kind;
    return kind != DownloadFailure::Kind::too_large && kind != DownloadFailure::Kind::digest_differs;
  }
  if (listed == nullptr) {
    std::error_code ignored;
    fs::remove(path_of(request.destination), ignored);
    return false;
  }
  return true;
}

// Whether `result` tells of a transfer that the batch's stop ended.
bool is_stopped(const DownloadResult& result) {
  return !result && result.error().kind == DownloadFailure::Kind::stopped;
}

}  // namespace

BankClient::BankClient(const tolvek::qev::Config* config, const BankSettings& settings)
    : host_url_(first_host_url(config)),
      ca_file_(first_host_file(config, settings.config_folder, &tolvek::qev::CloudHost::ca_file)),
      trusted_key_(first_host_file(config, settings.config_folder, &tolvek::qev::CloudHost::trusted_key)),
      preset_folder_(settings.preset_folder),
      concurrency_(settings.concurrency) {}

std::string describe(const CaFileProblem& problem) {
  const ReadFailure& failed = problem.failure;
  std::string reason;
  switch (failed.kind) {
    case ReadFailure::Kind::not_regular:
      reason = "not a regular file";
      break;
    case ReadFailure::Kind::too_large:
      reason = std::to_string(failed.size) + " bytes, more than the " + std::to_string(kMaxCaFileBytes) +
               " a CA file may have";
      break;
    case ReadFailure::Kind::cannot_open:
    case ReadFailure::Kind::read_failed:
      reason = failed.error ? failed.error.message() : std::string("it cannot be read");
      break;
  }
  return "The CA file " + quoted(problem.file) + " cannot be used: " + reason + ".";
}

Result<void, CaFileProblem> BankClient::check_ca_file() const {
  if (ca_file_.empty()) {
    return {};
  }
  const auto read = read_regular_file(path_of(ca_file_), kMaxCaFileBytes);
  if (!read) {
    return failure(CaFileProblem{ca_file_, read.error()});
  }
  return {};
}

bool BankClient::ca_file_is_usable() const {
  const auto checked = check_ca_file();
  if (!checked) {
    named_logger("FBW")->error("{}", describe(checked.error()));
  }
  return checked.ok();
}

const std::string* BankClient::host_or_warn() const {
  if (!host_url_) {
    named_logger("FBW")->warn("No QEV cloud host configured. Can't download preset bank.");
    return nullptr;
  }
  if (!ca_file_is_usable()) {
    return nullptr;
  }
  return &*host_url_;
}

void BankClient::fetch_through_temporary_folder(
    const std::string& host, std::string_view prefix, const std::vector<std::pair<std::string, std::uint64_t>>& files,
    const std::function<void(const std::vector<DownloadResult>& results, const std::vector<std::string>& paths)>& use) {
  // A folder of its own, so that nothing the user keeps is ever removed;
  // removed on an interrupt, and by a later run when this one is killed.
  const fs::path temp = fs::temp_directory_path();
  remove_abandoned_temporaries(temp);
  const fs::path folder = make_run_folder(temp, prefix);
  {
    const InterruptCleanup interrupted(folder);
    std::vector<DownloadRequest> requests;
    std::vector<std::string> paths;
    for (const auto& [name, max_bytes] : files) {
      paths.push_back(path_text(folder / path_of(name)));
      requests.emplace_back(bank_file_url(host, name), paths.back(), max_bytes);
      requests.back().accept_compressed = true;
    }
    TransferSettings settings;
    settings.ca_file = ca_file_;
    settings.concurrency = requests.size();
    settings.session = session_.get();
    use(download_files(requests, settings), paths);
  }
  std::error_code error;
  fs::remove_all(folder, error);
  if (error) {
    throw fs::filesystem_error("remove_all", folder, error);
  }
}

namespace {

// Whether the server answered that it has no such file.
bool is_absent(const DownloadFailure& failure) {
  return failure.kind == DownloadFailure::Kind::status && (failure.status == 404 || failure.status == 410);
}

// The fetched files from `first` on.
std::vector<FetchedFile> fetched_files(const std::vector<DownloadResult>& results, const std::vector<std::string>& paths,
                                       const std::vector<std::pair<std::string, std::uint64_t>>& files,
                                       std::size_t first) {
  std::vector<FetchedFile> fetched(files.size() - first);
  for (std::size_t i = first; i < files.size(); ++i) {
    FetchedFile& file = fetched[i - first];
    if (!results[i]) {
      if (!is_absent(results[i].error())) {
        file.failure = describe(results[i].error());
      }
    } else if (auto read = read_regular_file(path_of(paths[i]), files[i].second)) {
      file.bytes.emplace(read->begin(), read->end());
    } else {
      file.failure = "the fetched file cannot be read back";
    }
  }
  return fetched;
}

}  // namespace

std::vector<FetchedFile> BankClient::download_small_files(
    const std::vector<std::pair<std::string, std::uint64_t>>& files) {
  const std::string* host = host_or_warn();
  if (host == nullptr) {
    return std::vector<FetchedFile>(files.size(), FetchedFile{std::nullopt, "no usable bank server"});
  }
  std::vector<FetchedFile> fetched;
  fetch_through_temporary_folder(*host, "qev-bank-files", files, [&](const auto& results, const auto& paths) {
    fetched = fetched_files(results, paths, files, 0);
  });
  return fetched;
}

std::unique_ptr<tolvek::qev::SpeakerPresetManifestT> BankClient::download_manifest(std::string* bytes,
                                                                                   const CompanionFiles& companions) {
  const std::string* host = host_or_warn();
  if (host == nullptr) {
    return nullptr;
  }
  std::vector<std::pair<std::string, std::uint64_t>> files{{kManifestFileName, kMaxManifestBytes}};
  files.insert(files.end(), companions.files.begin(), companions.files.end());
  std::unique_ptr<tolvek::qev::SpeakerPresetManifestT> manifest;
  fetch_through_temporary_folder(*host, "qev-manifest", files, [&](const auto& results, const auto& paths) {
    if (companions.accept && !companions.accept(fetched_files(results, paths, files, 1))) {
      return;
    }
    const std::string url = bank_file_url(*host, kManifestFileName);
    if (!results.front()) {
      log_failed_download(url, results.front());
      named_logger("FBW")->error("Error downloading manifest file from: {}", display_url(url));
      return;
    }
    manifest = load_manifest(paths.front());
    if (manifest && bytes != nullptr) {
      if (auto read = read_regular_file(path_of(paths.front()), kMaxManifestBytes)) {
        bytes->assign(read->begin(), read->end());
      }
    }
  });
  return manifest;
}

bool BankClient::download_preset_bundle(const std::string& preset_name,
                                        const std::optional<std::string>& destination_folder) {
  return download_preset_bundles(
             {preset_name},
             destination_folder ? *destination_folder : preset_folder_,
             {})
      .front();
}

namespace {

constexpr std::size_t kRefused = static_cast<std::size_t>(-1);

// The transfers of a batch of bundles: one request per name that is a plain
// file name; a name listed twice is fetched once (two transfers must never
// write one file).
struct BundleRequests {
  std::vector<DownloadRequest> requests;
  // Per name, its request; kRefused for a name that is no plain file name.
  std::vector<std::size_t> request_of;
  // Per request, the names it fetches, and its file in the bank index
  // (null without one).
  std::vector<std::vector<std::size_t>> names_of;
  std::vector<const IndexedFile*> listed_of;
};

BundleRequests plan_bundle_requests(const std::vector<std::string>& preset_names, const std::string& host,
                                    const fs::path& folder, const BankIndex* index) {
  BundleRequests plan;
  plan.request_of.assign(preset_names.size(), kRefused);
  std::map<std::string, std::size_t> request_named;
  // Per folded file name, the file names that fold to it, each with its
  // request, in byte order.
  std::map<std::string, std::map<std::string, std::size_t>> one_file_where_folded;
  for (std::size_t i = 0; i < preset_names.size(); ++i) {
    if (!is_plain_file_name(preset_names[i])) {
      continue;
    }
    const auto [known, added] = request_named.emplace(preset_names[i], plan.requests.size());
    if (added) {
      const std::string file_name = preset_names[i] + kBundleExtension;
      const IndexedFile* listed = index != nullptr ? index->find_bundle(file_name) : nullptr;
      // A bundle the index lists is cut at its listed size (a server that
      // sends more is not what the keeper published), and hashed as it
      // arrives.
      plan.requests.push_back({bank_file_url(host, file_name), path_text(folder / path_of(file_name)),
                               listed != nullptr ? listed->size : kMaxBundleBytes});
      if (listed != nullptr) {
        plan.requests.back().sha256 = listed->sha256;
      }
      plan.listed_of.push_back(listed);
      plan.names_of.emplace_back();
      one_file_where_folded[folded_name(file_name)].emplace(file_name, known->second);
    }
    plan.request_of[i] = known->second;
    plan.names_of[known->second].push_back(i);
  }
  // Names that are one file where case and normal form are ignored are
  // fetched one after the other, in byte order.
  for (const auto& [folded, files] : one_file_where_folded) {
    std::optional<std::size_t> before;
    for (const auto& [file_name, request] : files) {
      plan.requests[request].after = before;
      before = request;
    }
  }
  return plan;
}

// Logs what became of the bundle of `preset_name`, fetched by `request`;
// true when it is stored and may be converted.
bool log_bundle_outcome(const std::string& preset_name, const DownloadRequest& request, const DownloadResult& result,
                        bool unpublished) {
  if (unpublished) {
    named_logger("FBW")->error(
        "The bundle {} differs from what the bank's keeper published (its size or SHA-256 is not the one the bank "
        "index lists); it was not installed.",
        quoted(preset_name + kBundleExtension));
    return false;
  }
  if (result) {
    return true;
  }
  log_failed_download(request.url, result);
  named_logger("FBW")->error("Error downloading preset from: {} to {}", display_url(request.url),
                             request.destination);
  return false;
}

// What became of each bundle of a batch, reported once its turn has come:
// in list order, each bundle whose transfer ended (or that was refused) up
// to the first still in flight.
class BundleReports {
 public:
  BundleReports(const std::vector<std::string>& preset_names, const BundleRequests& plan,
                const BatchControl& control, const std::function<void(std::size_t index)>& on_bundle)
      : preset_names_(preset_names),
        plan_(plan),
        control_(control),
        on_bundle_(on_bundle),
        results_(plan.requests.size()),
        unpublished_(plan.requests.size(), false),
        ended_(preset_names.size(), false),
        stored_(preset_names.size(), false) {
    for (std::size_t i = 0; i < preset_names_.size(); ++i) {
      ended_[i] = plan_.request_of[i] == kRefused;
      if (ended_[i] && control_.on_ended) {
        control_.on_ended(i, false);
      }
    }
    report_ready();
  }

  // The transfer of request `index` has ended with `result`.
  void transfer_ended(std::size_t index, const DownloadResult& result) {
    results_[index] = result;
    if (control_.index != nullptr) {
      unpublished_[index] = !matches_index(plan_.listed_of[index], plan_.requests[index], result);
    }
    const bool usable = result.ok() && !unpublished_[index];
    for (const std::size_t name : plan_.names_of[index]) {
      ended_[name] = true;
      if (control_.on_ended) {
        control_.on_ended(name, usable);
      }
    }
    report_ready();
  }

  // The batch is over: reports what a stop held back; per name, whether
  // its bundle is stored and may be converted.
  std::vector<bool> batch_over() {
    batch_over_ = true;
    report_ready();
    return stored_;
  }

 private:
  void report_ready() {
    // A stopped batch reports nothing more until it is over, and then only
    // the bundles whose transfers the stop did not end.
    if (!batch_over_ && control_.stop != nullptr && control_.stop->load()) {
      return;
    }
    for (; reported_ < preset_names_.size() && ended_[reported_]; ++reported_) {
      const std::size_t i = reported_;
      const std::size_t request = plan_.request_of[i];
      if (request != kRefused && is_stopped(results_[request])) {
        continue;
      }
      if (on_bundle_) {
        on_bundle_(i);
      }
      if (request == kRefused) {
        named_logger("FBW")->error("Refusing to download preset {}: its name is not a plain file name.",
                                   quoted(preset_names_[i]));
        continue;
      }
      stored_[i] = log_bundle_outcome(preset_names_[i], plan_.requests[request], results_[request],
                                      unpublished_[request]);
    }
  }

  const std::vector<std::string>& preset_names_;
  const BundleRequests& plan_;
  const BatchControl& control_;
  const std::function<void(std::size_t index)>& on_bundle_;
  std::vector<DownloadResult> results_;
  // Per request: fetched, but not the bytes the bank index lists.
  std::vector<bool> unpublished_;
  std::vector<bool> ended_;
  std::vector<bool> stored_;
  std::size_t reported_ = 0;
  bool batch_over_ = false;
};

}  // namespace

std::vector<bool> BankClient::download_preset_bundles(const std::vector<std::string>& preset_names,
                                                      const std::string& destination_folder,
                                                      const std::function<void(std::size_t index)>& on_bundle,
                                                      const ProgressCallback& on_progress,
                                                      const BatchControl& control) {
  const std::string* host = host_or_warn();
  if (host == nullptr) {  // nothing is fetched: each bundle ends unstored, in list order
    for (std::size_t i = 0; i < preset_names.size(); ++i) {
      if (control.on_ended) {
        control.on_ended(i, false);
      }
      if (on_bundle) {
        on_bundle(i);
      }
    }
    return std::vector<bool>(preset_names.size(), false);
  }
  const BundleRequests plan = plan_bundle_requests(preset_names, *host, path_of(destination_folder), control.index);
  BundleReports reports(preset_names, plan, control, on_bundle);
  TransferSettings settings;
  settings.ca_file = ca_file_;
  settings.concurrency = concurrency_;
  settings.stop = control.stop;
  settings.session = session_.get();
  download_files(
      plan.requests, settings,
      [&](std::size_t index, const DownloadResult& result) { reports.transfer_ended(index, result); }, on_progress);
  return reports.batch_over();
}
