// The download mode: fetch the preset bank manifest and every bundle it
// lists into a folder of this run's own in "temp_downloads", convert them
// like the convert mode while the others are still being fetched, and
// remove that folder again.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "app/console_reporter.h"
#include "app/dispatch.h"
#include "app/options.h"
#include "app/platform_ui.h"
#include "app/progress_line.h"
#include "app/run_summary.h"
#include "app/workflow_start.h"
#include "app/workflows.h"
#include "cloud/bank_client.h"
#include "convert/bundle_extraction.h"
#include "convert/preset_decryptor.h"
#include "core/bank_names.h"
#include "core/environment.h"
#include "core/flatbuffers_wrapper.h"
#include "core/logging.h"
#include "core/run_files.h"
#include "qev-presets_generated.h"

namespace fs = std::filesystem;

namespace {

// The parent of every run's download folder. Runs side by side share it,
// so it is never emptied as a whole: each run removes its own folder, and
// what killed runs left is removed by the next run.
const fs::path kDownloadFolder = "temp_downloads";

// Makes "temp_downloads" a folder. Anything else at that name (a plain
// file, a link, which is removed as itself and never followed) is removed
// first; a folder is kept with what other runs keep in it.
void settle_download_folder() {
  std::error_code error;
  const fs::file_status status = fs::symlink_status(kDownloadFolder, error);
  if (error && error != std::errc::no_such_file_or_directory) {
    throw fs::filesystem_error("exists", kDownloadFolder, error);
  }
  if (fs::exists(status) && !fs::is_directory(status)) {
    fs::remove(kDownloadFolder, error);
    if (error) {
      throw fs::filesystem_error("remove", kDownloadFolder, error);
    }
  }
  fs::create_directories(kDownloadFolder, error);
  if (error) {
    throw fs::filesystem_error("create_directories", kDownloadFolder, error);
  }
}

// Whether `path` is `folder` or lies inside it, by their paths as given
// and as resolved through links.
bool lies_in(const fs::path& path, const fs::path& folder) {
  const auto under = [](const fs::path& inner, const fs::path& outer) {
    const fs::path relative = inner.lexically_relative(outer);
    return !relative.empty() && *relative.begin() != "..";
  };
  const fs::path absolute = fs::absolute(path).lexically_normal();
  const fs::path absolute_folder = fs::absolute(folder).lexically_normal();
  return under(absolute, absolute_folder) ||
         under(fs::weakly_canonical(absolute), fs::weakly_canonical(fs::current_path()) / folder.filename());
}

// A new folder of this run's own in "temp_downloads". Another run that
// ends removes "temp_downloads" when it is empty, which may happen between
// settling it and making the folder in it: it is then settled again.
fs::path make_own_download_folder() {
  for (int attempt = 1;; ++attempt) {
    try {
      return make_run_folder(kDownloadFolder, "run");
    } catch (const fs::filesystem_error& error) {
      if (attempt == 10 || error.code() != std::errc::no_such_file_or_directory) {
        throw;
      }
      settle_download_folder();
    }
  }
}

// This run's folder in "temp_downloads", made at construction. Removed with
// its content when the object goes, whichever way the run ends, and on an
// interrupt before; "temp_downloads" goes too once no other run uses it.
class RunFolder {
 public:
  RunFolder() : path_(make_own_download_folder()), interrupted_(fs::absolute(path_)) {}
  ~RunFolder() {
    std::error_code error;
    fs::remove_all(path_, error);
    if (error) {
      named_logger("FBW")->warn("Could not remove {}: {}", quoted(path_text(path_)), error.message());
      return;
    }
    // rmdir: fails, as it should, while another run's folder is in it.
    if (fs::is_directory(fs::symlink_status(kDownloadFolder, error))) {
      fs::remove(kDownloadFolder, error);
    }
  }
  RunFolder(const RunFolder&) = delete;
  RunFolder& operator=(const RunFolder&) = delete;

  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
  InterruptCleanup interrupted_;
};

// A Reporter that keeps its lines until they are handed on, so that the
// conversion's lines follow the download's.
class KeptLines : public Reporter {
 public:
  void progress(std::string_view line) override { lines_.emplace_back(false, std::string(line)); }
  void problem(std::string_view line) override { lines_.emplace_back(true, std::string(line)); }
  // Hands the lines kept so far to `reporter`, in order, and forgets them.
  void hand_on(Reporter& reporter) {
    for (const auto& [is_problem, line] : lines_) {
      if (is_problem) {
        reporter.problem(line);
      } else {
        reporter.progress(line);
      }
    }
    lines_.clear();
    reporter.flush();
  }

 private:
  std::vector<std::pair<bool, std::string>> lines_;
};

// Converts the bundles of a download on a thread of its own while the rest
// are still being fetched, so that conversion hides behind the network. It
// takes them in the order convert takes a folder (the byte order of the
// file names), each as soon as it and every bundle before it in that order
// have ended, fetched or not: the files, their bytes and the winner of a
// clash of names are those that a convert of the finished folder makes.
// Its lines are kept for the caller to print after the download's.
class ConversionAlongside {
 public:
  // `names` are the manifest's presets, each fetched to
  // `folder`/<name>.qevspk. Starts the thread.
  ConversionAlongside(const std::vector<std::string>& names, const fs::path& folder, const fs::path& output_folder,
                      const ExtractionSettings& settings)
      : folder_(folder) {
    // A map orders its keys byte by byte, as convert orders a folder. A
    // name that is no plain file name is never fetched, so its key names
    // no file.
    std::map<std::string, std::size_t> position_of;
    for (const std::string& name : names) {
      position_of.emplace(name + kBundleExtension, 0);
    }
    for (auto& [file_name, position] : position_of) {
      position = files_.size();
      files_.push_back(file_name);
    }
    pending_.assign(files_.size(), 0);
    for (const std::string& name : names) {
      position_of_name_.push_back(position_of.at(name + kBundleExtension));
      ++pending_[position_of_name_.back()];
    }
    stored_.assign(files_.size(), false);
    worker_ = std::thread([this, output_folder, settings] { convert(output_folder, settings); });
  }
  // When the run ends early: what is not converted yet stays so.
  ~ConversionAlongside() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      abandoned_ = true;
    }
    finish_waiting();
  }
  ConversionAlongside(const ConversionAlongside&) = delete;
  ConversionAlongside& operator=(const ConversionAlongside&) = delete;

  // The transfer of manifest entry `index` has ended; `stored`: its file
  // is in the folder. Called on the download's thread.
  void ended(std::size_t index, bool stored) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      const std::size_t position = position_of_name_[index];
      --pending_[position];
      stored_[position] = stored_[position] || stored;
    }
    changed_.notify_one();
  }

  // Turns true when a conversion failed in a way that ends the run.
  const std::atomic<bool>& failed() const { return failed_; }

  // Waits for the conversion of what was fetched (every bundle has ended
  // now), hands its kept lines to `reporter`, and returns what it did, with
  // the number of fetched bundles that were gone from the folder when their
  // turn came. Throws the error that ended the conversion after handing on
  // the lines before it.
  std::pair<ExtractionResult, std::size_t> finish(Reporter& reporter) {
    finish_waiting();
    kept_.hand_on(reporter);
    if (error_) {
      std::rethrow_exception(error_);
    }
    return {result_, missing_};
  }

 private:
  void finish_waiting() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      all_ended_ = true;
    }
    changed_.notify_one();
    if (worker_.joinable()) {
      worker_.join();
    }
  }

  void convert(const fs::path& output_folder, const ExtractionSettings& settings) {
    try {
      Extraction extraction(output_folder, settings, kept_);
      for (std::size_t position = 0; position < files_.size(); ++position) {
        {
          std::unique_lock<std::mutex> lock(mutex_);
          changed_.wait(lock, [&] { return pending_[position] == 0 || all_ended_; });
          if (abandoned_) {
            return;
          }
          if (!stored_[position]) {
            continue;
          }
        }
        const fs::path file = folder_ / path_of(files_[position]);
        std::error_code error;
        if (fs::is_regular_file(file, error)) {
          extraction.convert_bundle(file);
        } else {
          ++missing_;
        }
      }
      result_ = extraction.result();
      result_.source_valid = true;
    } catch (...) {
      error_ = std::current_exception();
      failed_ = true;
    }
  }

  const fs::path folder_;
  std::vector<std::string> files_;             // the bundle file names, in byte order
  std::vector<std::size_t> position_of_name_;  // per manifest entry, its file's place in files_
  std::mutex mutex_;
  std::condition_variable changed_;
  // Under mutex_: per file, the manifest entries naming it whose transfer
  // has not ended, and whether one of them stored it; then whether every
  // transfer has ended, and whether the run ended early.
  std::vector<std::size_t> pending_;
  std::vector<bool> stored_;
  bool all_ended_ = false;
  bool abandoned_ = false;
  std::atomic<bool> failed_{false};
  // The thread's own until it is joined.
  KeptLines kept_;
  ExtractionResult result_;
  std::size_t missing_ = 0;
  std::exception_ptr error_;
  std::thread worker_;
};

}  // namespace

int run_download(int argc, const char* const argv[]) {
  CommandOptions options;
  parse_options(argc, argv, options);
  if (!ensure_path(options.config_path, "Select config.json file", PathKind::file)) {
    return 1;
  }
  if (!ensure_path(options.output_path, "Select output folder", PathKind::folder)) {
    return 1;
  }
  const auto context = open_core_context(options.config_path);
  // The run's settings, read once, now that the configured loggers take
  // their warnings.
  BankSettings bank_settings;
  bank_settings.config_folder = path_text(config_folder_of(options.config_path));
  bank_settings.concurrency = download_concurrency_setting();
  ExtractionSettings extraction_settings;
  extraction_settings.write_timestamp = options.write_timestamp;
  extraction_settings.pass_phrase = preset_pass_phrase();
  BankClient bank(context->config, bank_settings);
  if (lies_in(options.output_path, kDownloadFolder)) {
    named_logger("GENERAL")->error(
        "Refusing output folder {}: it lies in the temporary folder {}, whose content is removed after the run.",
        quoted(path_text(options.output_path)), quoted(path_text(fs::absolute(kDownloadFolder))));
    wait_for_enter();
    return 1;
  }
  if (!bank.ca_file_is_usable()) {
    wait_for_enter();
    return 1;
  }
  settle_download_folder();
  remove_abandoned_temporaries(kDownloadFolder);
  const RunFolder folder;

  auto manifest = bank.download_manifest();
  if (!manifest) {
    throw std::runtime_error("Empty or invalid manifest.");
  }
  const std::size_t total = manifest->speaker_presets.size();
  std::vector<std::string> names;
  names.reserve(total);
  for (const auto& entry : manifest->speaker_presets) {
    names.push_back(entry->preset_name);
  }
  // The bundles are fetched several at once and converted while the rest
  // are in flight; their lines still come in manifest order, each
  // "Downloading:" line before the lines of its failure, with the progress
  // line (on a terminal) below them, and the conversion's lines after them.
  ConversionAlongside conversion(names, folder.path(), options.output_path, extraction_settings);
  BatchControl control;
  control.on_ended = [&](std::size_t index, bool stored) { conversion.ended(index, stored); };
  control.stop = &conversion.failed();
  ProgressLine progress(std::cerr, error_stream_is_terminal());
  const std::vector<bool> stored = bank.download_preset_bundles(
      names, path_text(folder.path()),
      [&](std::size_t index) {
        progress.clear();
        std::cout << "Downloading: " << escaped(names[index]) << std::endl;
      },
      [&](const BatchProgress& now) { progress.show(now); }, control);
  progress.clear();
  const auto undone_downloads = static_cast<std::size_t>(std::count(stored.begin(), stored.end(), false));

  ConsoleReporter console;
  const auto [extraction, missing] = conversion.finish(console);
  // A bundle that was fetched but was gone when its turn to be converted
  // came was not converted either.
  if (missing > 0) {
    named_logger("FBW")->error("{} of the downloaded bundles were gone from {} before they were converted.", missing,
                               quoted(path_text(folder.path())));
  }
  std::cout << "\nDone." << std::endl;
  // The bundles that failed to download were never there to convert.
  return finish_run(undone_downloads + extraction.bundles_undone + missing, total,
                    "bundles were not downloaded and converted");
}
