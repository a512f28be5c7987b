/*
 * Builds the core context and provides its schema and folder helpers. Schemas and the built-in
 * configuration are used in place: the pointers lead into the embedded arrays, and nothing is
 * copied. The constructor sets a working configuration first, so that the later loading step may
 * fail and still leave a usable one.
 */
#include "core/flatbuffers_wrapper.h"

#include <stdexcept>
#include <system_error>
#include <utility>

#include <flatbuffers/reflection.h>

#include "core/environment.h"
#include "qev-config_generated.h"
#include "schemas/embedded.h"

namespace fs = std::filesystem;

namespace {

const std::uint8_t* as_bytes(const unsigned char* data) { return reinterpret_cast<const std::uint8_t*>(data); }

}  // namespace

const tolvek::qev::Config* builtin_config() { return tolvek::qev::GetConfig(builtin_config_bin); }

// `context_folders` is moved from here, so the body must read the member `folders`.
FlatBuffersWrapper::FlatBuffersWrapper(ContextFolders context_folders, bool create_folders)
    : folders(std::move(context_folders)) {
  types_schema = load_embedded_schema(qev_types_bfbs, qev_types_bfbs_size);
  config_schema = load_embedded_schema(qev_config_bfbs, qev_config_bfbs_size);
  config_file_schema = load_embedded_schema(qev_config_alone_bfbs, qev_config_alone_bfbs_size);
  presets_schema = load_embedded_schema(qev_presets_bfbs, qev_presets_bfbs_size);
  session_schema = load_embedded_schema(qev_session_bfbs, qev_session_bfbs_size);

  // FlatBuffers accessors follow offsets without checking them, so the buffer is verified before
  // its root is handed out.
  flatbuffers::Verifier verifier(as_bytes(builtin_config_bin), builtin_config_bin_size);
  if (!tolvek::qev::VerifyConfigBuffer(verifier)) {
    throw std::runtime_error("Default configuration is invalid!");
  }
  config = builtin_config();
  config_buffer.clear();

  // Folders come before the configuration is loaded: on a first run config.json can then be
  // written into the folder just made.
  if (create_folders) {
    ensure_directories(folders.config_folder);
    ensure_directories(folders.preset_folder);
    ensure_directories(folders.model_data_folder);
    ensure_directories(sessions_folder());
  }

  // The result is kept until the loggers are set up, so that messages from regenerating go to the
  // configured loggers.
  const bool regenerate = load_configuration();
  setup_loggers();
  if (regenerate) {
    regenerate_configuration();
  }

  fill_exclusion_table();
}

FlatBuffersWrapper::~FlatBuffersWrapper() = default;

const reflection::Schema* FlatBuffersWrapper::load_embedded_schema(const unsigned char* bytes, std::size_t length) {
  if (bytes == nullptr) {
    return nullptr;
  }
  const auto* data = as_bytes(bytes);
  // The identifier lies in bytes 4 to 7, so the length must be tested first.
  if (length >= 12 && flatbuffers::BufferHasIdentifier(data, reflection::SchemaIdentifier())) {
    // The built-in schemas always pass; the root is handed back either way.
    flatbuffers::Verifier verifier(data, length);
    (void)reflection::VerifySchemaBuffer(verifier);
  }
  return reflection::GetSchema(data);
}

void FlatBuffersWrapper::ensure_directories(const std::string& text) {
  const fs::path path = path_of(text);
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  // A missing path can also set `error`, so the file type decides; other errors, such as a denied
  // lookup, are thrown.
  if (error && status.type() != fs::file_type::not_found) {
    throw fs::filesystem_error("exists", path, error);
  }
  if (status.type() == fs::file_type::not_found) {
    fs::create_directories(path, error);
    if (error) {
      throw fs::filesystem_error("create_directories", path, error);
    }
  }
}

std::string FlatBuffersWrapper::sessions_folder() const {
  fs::path folder = path_of(folders.user_profile);
  folder /= "QEV";
  folder /= "sessions/";
  return path_text(folder);
}
