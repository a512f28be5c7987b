#include "app/conversion_pipeline.h"

#include <chrono>
#include <functional>
#include <map>
#include <string_view>
#include <system_error>

#include "core/bank_names.h"
#include "core/environment.h"
#include "core/logging.h"
#include "core/name_folding.h"
#include "core/reporter.h"

namespace fs = std::filesystem;

// The conversion's lines, kept until they are handed on, so that they
// follow the download's: the lines of its Reporter, and the console lines
// of the loggers on its thread (their log files take those at once), in
// the order they came. Filled on the conversion's thread, handed on on
// another.
class ConversionPipeline::KeptLines : public Reporter, public ConsoleLineKeeper {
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

ConversionPipeline::ConversionPipeline(const std::vector<std::string>& names, const fs::path& folder,
                                       const fs::path& output_folder, const ExtractionSettings& settings)
    : folder_(folder), kept_(std::make_unique<KeptLines>()) {
  // A map orders its keys byte by byte, as convert orders a folder. A name
  // that is no plain file name is never fetched, so its key names no file.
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

ConversionPipeline::~ConversionPipeline() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    abandoned_ = true;
  }
  finish_waiting();
}

void ConversionPipeline::ended(std::size_t index, bool stored) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::size_t position = position_of_name_[index];
    --pending_[group_of_position_[position]];
    stored_[position] = stored_[position] || stored;
  }
  changed_.notify_one();
}

std::pair<ExtractionCounts, std::size_t> ConversionPipeline::finish(Reporter& reporter) {
  finish_waiting();
  kept_->hand_on(reporter);
  if (error_) {
    std::rethrow_exception(error_);
  }
  return {result_, missing_};
}

void ConversionPipeline::interrupted(Reporter& reporter) { kept_->hand_on_interrupted(reporter); }

void ConversionPipeline::finish_waiting() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    all_ended_ = true;
  }
  changed_.notify_one();
  if (worker_.joinable()) {
    worker_.join();
  }
}

void ConversionPipeline::convert(const fs::path& output_folder, const ExtractionSettings& settings) {
  const HeldConsoleLines held(*kept_);
  try {
    Extraction extraction(output_folder, settings, *kept_);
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
        kept_->set_busy(true);
        extraction.convert_bundle(file);
        kept_->set_busy(false);
      } else {
        ++missing_;
      }
    }
    result_ = extraction.conclude(folder_);
    installed_ = extraction.installed();
  } catch (...) {
    kept_->set_busy(false);
    error_ = std::current_exception();
    failed_ = true;
  }
}
