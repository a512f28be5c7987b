#pragma once
// The opening every workflow shares once its paths are settled: the default
// console loggers, and the core context made with the run's folders.

#include <filesystem>
#include <memory>

class FlatBuffersWrapper;
struct RunSettings;

// The folder of the configuration file `config_file`: its parent folder,
// or the working folder for a bare file name, which names a file there.
//   "cfg/config.json" => "cfg"     "config.json" => "."     "/config.json" => "/"
std::filesystem::path config_folder_of(const std::filesystem::path& config_file);

// Sets up the default loggers and makes the core context with the folders
// of `settings` (it reads config.json in the configuration folder, whatever
// the chosen file was called). Throws what the context's construction
// throws.
std::unique_ptr<FlatBuffersWrapper> open_core_context(const RunSettings& settings);
