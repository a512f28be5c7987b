#pragma once
// Bundle extraction: a folder of .qevspk bundles becomes the layout that is
// copied onto a device.
//
// Under <output>/speaker-presets, every bundle's channel files go into its
// device folder, each once as stored (".rqspkr") and once decrypted
// (".json"); with `write_timestamp`, <output>/timestamp.txt holds the
// version of the last bundle whose files were all written (it is written
// after them, so it never names a version the device folder lacks).
// Progress and problems with single files or bundles are lines for the
// caller's Reporter, and the run goes on.
//
// Nothing is ever written outside <output>/speaker-presets (and
// timestamp.txt): a bundle whose device folder or channel name is not one
// plain path component is refused as a whole. Every file is written to a
// temporary file beside it and renamed into place, so a link planted at a
// file's name is replaced rather than followed, and a failed write leaves
// the former file whole. Links on the way to the files (a "speaker-presets"
// that is a link to a device's mount, say) are followed. The temporary
// files that killed runs left in the folders a run writes (each device
// folder it writes to, and the output folder with `write_timestamp`) are
// removed as core/run_files.h allows, once per folder and run.
//
// When two bundles of a run hold a file of the same name, the later one (in
// listing order) wins: its file replaces the earlier one's, a problem line
// names the file and both bundles, and the earlier bundle counts as undone,
// since its file is gone. A file counts as this run's only while it is
// still the very file this run wrote (another run writing the same folder
// may replace it meanwhile). Files from before the run are replaced
// silently.
//
// Thrown to the caller, ending the run: the decryption errors of
// PresetDecryptor (after a problem line naming the bundle, the preset file
// and the pass phrase setting), std::runtime_error for a bundle without version_timestamp
// when `write_timestamp` is set (before any of its files is written;
// timestamp.txt is left as it was), and std::filesystem::filesystem_error
// for the output folder and the walk of the source folder. A file system
// error within one bundle (a device folder that cannot be made, say) or a
// failed allocation for it (a bundle too large for the memory the process
// may use) leaves that bundle undone, and the run goes on.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/reporter.h"
#include "core/result.h"

struct InstalledPreset;

// The folder of the output folder that goes onto a device.
inline constexpr const char* kPresetsFolder = "speaker-presets";
// The file of the output folder that holds the last bundle's version.
inline constexpr const char* kTimestampFile = "timestamp.txt";

// What a run is asked for beyond its folders. The workflow settles it once,
// when the run starts; extraction reads no environment variable.
struct ExtractionSettings {
  // Write <output>/timestamp.txt with the version of the last bundle.
  bool write_timestamp = false;
  // The pass phrase of the stored preset files (the run's settings in a
  // run of the tool), byte for byte; the build's default unless set.
  std::string pass_phrase = QEV_DEFAULT_PASSPHRASE;
};

struct ExtractionCounts {
  // Bundle files found, and those of them that were not converted
  // completely: skipped (unreadable, invalid, unsafe names, a file system
  // error, out of memory), with a file that was not written (a failed
  // write, timestamp.txt), or with a file that a later bundle replaced.
  std::size_t bundles_found = 0;
  std::size_t bundles_undone = 0;
};

// Why extract_bundles did nothing: `folder`, its source folder, is no folder.
struct InvalidSourceFolder {
  std::filesystem::path folder;
};

// The line for a run that did nothing:
//   "Invalid source directory: <quoted path>"
std::string invalid_source_folder_text(const InvalidSourceFolder& reason);

namespace detail {
struct ExtractionRun;
}  // namespace detail

// One conversion run, given its bundle files one at a time: extract_bundles
// hands it the bundles of a folder, and download the bundles as they arrive.
// Given the same files in the same order (a folder's, see extract_bundles),
// it writes the same files and lines.
class Extraction {
 public:
  // Makes `output_folder` and its "speaker-presets" folder (and, with
  // `settings.write_timestamp`, removes the temporary files of timestamp.txt
  // that killed runs left). Throws filesystem_error when a folder cannot be
  // made.
  Extraction(const std::filesystem::path& output_folder, const ExtractionSettings& settings, Reporter& reporter);
  ~Extraction();
  Extraction(const Extraction&) = delete;
  Extraction& operator=(const Extraction&) = delete;

  // Converts the bundle file at `bundle_file`, after its progress line
  // "Processing: <quoted file name>". A bundle left undone is counted and
  // reported; the errors that end a run are thrown (see the top of this
  // file).
  void convert_bundle(const std::filesystem::path& bundle_file);

  // The bundles given so far and those of them left undone.
  ExtractionCounts result() const;

  // What the bundles given so far installed, for the record of installed
  // presets (convert/device_record.h): one entry per bundle converted
  // completely, in the order they were given, with the bundle's file name,
  // size and hash and every file written with its size and hash; the
  // caller sets the source and the manifest's time stamp.
  std::vector<InstalledPreset> installed() const;

  // Ends a run over the bundles of `source_folder`: when it was given none,
  // reports the progress line "No .qevspk files found in: <quoted path>".
  // Returns result().
  ExtractionCounts conclude(const std::filesystem::path& source_folder);

 private:
  std::unique_ptr<detail::ExtractionRun> run_;
};

// Writes `version` into <output>/timestamp.txt, as a converted bundle's
// version is written there. False, after a problem line, when it could not
// be written.
bool write_timestamp_file(const std::filesystem::path& output_folder, std::uint64_t version, Reporter& reporter);

// The bundle files of `source_folder`, in the order extract_bundles takes
// them: every regular file directly in it whose extension is exactly
// ".qevspk", in byte order of the names. Throws filesystem_error when the
// folder cannot be listed.
std::vector<std::filesystem::path> bundle_files_of(const std::filesystem::path& source_folder);

// Converts every regular file directly in `source_folder` whose extension is
// exactly ".qevspk", in listing order, with one PresetDecryptor on
// `settings.pass_phrase`. Each bundle gets the progress line
// "Processing: <quoted file name>" and one "  -> " line per file written,
// with the file's path relative to the output folder, both made canonical
// (parts that do not exist yet kept as they are):
//   output "/o", file "/o/speaker-presets/B - F/L.json" => "  -> speaker-presets/B - F/L.json"
// A folder without bundles gets "No .qevspk files found in: <quoted path>".
// Each bundle left undone gets a problem line naming it or its file (a
// bundle that cannot be read is logged as load_binary_file logs it).
// When `source_folder` is not a folder, answers InvalidSourceFolder without
// creating or reporting anything.
Result<ExtractionCounts, InvalidSourceFolder> extract_bundles(const std::filesystem::path& source_folder,
                                                              const std::filesystem::path& output_folder,
                                                              const ExtractionSettings& settings, Reporter& reporter);
