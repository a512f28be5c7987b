#pragma once
// FlatBuffersWrapper: the core context of one workflow run.
//
// It owns the four built-in binary schemas, the active configuration, the
// builder pool and the parameter exclusion table, and offers the JSON and
// binary services. Construction does all start-up work in a fixed order:
// schemas registered, built-in configuration verified, config.json loaded or
// regenerated, loggers set up from the configuration, exclusion table filled.
// It either completes or throws (std::runtime_error "Default configuration is
// invalid!", std::filesystem::filesystem_error, or a logger library error).
//
// Services answer failures with false or an empty result and log the reason
// on "FBW"; they do not throw for bad input. Binary files are read with
// load_binary_file (core/file_io.h), which needs no context. Its folders
// (ContextFolders) are given to the constructor: the workflows settle them
// from the environment and the command line (app/run_settings.h).

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/bank_names.h"
#include "core/builder_pool.h"
#include "core/schema_parsers.h"

namespace reflection {
struct Schema;
}
namespace tolvek::qev {
struct Config;
struct SpeakerPresetManifestT;
}  // namespace tolvek::qev

// Defaults of the folder variables, relative to the working directory (the
// preset bank's, kDefaultPresetFolder, is in core/bank_names.h).
inline constexpr const char* kDefaultConfigFolder = "../../QEV_CORE_DEV/config/";
inline constexpr const char* kDefaultModelDataFolder = "../../../qev-shared/product-models/fbs-bin/";
inline constexpr const char* kConfigFileName = "config.json";
inline constexpr std::size_t kBuilderPoolSize = 16;
inline constexpr std::size_t kParameterTypeCount = 100;

// The folders the core context works with, as UTF-8 text; each starts as
// its built-in default, relative to the working directory.
struct ContextFolders {
  // Holds config.json (CONFIG_FOLDER_PATH).
  std::string config_folder = kDefaultConfigFolder;
  // The preset bank (PRESET_FOLDER_PATH).
  std::string preset_folder = kDefaultPresetFolder;
  // Product model data; only created (MODEL_DATA_PATH).
  std::string model_data_folder = kDefaultModelDataFolder;
  // Base of the sessions folder; only created (USERPROFILE).
  std::string user_profile;
};

class FlatBuffersWrapper {
 public:
  // The context of `folders`. With `create_folders` true, the
  // configuration, preset bank, model data and sessions folders are created
  // when missing.
  FlatBuffersWrapper(ContextFolders folders, bool create_folders);
  ~FlatBuffersWrapper();
  FlatBuffersWrapper(const FlatBuffersWrapper&) = delete;
  FlatBuffersWrapper& operator=(const FlatBuffersWrapper&) = delete;

  // --- Schema registry and folders (core/) ---------------------------------

  // Root of a built-in binary schema; verified when it carries "BFBS".
  static const reflection::Schema* load_embedded_schema(const unsigned char* bytes, std::size_t length);
  // Creates `path` with all missing parents when nothing exists there.
  // Throws filesystem_error ("exists", "create_directories").
  static void ensure_directories(const std::string& path);
  // user_profile / "QEV" / "sessions/" as UTF-8 text.
  //   "/home/someone" => "/home/someone/QEV/sessions/"     "" => "QEV/sessions/"
  std::string sessions_folder() const;

  // --- Configuration (core/) -----------------------------------------------

  // Loads config.json from the configuration folder. Returns true when the
  // file is missing, or invalid and kept as config.invalid.json
  // (config.invalid.1.json, ... when taken), and must be regenerated;
  // `config` stays on the built-in configuration then, and also when the
  // file is not a regular file or no copy of it could be kept (it is left
  // alone, false). Throws filesystem_error ("exists").
  bool load_configuration();
  // Writes the built-in configuration as config.json, through a temporary
  // file renamed into place; logs on failure.
  void regenerate_configuration();
  // Replaces and adds loggers as the configuration's `loggers` list says.
  // Returns false when there is no list.
  bool setup_loggers();

  // --- JSON and binary services (core/) --------------------------------------

  // Parses the JSON file at `path` against `schema` (its root table) into
  // `buffer`. On failure logs why and leaves `buffer` as it was.
  bool parse_json_as_schema(const std::string& path, const reflection::Schema* schema,
                            std::vector<std::uint8_t>& buffer) const;
  // parse_json_as_schema, then verification as a T buffer. Returns the root
  // inside `buffer`, or nullptr.
  template <typename T>
  const T* load_and_verify_json(const std::string& path, const reflection::Schema* schema,
                                std::vector<std::uint8_t>& buffer) const;
  // Writes the built-in configuration (never the loaded one) as strict JSON.
  bool write_default_config_json(const std::string& path) const;

  // --- Parameter exclusion table (core/) -------------------------------------

  // ExcludeParameterFrom mask of a ParameterType value; 0 for numbers that
  // are no value of the union.
  std::uint32_t get_parameter_exclusions(std::uint8_t type) const;

  // --- State -----------------------------------------------------------------

  const ContextFolders folders;
  const reflection::Schema* types_schema = nullptr;
  const reflection::Schema* config_schema = nullptr;
  // config_schema without the types it includes, which none of its tables
  // refers to: config.json is read with it, as a parser loads it far faster.
  const reflection::Schema* config_file_schema = nullptr;
  const reflection::Schema* presets_schema = nullptr;
  const reflection::Schema* session_schema = nullptr;
  // The active configuration: built-in until config.json loaded.
  const tolvek::qev::Config* config = nullptr;
  std::vector<std::uint8_t> config_buffer;
  // Locks itself; mutable so that the engines, which hold the context as a
  // read-only view, can borrow builders too.
  mutable BuilderPool builder_pool{kBuilderPoolSize};

 private:
  // The config.json of the configuration folder.
  std::filesystem::path config_file_path() const;

  // Masks of every ParameterType value below kParameterTypeCount from
  // types_schema (core/exclusions.cpp); the last step of construction.
  void fill_exclusion_table();

  std::array<std::uint32_t, kParameterTypeCount> exclusions_{};

  // Parsers of parse_json_as_schema, one per schema, kept between calls:
  // create parses a metadata file per bundle, and loading the schema costs
  // far more than the parse.
  mutable SchemaParsers json_parsers_;
};

// The built-in configuration root (verified by every construction).
const tolvek::qev::Config* builtin_config();
