#pragma once
// The opening every workflow shares once its paths are settled: the default
// console loggers, the configuration folder taken from the chosen
// config.json, and the core context made from it.

#include <filesystem>
#include <memory>

class FlatBuffersWrapper;

// The folder of the configuration file `config_file`: its parent folder,
// or the working folder for a bare file name, which names a file there.
//   "cfg/config.json" => "cfg"     "config.json" => "."     "/config.json" => "/"
std::filesystem::path config_folder_of(const std::filesystem::path& config_file);

// Sets up the default loggers, points CONFIG_FOLDER_PATH at the folder of
// `config_file` (the context reads config.json there, whatever the chosen
// file was called) and makes the core context. Throws what the context's
// construction throws.
std::unique_ptr<FlatBuffersWrapper> open_core_context(const std::filesystem::path& config_file);
