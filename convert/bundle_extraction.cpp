#include "convert/bundle_extraction.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "convert/device_record.h"
#include "convert/output_files.h"
#include "convert/preset_decryptor.h"
#include "core/bank_signing.h"
#include "core/bank_names.h"
#include "core/bundle_reader.h"
#include "core/environment.h"
#include "core/file_io.h"
#include "core/keel_preset_manager.h"
#include "core/run_files.h"
#include "qev-presets_generated.h"

namespace fs = std::filesystem;

namespace {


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
  // The bundle (its position in the run) that wrote what is at `file` now;
  // nullopt when this run did not write it.
  std::optional<std::size_t> writer_of(const fs::path& file) const {
    const std::optional<FileIdentity> id = file_identity(file);
    if (!id) {
      return std::nullopt;
    }
    const auto found = writers_.find(*id);
    return found == writers_.end() ? std::nullopt : std::optional<std::size_t>(found->second);
  }
  // Records what is at `file` now, just written by the bundle at `bundle`.
  void add(const fs::path& file, std::size_t bundle) {
    if (const std::optional<FileIdentity> id = file_identity(file)) {
      add_identity(*id, bundle);
    }
  }
  // Records the file of identity `id`, just written by the bundle at
  // `bundle`.
  void add_identity(const FileIdentity& id, std::size_t bundle) { writers_[id] = bundle; }

 private:
  std::map<FileIdentity, std::size_t> writers_;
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

// The SHA-256 of what one bundle installed, for its record: of the
// bundle's bytes and of each device file it wrote, in the order of
// InstalledPreset::files.
struct BundleHashes {
  std::shared_ptr<const ReadBundle> bundle;  // keeps the bundle's bytes
  std::vector<std::string_view> inputs;      // the bundle's bytes, then each file's
  std::vector<std::unique_ptr<const std::string>> plaintexts;  // the decrypted files' bytes
  std::vector<std::string> hashes;           // once computed, one per input
  std::atomic<bool> done{false};

  void compute() {
    std::vector<std::string> computed;
    computed.reserve(inputs.size());
    for (const std::string_view input : inputs) {
      computed.push_back(sha256_hex(input));
    }
    hashes = std::move(computed);
    done.store(true, std::memory_order_release);
  }

  // Lets the bytes go once they are hashed: a long run must not hold them
  // all. On the run's thread, which allocated them (memory freed on another
  // thread costs both threads more in the allocator).
  void release() {
    inputs.clear();
    plaintexts.clear();
    bundle.reset();
  }
};

// Hashes the bundles' bytes on a thread of its own while the run goes on
// decrypting and writing: hashing is a tenth of a convert's work, and the
// run's thread mostly waits for the file system meanwhile. The thread is
// woken for a batch of bundles, not for each (a wake-up per bundle cost
// about as much system time as it saved). With one processor, or while two
// batches wait already (the thread lags behind), a bundle is hashed on the
// run's thread instead, so that no more than those bundles' bytes are ever
// held.
class RecordHashing {
 public:
  RecordHashing() = default;
  RecordHashing(const RecordHashing&) = delete;
  RecordHashing& operator=(const RecordHashing&) = delete;
  ~RecordHashing() {
    {
      const std::lock_guard<std::mutex> hold(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) {
      thread_.join();
    }
  }

  void add(const std::shared_ptr<BundleHashes>& job) {
    while (!hashed_.empty() && hashed_.front()->done.load(std::memory_order_acquire)) {
      hashed_.front()->release();
      hashed_.pop_front();
    }
    {
      std::unique_lock<std::mutex> hold(mutex_);
      if (queue_.size() < 2 * kBatch && start_thread()) {
        queue_.push_back(job);
        const bool wake = queue_.size() == kBatch;
        hold.unlock();
        if (wake) {
          wake_.notify_one();
        }
        hashed_.push_back(job);
        return;
      }
    }
    job->compute();
    job->release();
  }

  // Waits until every bundle added is hashed. One that the thread could
  // not hash (it ran out of memory) is hashed here.
  void finish(const std::vector<std::shared_ptr<BundleHashes>>& jobs) {
    {
      std::unique_lock<std::mutex> hold(mutex_);
      flushing_ = true;
      wake_.notify_one();
      idle_.wait(hold, [&] { return queue_.empty() && !busy_; });
      flushing_ = false;
    }
    for (const auto& job : jobs) {
      if (!job->done.load(std::memory_order_acquire)) {
        job->compute();
      }
    }
    for (const auto& job : hashed_) {
      job->release();
    }
    hashed_.clear();
  }

 private:
  static constexpr std::size_t kBatch = 8;

  // Under the lock.
  bool start_thread() {
    if (thread_.joinable()) {
      return true;
    }
    if (unavailable_ || std::thread::hardware_concurrency() < 2) {
      unavailable_ = true;
      return false;
    }
    try {
      thread_ = std::thread([this] { work(); });
    } catch (const std::system_error&) {  // no thread to be had (a limit on processes or memory)
      unavailable_ = true;
      return false;
    } catch (const std::bad_alloc&) {
      unavailable_ = true;
      return false;
    }
    return true;
  }

  void work() {
    std::unique_lock<std::mutex> hold(mutex_);
    while (true) {
      wake_.wait(hold, [&] { return stopping_ || queue_.size() >= kBatch || (flushing_ && !queue_.empty()); });
      // Once woken, every bundle waiting is hashed.
      while (!stopping_ && !queue_.empty()) {
        std::shared_ptr<BundleHashes> job = std::move(queue_.front());
        queue_.pop_front();
        busy_ = true;
        hold.unlock();
        try {
          job->compute();
        } catch (const std::bad_alloc&) {
          // Left undone: finish() hashes it on the run's thread.
        }
        job.reset();
        hold.lock();
        busy_ = false;
      }
      if (stopping_) {
        return;
      }
      idle_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<std::shared_ptr<BundleHashes>> queue_;
  // The run's thread's own: the bundles handed to the thread whose bytes
  // are still held.
  std::deque<std::shared_ptr<BundleHashes>> hashed_;
  bool busy_ = false;
  bool flushing_ = false;
  bool stopping_ = false;
  bool unavailable_ = false;
  std::thread thread_;
};

// A bundle of the run: its file name, and whether it was left undone (in
// whole or in part: a later bundle may replace one of its files).
struct BundleOfRun {
  std::string name;
  bool undone = false;
  // What it installed, once it is converted completely; its hashes are
  // those of `hashes`, once computed.
  std::optional<InstalledPreset> installed;
  std::shared_ptr<BundleHashes> hashes;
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
  // Last: its thread ends before the bundles it hashes go.
  RecordHashing hashing;
};

namespace {

using Run = detail::ExtractionRun;

// The device folder a bundle writes into: its path, and the folder held
// open once it has been made (where the platform can).
struct DeviceFolder {
  fs::path path;
  std::string line_start;  // of its files' "  -> " lines, once it is made
  std::optional<OpenFolder> open;
};

// Writes one converted file of the current bundle into `folder` (held open
// as `open_folder` where the platform can) and reports its "  -> " line. A
// file of that name that an earlier bundle of this run wrote is replaced:
// the later bundle wins, a problem line names the file and both bundles,
// and the earlier bundle counts as undone. False, after a problem line,
// when the write failed (the former file, if any, is left whole). `modified`
// is the new file's modification time, when the write learned it.
bool write_and_list(Run& run, const DeviceFolder& device, const std::string& name, std::string_view bytes,
                    std::optional<std::int64_t>& modified) {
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
  if (device.open->is_open()) {
    std::error_code error;
    std::optional<FileIdentity> identity;
    if (!device.open->replace(name, bytes, error, [&] { earlier = run.written.writer_of(file()); }, identity)) {
      run.reporter.problem("Failed to write converted file " + quoted(path_text(file())) + ": " + error.message());
      return false;
    }
    if (identity) {
      run.written.add_identity(*identity, current);
      modified = modification_ticks_of(*identity);
    }
  } else {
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
    run.reporter.problem("Bundle " + quoted(bundle_name) + ": its " +
                         undecryptable_file_text(preset_file_label(channel_name, index), std::string()) + ".");
    throw;
  }
}

// Converts one verified bundle with metadata and files. False when it was
// left undone in whole or in part; each such case has reported its problem
// line. timestamp.txt gets the bundle's version only after all its files
// were written, so that it never names a version the device folder does
// not hold.
bool convert_bundle(const std::shared_ptr<const ReadBundle>& read, const std::string& bundle_name, Run& run) {
  const ReadBundle& bundle = *read;
  const tolvek::qev::SpeakerPresetInfo& metadata = bundle.metadata();
  const auto file_count = static_cast<flatbuffers::uoffset_t>(bundle.file_count());

  // Every name is checked before anything of the bundle is written.
  std::string device_folder;
  std::vector<std::string> channel_names;
  if (!safe_names(metadata, file_count, bundle_name, run.reporter, device_folder, channel_names)) {
    return false;
  }
  const auto timestamp = metadata.version_timestamp();
  if (run.settings.write_timestamp && !timestamp) {
    throw std::runtime_error("Bundle " + quoted(bundle_name) + " has no version_timestamp in its metadata, so " +
                             kTimestampFile + " cannot be written.");
  }

  InstalledPreset installed;
  installed.preset_name = metadata.preset_name() != nullptr ? metadata.preset_name()->str() : std::string();
  // The hashes are computed by run.hashing, once the bundle is complete.
  installed.bundle = RecordedFile{bundle_name, bundle.bytes().size(), {}, {}, std::nullopt};
  const auto hashes = std::make_shared<BundleHashes>();
  hashes->bundle = read;
  hashes->inputs.push_back(bundle.bytes());
  if (timestamp) {
    installed.version_timestamp = *timestamp;
  }
  installed.device_folder = device_folder;

  DeviceFolder device;
  device.path = run.output_folder / kPresetsFolder / path_of(device_folder);
  const fs::path& device_path = device.path;
  bool complete = true;
  bool device_folder_made = false;
  for (flatbuffers::uoffset_t i = 0; i < file_count; ++i) {
    const std::string_view stored = bundle.file_data(i);
    auto plaintext =
        std::make_unique<const std::string>(decrypt_naming_failure(run, stored, bundle_name, channel_names[i], i));
    if (!device_folder_made) {  // after the first decryption, so a failing bundle leaves no folder
      fs::create_directories(device_path);
      device_folder_made = true;
      if (run.cleaned_folders.insert(device_path).second) {
        remove_abandoned_temporaries(device_path);
      }
      device.open.emplace(device_path);
      device.line_start = run.lines.line_start(device_path);
    }
    for (const auto& [name, bytes] : {std::pair<std::string, std::string_view>(
                                           KeelPresetManager::stored_file_name(channel_names[i]), stored),
                                       {KeelPresetManager::decrypted_file_name(channel_names[i]), *plaintext}}) {
      std::optional<std::int64_t> modified;
      if (write_and_list(run, device, name, bytes, modified)) {
        // The time learned from the written file's descriptor where it
        // could be (no other look at the file), else from its path.
        installed.files.push_back(RecordedFile{name, bytes.size(), {}, {},
                                               modified ? modified : modification_ticks(device_path / path_of(name))});
        hashes->inputs.push_back(bytes);
      } else {
        complete = false;
      }
    }
    hashes->plaintexts.push_back(std::move(plaintext));
  }
  if (run.settings.write_timestamp && complete) {
    complete = write_timestamp_file(run.output_folder, *timestamp, run.reporter);
  }
  if (complete) {
    run.bundles.back().installed = std::move(installed);
    run.bundles.back().hashes = hashes;
    run.hashing.add(hashes);
  }
  return complete;
}

// Why a bundle that could not be read is skipped, for its problem line;
// nullptr when the read was logged instead (see log_bundle_read_failure).
const char* skip_reason(BundleFault fault) {
  switch (fault) {
    case BundleFault::out_of_memory:
      return "there is not enough memory to convert it.";
    case BundleFault::not_verified:
      return "it is not a valid preset bundle.";
    case BundleFault::incomplete:
      return "it has no metadata or no preset files.";
    default:
      return nullptr;
  }
}

// Reads, verifies and converts the bundle file at `path`. False when it was
// left undone in whole or in part. A file system error belongs to this
// bundle alone (a device folder name too long for the file system, say),
// and so does running out of memory (a bundle too large for what this
// process may allocate): it is reported and the run goes on, with the
// bundle's memory released.
bool extract_bundle(const fs::path& path, const std::string& bundle_name, Run& run) {
  try {
    auto bundle = read_bundle(path);
    if (!bundle) {
      log_bundle_read_failure(bundle.error());
      if (const char* reason = skip_reason(bundle.error().fault)) {
        report_skipped(run.reporter, bundle_name, reason);
      }
      return false;
    }
    return convert_bundle(std::make_shared<const ReadBundle>(std::move(*bundle)), bundle_name, run);
  } catch (const fs::filesystem_error& error) {
    std::string reason = error.code().message();
    if (!error.path1().empty()) {
      reason += ": " + quoted(path_text(error.path1()));
    }
    report_skipped(run.reporter, bundle_name, reason);
    return false;
  } catch (const std::bad_alloc&) {
    report_skipped(run.reporter, bundle_name, skip_reason(BundleFault::out_of_memory));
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
  run_->bundles.push_back({path_text(bundle_file.filename()), false, std::nullopt, nullptr});
  const std::string bundle_name = run_->bundles.back().name;
  run_->reporter.progress("Processing: " + quoted(bundle_name));
  if (!extract_bundle(bundle_file, bundle_name, *run_)) {
    run_->bundles.back().undone = true;
  }
  run_->reporter.flush();
}

ExtractionCounts Extraction::result() const {
  ExtractionCounts result;
  result.bundles_found = run_->bundles.size();
  for (const BundleOfRun& bundle : run_->bundles) {
    if (bundle.undone) {
      ++result.bundles_undone;
    }
  }
  return result;
}

std::vector<InstalledPreset> Extraction::installed() const {
  std::vector<std::shared_ptr<BundleHashes>> jobs;
  for (const BundleOfRun& bundle : run_->bundles) {
    if (!bundle.undone && bundle.installed) {
      jobs.push_back(bundle.hashes);
    }
  }
  run_->hashing.finish(jobs);
  std::vector<InstalledPreset> presets;
  for (const BundleOfRun& bundle : run_->bundles) {
    if (!bundle.undone && bundle.installed) {
      InstalledPreset preset = *bundle.installed;
      const std::vector<std::string>& hashes = bundle.hashes->hashes;
      preset.bundle.sha256 = hashes.at(0);
      for (std::size_t i = 0; i < preset.files.size(); ++i) {
        preset.files[i].sha256 = hashes.at(i + 1);
      }
      presets.push_back(std::move(preset));
    }
  }
  return presets;
}

ExtractionCounts Extraction::conclude(const fs::path& source_folder) {
  const ExtractionCounts result = this->result();
  if (result.bundles_found == 0) {
    run_->reporter.progress("No .qevspk files found in: " + quoted(path_text(source_folder)));
  }
  return result;
}

std::string invalid_source_folder_text(const InvalidSourceFolder& reason) {
  return "Invalid source directory: " + quoted(path_text(reason.folder));
}

bool write_timestamp_file(const fs::path& output_folder, std::uint64_t version, Reporter& reporter) {
  return write_file_reporting_failure(reporter, output_folder / kTimestampFile,
                                      std::to_string(static_cast<unsigned long long>(version)), "", FileMode::text);
}

std::vector<fs::path> bundle_files_of(const fs::path& source_folder) {
  // In name order, so that the same bank converts the same way everywhere
  // (which of two bundles naming one file keeps it, the order of the lines).
  std::error_code listing_error;
  const std::vector<fs::directory_entry> entries = sorted_folder_entries(source_folder, listing_error);
  if (listing_error) {
    throw fs::filesystem_error("directory_iterator", source_folder, listing_error);
  }
  std::vector<fs::path> files;
  for (const fs::directory_entry& entry : entries) {
    if (entry.is_regular_file() && entry.path().extension() == fs::path(kBundleExtension)) {
      files.push_back(entry.path());
    }
  }
  return files;
}

Result<ExtractionCounts, InvalidSourceFolder> extract_bundles(const fs::path& source_folder,
                                                              const fs::path& output_folder,
                                                              const ExtractionSettings& settings, Reporter& reporter) {
  if (!fs::exists(source_folder) || !fs::is_directory(source_folder)) {
    return failure(InvalidSourceFolder{source_folder});
  }
  Extraction extraction(output_folder, settings, reporter);
  for (const fs::path& file : bundle_files_of(source_folder)) {
    extraction.convert_bundle(file);
  }
  return extraction.conclude(source_folder);
}
