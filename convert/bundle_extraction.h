#pragma once
// Bundle extraction: a folder of .qevspk bundles becomes the layout that is
// copied onto a device.
//
// Under <output>/speaker-presets, every bundle's channel files go into its
// device folder, each once as stored (".rqspkr") and once decrypted
// (".json"); with `write_timestamp`, <output>/timestamp.txt holds the
// version of the last bundle. Progress goes to standard output, problems
// with single files or bundles to the error stream, and the run goes on.
//
// Nothing is ever written outside <output>/speaker-presets (and
// timestamp.txt): a bundle whose device folder or channel name is not one
// plain path component is refused as a whole.
//
// Thrown to the caller, ending the run: std::filesystem::filesystem_error,
// the decryption errors of PresetDecryptor, and std::runtime_error for a
// bundle without version_timestamp when `write_timestamp` is set.

#include <filesystem>
#include <string_view>

struct CommandOptions;

// Converts every regular file directly in `source_folder` whose extension is
// exactly ".qevspk", in listing order, with one PresetDecryptor on the pass
// phrase setting. Bundles that cannot be read, fail verification, lack
// metadata or files, or carry unsafe names are skipped. Returns true when
// `source_folder` is a folder (also when it holds no bundle); otherwise
// prints "Invalid source directory: <quoted path>" on the error stream and
// returns false without creating anything. Only `options.write_timestamp`
// is read.
bool extract_bundles(const std::filesystem::path& source_folder, const std::filesystem::path& output_folder,
                     const CommandOptions& options);

// Writes `bytes` to `file` (created or truncated) and prints
// "  -> <path of file relative to output_folder>" on standard output; both
// paths are made canonical first, keeping parts that do not exist yet.
// When the file cannot be opened or written, prints an error line naming it
// on the error stream and returns false. Throws filesystem_error when a path
// cannot be made canonical.
//   output "/o", file "/o/speaker-presets/B - F/L.json" => "  -> speaker-presets/B - F/L.json"
bool write_converted_file(const std::filesystem::path& output_folder, const std::filesystem::path& file,
                          std::string_view bytes);
