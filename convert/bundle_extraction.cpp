#include "convert/bundle_extraction.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <map>
#include <new>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "convert/preset_decryptor.h"
#include "core/bank_names.h"
#include "core/environment.h"
#include "core/file_io.h"
#include "core/keel_preset_manager.h"
#include "core/run_files.h"
#include "qev-presets_generated.h"

namespace fs = std::filesystem;
using tolvek::qev::SpeakerPresetBundle;

namespace {

constexpr const char* kPresetsFolder = "speaker-presets";
constexpr const char* kTimestampFile = "timestamp.txt";

// True when `name`, used as a path, names one entry inside the folder it is
// joined to. Beyond the plain file name rule, a name with a root (on Windows
// "C:x" has one) would replace the folder when joined, and on Windows a
// name that is not UTF-8 has no file name there.
//   "Halden Sonic - TideLine" => true
//   "..", ".", "a/b", "a\\b", "/etc", "" => false
bool is_single_path_component(const std::string& name) {
  if (!is_plain_file_name(name)) {
    return false;
  }
  try {
    return !path_of(name).has_root_path();
  } catch (const std::system_error&) {
    return false;
  }
}

const SpeakerPresetBundle* verified_bundle(const std::vector<std::uint8_t>& bytes) {
  flatbuffers::Verifier verifier(bytes.data(), bytes.size());
  if (!verifier.VerifyBuffer<SpeakerPresetBundle>(nullptr)) {
    return nullptr;
  }
  return flatbuffers::GetRoot<SpeakerPresetBundle>(bytes.data());
}

void report_skipped(Reporter& reporter, const std::string& bundle_name, const std::string& reason) {
  reporter.problem("Skipping " + quoted(bundle_name) + ": " + reason);
}

void report_unsafe_name(Reporter& reporter, const std::string& bundle_name, const char* what, const std::string& name) {
  report_skipped(reporter, bundle_name,
                 std::string("its ") + what + " " + quoted(name) + " is not a single plain path component.");
}

// Replaces `file` by `bytes` through a temporary file beside it, so that a
// link at its name is replaced rather than followed and a failed write
// leaves the former file whole. When that fails, reports the problem line
// "Failed to write <what><quoted path>: <reason>" and returns false.
bool write_file_reporting_failure(Reporter& reporter, const fs::path& file, std::string_view bytes, const char* what,
                                  FileMode mode = FileMode::binary) {
  const auto written = write_file_atomically(file, bytes, mode);
  if (written) {
    return true;
  }
  reporter.problem("Failed to write " + std::string(what) + quoted(path_text(file)) + ": " +
                   written.error().message());
  return false;
}

// The files this run wrote, each with the bundle that wrote it, told apart
// by what they are rather than by the name they were written under: another
// name for one of them (through a folder link, or in another letter case
// where the file system ignores case) still counts as that file. A file
// counts only while it is still the very file this run wrote: when another
// run replaces it, the file system may hand the freed file number to the
// new file, so the identity also holds the file's modification time (to
// the nanosecond where the file system keeps it) and its size. The
// modification time, unlike the change time, stays as the write left it
// when the file is renamed into place, so the identity is learned from the
// new file's descriptor before the rename, with one query.
class FilesOfThisRun {
 public:
  // What tells a file apart: see identity() and identity_of().
  using Identity = std::array<std::uint64_t, 5>;

  // The bundle (its position in the run) that wrote what is at `file` now;
  // nullopt when this run did not write it.
  std::optional<std::size_t> writer_of(const fs::path& file) const {
    const std::optional<Identity> id = identity(file);
    if (!id) {
      return std::nullopt;
    }
    const auto found = writers_.find(*id);
    return found == writers_.end() ? std::nullopt : std::optional<std::size_t>(found->second);
  }
  // Records what is at `file` now, just written by the bundle at `bundle`.
  void add(const fs::path& file, std::size_t bundle) {
    if (const std::optional<Identity> id = identity(file)) {
      add_identity(*id, bundle);
    }
  }
  // Records the file of identity `id` (see identity()), just written by the
  // bundle at `bundle`.
  void add_identity(const Identity& id, std::size_t bundle) { writers_[id] = bundle; }

#ifndef _WIN32
  // The identity of a file of `status` (a link as itself): the device, the
  // inode, the modification time in nanoseconds and the size.
  static Identity identity_of(const struct stat& status) {
    return {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino),
            static_cast<std::uint64_t>(status.st_mtim.tv_sec), static_cast<std::uint64_t>(status.st_mtim.tv_nsec),
            static_cast<std::uint64_t>(status.st_size)};
  }
#endif

 private:
  // nullopt when nothing is at `file`. The file system's number for what is
  // at the name (a link as itself), with what tells its versions apart and
  // its size: on POSIX see identity_of; on Windows the volume serial number,
  // the file index, the last write time and the size.
  static std::optional<Identity> identity(const fs::path& file) {
#ifdef _WIN32
    const HANDLE handle =
        ::CreateFileW(file.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      return std::nullopt;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    const bool known = ::GetFileInformationByHandle(handle, &info) != 0;
    ::CloseHandle(handle);
    if (!known) {
      return std::nullopt;
    }
    const auto joined = [](DWORD high, DWORD low) { return (std::uint64_t{high} << 32) | low; };
    return Identity{info.dwVolumeSerialNumber, joined(info.nFileIndexHigh, info.nFileIndexLow),
                    joined(info.ftLastWriteTime.dwHighDateTime, info.ftLastWriteTime.dwLowDateTime),
                    joined(info.nFileSizeHigh, info.nFileSizeLow), 0};
#else
    struct stat status {};
    if (::lstat(file.c_str(), &status) != 0) {
      return std::nullopt;
    }
    return identity_of(status);
#endif
  }

  std::map<Identity, std::size_t> writers_;
};

// The paths of the "  -> " lines (canonical file relative to the canonical
// output folder), with the canonical forms computed once: making a path
// canonical asks the file system about every component, and doing that
// twice per written file was the largest cost of a conversion. The output
// folder is made canonical at the first device folder of the run, each
// device folder, and its part of the lines, when a bundle first writes
// into it in the run. A file just written is a regular file (its temporary
// file was renamed to its name), so it is canonical as its canonical
// folder plus its name, and its line is the folder's part followed by the
// name. Throws filesystem_error like weakly_canonical.
class WrittenFileLines {
 public:
  explicit WrittenFileLines(const fs::path& output_folder) : output_folder_(output_folder) {}

  // What the line of a file in `folder` starts with: "  -> " and the
  // folder relative to the output folder, with a separator, escaped (its
  // device folder's name comes from a bundle).
  const std::string& line_start(const fs::path& folder) {
    auto known = line_starts_.find(folder);
    if (known != line_starts_.end()) {
      return known->second;
    }
    if (!canonical_output_) {
      canonical_output_ = fs::weakly_canonical(output_folder_);
    }
    const fs::path relative = fs::weakly_canonical(folder).lexically_relative(*canonical_output_);
    std::string start = "  -> ";
    if (!relative.empty() && relative != ".") {
      start += path_text(relative);
      start += static_cast<char>(fs::path::preferred_separator);
    }
    return line_starts_.emplace(folder, escaped(start)).first->second;
  }

 private:
  const fs::path& output_folder_;
  std::optional<fs::path> canonical_output_;
  std::map<fs::path, std::string> line_starts_;
};

#ifndef _WIN32
// A device folder held open while a bundle writes into it, so that each
// file is made and renamed relative to the folder's descriptor
// (openat/renameat) and the folder's path is looked up once per bundle
// rather than for every step of every file. Links on the way to the folder
// are followed once, when it is opened, as they are by path.
class OpenFolder {
 public:
  explicit OpenFolder(const fs::path& path)
      : path_(path), fd_(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY)) {}
  ~OpenFolder() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  OpenFolder(const OpenFolder&) = delete;
  OpenFolder& operator=(const OpenFolder&) = delete;

  // Whether it opened; if not, files are written by their paths.
  bool is_open() const { return fd_ >= 0; }

  // Replaces the file `name` in the folder by `bytes` as
  // write_file_atomically does (a temporary file beside it, renamed over
  // it): a link at the name is replaced rather than followed, and a failed
  // write leaves the former file whole. `before_replacing` is called when a
  // file is at the name, just before it is replaced. On success, `identity`
  // is the new file's for FilesOfThisRun, learned from its descriptor.
  bool replace(const std::string& name, std::string_view bytes, std::error_code& error,
               const std::function<void()>& before_replacing,
               std::optional<FilesOfThisRun::Identity>& identity) const {
    const std::string temporary = temporary_name();
    // Removed when the run is interrupted while the file exists.
    const InterruptCleanup cleanup(path_ / temporary);
    if (!write_new(temporary, bytes, error, identity) || !rename_over(temporary, name, error, before_replacing)) {
      ::unlinkat(fd_, temporary.c_str(), 0);
      return false;
    }
    return true;
  }

 private:
  bool write_new(const std::string& name, std::string_view bytes, std::error_code& error,
                 std::optional<FilesOfThisRun::Identity>& identity) const {
    const auto written = write_new_file_at(fd_, name, bytes, [&](int fd) {
      struct stat status {};
      if (::fstat(fd, &status) == 0) {
        identity = FilesOfThisRun::identity_of(status);
      }
    });
    if (!written) {
      error = written.error();
    }
    return written.ok();
  }

  bool rename_over(const std::string& temporary, const std::string& name, std::error_code& error,
                   const std::function<void()>& before_replacing) const {
#ifdef __linux__
    // Most names are new in a run: the rename that refuses to replace
    // tells so without asking first.
    if (::renameat2(fd_, temporary.c_str(), fd_, name.c_str(), RENAME_NOREPLACE) == 0) {
      return true;
    }
    if (errno != EEXIST && errno != EINVAL && errno != ENOSYS) {
      error = std::error_code(errno, std::generic_category());
      return false;
    }
#endif
    before_replacing();
    if (::renameat(fd_, temporary.c_str(), fd_, name.c_str()) != 0) {
      error = std::error_code(errno, std::generic_category());
      return false;
    }
    return true;
  }

  fs::path path_;
  int fd_;
};
#endif

// A bundle of the run: its file name, and whether it was left undone (in
// whole or in part: a later bundle may replace one of its files).
struct BundleOfRun {
  std::string name;
  bool undone = false;
};

}  // namespace

// What the bundles of one run share.
struct detail::ExtractionRun {
  ExtractionRun(const fs::path& output, const ExtractionSettings& run_settings, Reporter& run_reporter)
      : output_folder(output),
        settings(run_settings),
        reporter(run_reporter),
        decryptor(run_settings.pass_phrase, run_reporter),
        lines(output_folder) {}

  const fs::path output_folder;
  const ExtractionSettings settings;
  Reporter& reporter;
  PresetDecryptor decryptor;
  WrittenFileLines lines;
  FilesOfThisRun written;
  // In the order they were processed; the last one is the current one.
  std::vector<BundleOfRun> bundles;
  // The device folders rid of what killed runs left there (once per run).
  std::set<fs::path> cleaned_folders;
};

namespace {

using Run = detail::ExtractionRun;

// The device folder a bundle writes into: its path, and (POSIX) the folder
// held open once it has been made.
struct DeviceFolder {
  fs::path path;
  std::string line_start;  // of its files' "  -> " lines, once it is made
#ifndef _WIN32
  std::optional<OpenFolder> open;
#endif
};

// Writes one converted file of the current bundle into `folder` (held open
// as `open_folder` where the platform can) and reports its "  -> " line. A
// file of that name that an earlier bundle of this run wrote is replaced:
// the later bundle wins, a problem line names the file and both bundles,
// and the earlier bundle counts as undone. False, after a problem line,
// when the write failed (the former file, if any, is left whole).
bool write_and_list(Run& run, const DeviceFolder& device, const std::string& name, std::string_view bytes) {
  // The path is made only where it is needed: for most files, nowhere.
  std::optional<fs::path> file_path;
  const auto file = [&]() -> const fs::path& {
    if (!file_path) {
      file_path = device.path / path_of(name);
    }
    return *file_path;
  };
  std::optional<std::size_t> earlier;
  const std::size_t current = run.bundles.size() - 1;
#ifndef _WIN32
  if (device.open->is_open()) {
    std::error_code error;
    std::optional<FilesOfThisRun::Identity> identity;
    if (!device.open->replace(name, bytes, error, [&] { earlier = run.written.writer_of(file()); }, identity)) {
      run.reporter.problem("Failed to write converted file " + quoted(path_text(file())) + ": " + error.message());
      return false;
    }
    if (identity) {
      run.written.add_identity(*identity, current);
    }
  } else
#endif
  {
    earlier = run.written.writer_of(file());
    if (!write_file_reporting_failure(run.reporter, file(), bytes, "converted file ")) {
      return false;
    }
    run.written.add(file(), current);
  }
  if (earlier) {
    run.bundles[*earlier].undone = true;
    const std::string& earlier_name = run.bundles[*earlier].name;
    const std::string& current_name = run.bundles[current].name;
    run.reporter.problem("Replacing " + quoted(path_text(file())) + " from " + quoted(earlier_name) +
                         " by the one from " + quoted(current_name) + ": " +
                         (*earlier == current ? "it holds two files" : "both bundles hold a file") +
                         " of that name; the later one is kept.");
  }
  run.reporter.progress(device.line_start + escaped(name));
  return true;
}

// The device folder and the channel names of a bundle with `file_count`
// files, when every one is safe to join to a folder; otherwise reports the
// first unsafe one and returns false.
bool safe_names(const tolvek::qev::SpeakerPresetInfo& metadata, flatbuffers::uoffset_t file_count,
                const std::string& bundle_name, Reporter& reporter, std::string& device_folder,
                std::vector<std::string>& channel_names) {
  device_folder = KeelPresetManager::get_channel_preset_folder_on_device(&metadata);
  if (!is_single_path_component(device_folder)) {
    report_unsafe_name(reporter, bundle_name, "device folder name", device_folder);
    return false;
  }
  channel_names.reserve(file_count);
  for (flatbuffers::uoffset_t i = 0; i < file_count; ++i) {
    std::string name = KeelPresetManager::get_channel_preset_filename_on_device(&metadata, i);
    // The empty name is the one for channels beyond `file_names`.
    if (!name.empty() && !is_single_path_component(name)) {
      report_unsafe_name(reporter, bundle_name, "channel name", name);
      return false;
    }
    channel_names.push_back(std::move(name));
  }
  return true;
}

// The plaintext of the bundle's file at `index`, named `channel_name`. A
// file that does not decrypt ends the run (the decryptor's error escapes),
// but first a problem line names the bundle, the file and the pass phrase
// setting: the error alone names none of them.
std::string decrypt_naming_failure(Run& run, std::string_view stored, const std::string& bundle_name,
                                   const std::string& channel_name, flatbuffers::uoffset_t index) {
  try {
    return run.decryptor.decrypt(stored);
  } catch (const std::runtime_error&) {
    const std::string file =
        channel_name.empty() ? "number " + std::to_string(index + 1) : quoted(channel_name);
    run.reporter.problem("Bundle " + quoted(bundle_name) + ": its preset file " + file +
                         " does not decrypt with the pass phrase setting " + kPassPhraseVariable + ".");
    throw;
  }
}

// Converts one verified bundle with metadata and files. False when it was
// left undone in whole or in part; each such case has reported its problem
// line. timestamp.txt gets the bundle's version only after all its files
// were written, so that it never names a version the device folder does
// not hold.
bool convert_bundle(const SpeakerPresetBundle& bundle, const std::string& bundle_name, Run& run) {
  const tolvek::qev::SpeakerPresetInfo& metadata = *bundle.metadata();
  const auto& files = *bundle.files();

  // Every name is checked before anything of the bundle is written.
  std::string device_folder;
  std::vector<std::string> channel_names;
  if (!safe_names(metadata, files.size(), bundle_name, run.reporter, device_folder, channel_names)) {
    return false;
  }
  const auto timestamp = metadata.version_timestamp();
  if (run.settings.write_timestamp && !timestamp) {
    throw std::runtime_error("Bundle " + quoted(bundle_name) + " has no version_timestamp in its metadata, so " +
                             kTimestampFile + " cannot be written.");
  }

  DeviceFolder device;
  device.path = run.output_folder / kPresetsFolder / path_of(device_folder);
  const fs::path& device_path = device.path;
  bool complete = true;
  bool device_folder_made = false;
  for (flatbuffers::uoffset_t i = 0; i < files.size(); ++i) {
    const auto* data = files.Get(i)->data();
    const std::string_view stored = data != nullptr
                                        ? std::string_view(reinterpret_cast<const char*>(data->data()), data->size())
                                        : std::string_view();
    const std::string plaintext = decrypt_naming_failure(run, stored, bundle_name, channel_names[i], i);
    if (!device_folder_made) {  // after the first decryption, so a failing bundle leaves no folder
      fs::create_directories(device_path);
      device_folder_made = true;
      if (run.cleaned_folders.insert(device_path).second) {
        remove_abandoned_temporaries(device_path);
      }
#ifndef _WIN32
      device.open.emplace(device_path);
#endif
      device.line_start = run.lines.line_start(device_path);
    }
    if (!write_and_list(run, device, KeelPresetManager::stored_file_name(channel_names[i]), stored)) {
      complete = false;
    }
    if (!write_and_list(run, device, KeelPresetManager::decrypted_file_name(channel_names[i]), plaintext)) {
      complete = false;
    }
  }
  if (run.settings.write_timestamp && complete) {
    complete =
        write_file_reporting_failure(run.reporter, run.output_folder / kTimestampFile,
                                     std::to_string(static_cast<unsigned long long>(*timestamp)), "", FileMode::text);
  }
  return complete;
}

// Verifies and converts the bundle read into `bytes`. False when it was
// left undone in whole or in part.
bool convert_bundle_bytes(const std::vector<std::uint8_t>& bytes, const std::string& bundle_name, Run& run) {
  const SpeakerPresetBundle* bundle = verified_bundle(bytes);
  if (bundle == nullptr) {
    report_skipped(run.reporter, bundle_name, "it is not a valid preset bundle.");
    return false;
  }
  if (bundle->metadata() == nullptr || bundle->files() == nullptr || bundle->files()->size() == 0) {
    report_skipped(run.reporter, bundle_name, "it has no metadata or no preset files.");
    return false;
  }
  return convert_bundle(*bundle, bundle_name, run);
}

// Reads, verifies and converts the bundle file at `path`. False when it was
// left undone in whole or in part. A file system error belongs to this
// bundle alone (a device folder name too long for the file system, say),
// and so does running out of memory (a bundle too large for what this
// process may allocate): it is reported and the run goes on, with the
// bundle's memory released.
bool extract_bundle(const fs::path& path, const std::string& bundle_name, Run& run) {
  try {
    std::vector<std::uint8_t> bytes;
    if (!load_binary_file(path_text(path), bytes)) {
      return false;  // logged there
    }
    return convert_bundle_bytes(bytes, bundle_name, run);
  } catch (const fs::filesystem_error& error) {
    std::string reason = error.code().message();
    if (!error.path1().empty()) {
      reason += ": " + quoted(path_text(error.path1()));
    }
    report_skipped(run.reporter, bundle_name, reason);
    return false;
  } catch (const std::bad_alloc&) {
    report_skipped(run.reporter, bundle_name, "there is not enough memory to convert it.");
    return false;
  }
}

}  // namespace

Extraction::Extraction(const fs::path& output_folder, const ExtractionSettings& settings, Reporter& reporter) {
  fs::create_directories(output_folder);
  fs::create_directories(output_folder / kPresetsFolder);
  if (settings.write_timestamp) {  // timestamp.txt's temporary files of killed runs
    remove_abandoned_temporaries(output_folder);
  }
  run_ = std::make_unique<Run>(output_folder, settings, reporter);
}

Extraction::~Extraction() = default;

void Extraction::convert_bundle(const fs::path& bundle_file) {
  run_->bundles.push_back({path_text(bundle_file.filename()), false});
  const std::string bundle_name = run_->bundles.back().name;
  run_->reporter.progress("Processing: " + quoted(bundle_name));
  if (!extract_bundle(bundle_file, bundle_name, *run_)) {
    run_->bundles.back().undone = true;
  }
  run_->reporter.flush();
}

ExtractionResult Extraction::result() const {
  ExtractionResult result;
  result.bundles_found = run_->bundles.size();
  for (const BundleOfRun& bundle : run_->bundles) {
    if (bundle.undone) {
      ++result.bundles_undone;
    }
  }
  return result;
}

ExtractionResult Extraction::conclude(const fs::path& source_folder) {
  ExtractionResult result = this->result();
  result.source_valid = true;
  if (result.bundles_found == 0) {
    run_->reporter.progress("No .qevspk files found in: " + quoted(path_text(source_folder)));
  }
  return result;
}

ExtractionResult extract_bundles(const fs::path& source_folder, const fs::path& output_folder,
                                 const ExtractionSettings& settings, Reporter& reporter) {
  if (!fs::exists(source_folder) || !fs::is_directory(source_folder)) {
    reporter.problem("Invalid source directory: " + quoted(path_text(source_folder)));
    return {};
  }
  Extraction extraction(output_folder, settings, reporter);
  // In name order, so that the same bank converts the same way everywhere
  // (which of two bundles naming one file keeps it, the order of the lines).
  std::error_code listing_error;
  const std::vector<fs::directory_entry> entries = sorted_folder_entries(source_folder, listing_error);
  if (listing_error) {
    throw fs::filesystem_error("directory_iterator", source_folder, listing_error);
  }
  for (const fs::directory_entry& entry : entries) {
    if (entry.is_regular_file() && entry.path().extension() == fs::path(kBundleExtension)) {
      extraction.convert_bundle(entry.path());
    }
  }
  return extraction.conclude(source_folder);
}
