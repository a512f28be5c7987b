// The download mode: fetch the preset bank manifest and every bundle it
// lists into a folder of this run's own in "temp_downloads", convert them
// like the convert mode while the others are still being fetched, and
// remove that folder again.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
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
#include "app/run_settings.h"
#include "app/run_summary.h"
#include "app/workflow_start.h"
#include "app/workflows.h"
#include "cloud/bank_client.h"
#include "convert/bundle_extraction.h"
#include "core/bank_names.h"
#include "core/environment.h"
#include "core/flatbuffers_wrapper.h"
#include "core/logging.h"
#include "core/name_folding.h"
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

// `path` made absolute with every link on it followed, also a link whose
// target does not exist (yet), so that it names the place where a folder
// made at `path` would be. Parts that do not exist are taken as they
// stand. The link at `kept`, if any, is not followed: it is replaced by a
// folder before the run writes anything. After 40 links the rest is taken
// as it stands.
fs::path followed_path(const fs::path& path, const fs::path& kept) {
  const fs::path absolute = fs::absolute(path);
  const fs::path relative = absolute.relative_path();
  std::deque<fs::path> parts(relative.begin(), relative.end());
  fs::path done = absolute.root_path();
  for (int links = 0; !parts.empty();) {
    const fs::path part = parts.front();
    parts.pop_front();
    if (part.empty() || part == ".") {
      continue;
    }
    if (part == "..") {
      done = done.parent_path();  // `done` holds no link
      continue;
    }
    const fs::path next = done / part;
    std::error_code error;
    if (next != kept && links < 40 && fs::is_symlink(fs::symlink_status(next, error))) {
      const fs::path target = fs::read_symlink(next, error);
      if (!error) {
        ++links;
        const fs::path target_parts = target.relative_path();
        parts.insert(parts.begin(), target_parts.begin(), target_parts.end());
        if (target.has_root_path()) {
          done = target.root_path();
        }
        continue;
      }
    }
    done = next;
  }
  return done;
}

// Whether `path` is the working folder's `folder` or lies inside it, by
// their paths as given and as resolved through links, whether the links'
// targets exist or not.
bool lies_in(const fs::path& path, const fs::path& folder) {
  const auto under = [](const fs::path& inner, const fs::path& outer) {
    const fs::path relative = inner.lexically_relative(outer);
    return !relative.empty() && *relative.begin() != "..";
  };
  const fs::path absolute_folder = fs::absolute(folder).lexically_normal();
  if (under(fs::absolute(path).lexically_normal(), absolute_folder)) {
    return true;
  }
  // Whatever is at the folder's name now (a link, say) makes way for a
  // folder: it is the folder in the working folder as resolved.
  const fs::path resolved_folder = followed_path(fs::current_path(), {}) / folder.filename();
  return under(followed_path(path, resolved_folder), resolved_folder);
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
  RunFolder()
      : path_(make_own_download_folder()),
        interrupted_(fs::absolute(path_)),
        parent_interrupted_(fs::absolute(kDownloadFolder), CleanupScope::if_empty) {}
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
  InterruptCleanup parent_interrupted_;
};

// The conversion's lines, kept until they are handed on, so that they
// follow the download's: the lines of its Reporter, and the console lines
// of the loggers on its thread (their log files take those at once), in
// the order they came. Filled on the conversion's thread, handed on on
// another.
class KeptLines : public Reporter, public ConsoleLineKeeper {
 public:
  void progress(std::string_view line) override { keep({Kind::progress, std::string(line), {}}); }
  void problem(std::string_view line) override { keep({Kind::problem, std::string(line), {}}); }
  void keep_console_line(std::function<void()> write) override { keep({Kind::logged, {}, std::move(write)}); }

  // Whether the conversion is at work on a bundle now.
  void set_busy(bool busy) {
    const std::lock_guard<std::mutex> lock(mutex_);
    busy_ = busy;
    quiet_.notify_all();
  }

  // Hands the lines kept so far to `reporter`, in order, and forgets them.
  void hand_on(Reporter& reporter) {
    const std::lock_guard<std::mutex> lock(mutex_);
    hand_on_locked(reporter);
  }

  // On an interrupt: the conversion stops at its next line, for good, so
  // that it writes no file that the lines handed on do not tell of. Waits
  // (a second at most) for the line of the file it may be writing, then
  // hands on the lines kept until then.
  void hand_on_interrupted(Reporter& reporter) {
    std::unique_lock<std::mutex> lock(mutex_);
    interrupted_ = true;
    quiet_.wait_for(lock, std::chrono::seconds(1), [&] { return !busy_ || stopped_; });
    hand_on_locked(reporter);
  }

 private:
  enum class Kind { progress, problem, logged };
  struct Line {
    Kind kind;
    std::string text;
    std::function<void()> write;  // of a logged line
  };

  void keep(Line line) {
    std::unique_lock<std::mutex> lock(mutex_);
    lines_.push_back(std::move(line));
    if (interrupted_) {
      // The process is ending: this thread goes no further.
      stopped_ = true;
      quiet_.notify_all();
      quiet_.wait(lock, [] { return false; });
    }
  }

  void hand_on_locked(Reporter& reporter) {
    for (const Line& line : lines_) {
      switch (line.kind) {
        case Kind::progress:
          reporter.progress(line.text);
          break;
        case Kind::problem:
          reporter.problem(line.text);
          break;
        case Kind::logged:
          reporter.flush();  // the lines before it go first
          line.write();
          break;
      }
    }
    lines_.clear();
    reporter.flush();
  }

  std::mutex mutex_;
  std::condition_variable quiet_;
  std::vector<Line> lines_;
  bool busy_ = false;
  bool interrupted_ = false;
  bool stopped_ = false;
};

// Converts the bundles of a download on a thread of its own while the rest
// are still being fetched, so that conversion hides behind the network. It
// takes them in the order convert takes a folder (the byte order of the
// file names), each as soon as it and every bundle before it in that order
// have ended, fetched or not: the files, their bytes and the winner of a
// clash of names are those that a convert of the finished folder makes.
// Names that are one file where letter case and Unicode normal form are
// ignored (Windows, macOS) are fetched one after the other into that one
// file, so none of them is converted before all of them have ended. Its
// lines are kept for the caller to print after the download's.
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
    std::map<std::string, std::size_t> group_of_fold;
    for (auto& [file_name, position] : position_of) {
      position = files_.size();
      files_.push_back(file_name);
      group_of_position_.push_back(group_of_fold.emplace(folded_name(file_name), group_of_fold.size()).first->second);
    }
    pending_.assign(group_of_fold.size(), 0);
    for (const std::string& name : names) {
      position_of_name_.push_back(position_of.at(name + kBundleExtension));
      ++pending_[group_of_position_[position_of_name_.back()]];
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
      --pending_[group_of_position_[position]];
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

  // On an interrupt: hands the lines of what was converted so far to
  // `reporter`, and the conversion writes nothing more.
  void interrupted(Reporter& reporter) { kept_.hand_on_interrupted(reporter); }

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
    const HeldConsoleLines held(kept_);
    try {
      Extraction extraction(output_folder, settings, kept_);
      for (std::size_t position = 0; position < files_.size(); ++position) {
        {
          std::unique_lock<std::mutex> lock(mutex_);
          changed_.wait(lock, [&] { return pending_[group_of_position_[position]] == 0 || all_ended_; });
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
          kept_.set_busy(true);
          extraction.convert_bundle(file);
          kept_.set_busy(false);
        } else {
          ++missing_;
        }
      }
      result_ = extraction.conclude(folder_);
    } catch (...) {
      kept_.set_busy(false);
      error_ = std::current_exception();
      failed_ = true;
    }
  }

  const fs::path folder_;
  std::vector<std::string> files_;             // the bundle file names, in byte order
  std::vector<std::size_t> position_of_name_;  // per manifest entry, its file's place in files_
  // Per file, its group: the files that are one file where letter case and
  // Unicode normal form are ignored.
  std::vector<std::size_t> group_of_position_;
  std::mutex mutex_;
  std::condition_variable changed_;
  // Under mutex_: per group, the manifest entries naming one of its files
  // whose transfer has not ended; per file, whether one of those stored it;
  // then whether every transfer has ended, and whether the run ended early.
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
  const RunSettings settings = read_run_settings(get_env, options);
  const auto context = open_core_context(settings);
  // Now that the configured loggers take them.
  warn_about_rejected_settings(settings);
  BankClient bank(context->config, bank_settings(settings));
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
  ConversionAlongside conversion(names, folder.path(), options.output_path, extraction_settings(settings));
  BatchControl control;
  control.on_ended = [&](std::size_t index, bool stored) { conversion.ended(index, stored); };
  control.stop = &conversion.failed();
  ProgressLine progress(std::cerr, error_stream_is_terminal());
  ConsoleReporter console;
  // The download's lines and those an interrupt hands on, one at a time.
  std::mutex console_lines;
  // An interrupt ends the process, but first the lines of what was
  // converted into the output folder are printed (the download's are out
  // already); the console is kept from then on.
  const InterruptAction tell_what_was_converted([&] {
    console_lines.lock();
    progress.clear();
    conversion.interrupted(console);
  });
  const std::vector<bool> stored = bank.download_preset_bundles(
      names, path_text(folder.path()),
      [&](std::size_t index) {
        const std::lock_guard<std::mutex> lock(console_lines);
        progress.clear();
        std::cout << "Downloading: " << escaped(names[index]) << std::endl;
      },
      [&](const BatchProgress& now) {
        const std::lock_guard<std::mutex> lock(console_lines);
        progress.show(now);
      },
      control);
  const std::lock_guard<std::mutex> rest_of_the_lines(console_lines);
  progress.clear();
  const auto undone_downloads = static_cast<std::size_t>(std::count(stored.begin(), stored.end(), false));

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
