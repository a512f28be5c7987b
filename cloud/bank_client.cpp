#include "cloud/bank_client.h"

#include <filesystem>
#include <system_error>

#include <spdlog/spdlog.h>

#include "cloud/http_download.h"
#include "core/environment.h"
#include "core/file_io.h"
#include "core/flatbuffers_wrapper.h"
#include "core/logging.h"
#include "core/manifest_file.h"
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

// The CA file of the first configured cloud host as a path, relative ones
// taken from the folder of config.json; empty when none is set.
std::string first_host_ca_file(const tolvek::qev::Config* config) {
  const auto* hosts = config != nullptr ? config->cloud_hosts() : nullptr;
  if (hosts == nullptr || hosts->size() == 0 || hosts->Get(0)->ca_file() == nullptr ||
      hosts->Get(0)->ca_file()->size() == 0) {
    return {};
  }
  const fs::path file = path_of(hosts->Get(0)->ca_file()->str());
  return path_text(path_of(get_env_or_default("CONFIG_FOLDER_PATH", kDefaultConfigFolder)) / file);
}

}  // namespace

BankClient::BankClient(const tolvek::qev::Config* config)
    : host_url_(first_host_url(config)), ca_file_(first_host_ca_file(config)) {}

const std::string* BankClient::host_or_warn() const {
  if (!host_url_) {
    named_logger("FBW")->warn("No QEV cloud host configured. Can't download preset bank.");
    return nullptr;
  }
  return &*host_url_;
}

bool BankClient::fetch(const std::string& url, const std::string& destination, std::uint64_t max_bytes) {
  const DownloadResult result = download_file(url, destination, "", "", max_bytes, ca_file_);
  if (!result) {
    named_logger("FBW")->error("Download of {} failed: {}", url, result.error);
  }
  return result.ok;
}

std::unique_ptr<tolvek::qev::SpeakerPresetManifestT> BankClient::download_manifest() {
  const std::string* host = host_or_warn();
  if (host == nullptr) {
    return nullptr;
  }
  const std::string url = bank_file_url(*host, kManifestFileName);
  // A folder of its own, so that nothing the user keeps is ever removed.
  const fs::path folder = make_unique_temp_folder("qev-manifest");
  const std::string local = path_text(folder / kManifestFileName);

  std::unique_ptr<tolvek::qev::SpeakerPresetManifestT> manifest;
  if (fetch(url, local, kMaxManifestBytes)) {
    manifest = load_manifest(local);
  } else {
    named_logger("FBW")->error("Error downloading manifest file from: {}", url);
  }

  std::error_code error;
  fs::remove_all(folder, error);
  if (error) {
    throw fs::filesystem_error("remove_all", folder, error);
  }
  return manifest;
}

bool BankClient::download_preset_bundle(const std::string& preset_name,
                                        const std::optional<std::string>& destination_folder) {
  const std::string* host = host_or_warn();
  if (host == nullptr) {
    return false;
  }
  if (!is_plain_file_name(preset_name)) {
    named_logger("FBW")->error("Refusing to download preset {}: its name is not a plain file name.",
                               quoted(preset_name));
    return false;
  }
  const std::string file_name = preset_name + kBundleExtension;
  const std::string url = bank_file_url(*host, file_name);
  const fs::path folder = path_of(destination_folder ? *destination_folder
                                                     : get_env_or_default("PRESET_FOLDER_PATH", kDefaultPresetFolder));
  const std::string destination = path_text(folder / path_of(file_name));
  if (!fetch(url, destination, kMaxBundleBytes)) {
    named_logger("FBW")->error("Error downloading preset from: {} to {}", url, destination);
    return false;
  }
  return true;
}
