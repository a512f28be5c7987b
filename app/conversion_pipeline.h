#pragma once
// ConversionPipeline: converts the bundles of a download on a thread of its
// own while the rest are still being fetched, so that conversion hides
// behind the network. It is told, on the download's thread, as each
// bundle's transfer ends; it takes them in the order convert takes a folder
// (the byte order of the file names), each as soon as it and every bundle
// before it in that order have ended, fetched or not: the files, their
// bytes and the winner of a clash of names are those that a convert of the
// finished folder makes. Names that are one file where letter case and
// Unicode normal form are ignored (Windows, macOS) are fetched one after
// the other into that one file, so none of them is converted before all of
// them have ended.
//
// Its lines (the conversion's Reporter lines and the console lines of the
// loggers on its thread) are kept and handed to the caller's Reporter by
// finish(), after the download's. A conversion error that ends the run is
// rethrown by finish() after the lines before it; failed() turns true as
// soon as it happens, so that the download can stop.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "convert/bundle_extraction.h"
#include "convert/device_record.h"

class Reporter;

class ConversionPipeline {
 public:
  // `names` are the manifest's presets, each fetched to
  // `folder`/<name>.qevspk, converted into `output_folder`. Starts the
  // thread.
  ConversionPipeline(const std::vector<std::string>& names, const std::filesystem::path& folder,
                     const std::filesystem::path& output_folder, const ExtractionSettings& settings);
  // When the run ends early: what is not converted yet stays so.
  ~ConversionPipeline();
  ConversionPipeline(const ConversionPipeline&) = delete;
  ConversionPipeline& operator=(const ConversionPipeline&) = delete;

  // The transfer of manifest entry `index` has ended; `stored`: its file
  // is in the folder. Called on the download's thread.
  void ended(std::size_t index, bool stored);

  // Turns true when a conversion failed in a way that ends the run.
  const std::atomic<bool>& failed() const { return failed_; }

  // Waits for the conversion of what was fetched (every bundle has ended
  // now), hands its kept lines to `reporter`, and returns what it did, with
  // the number of fetched bundles that were gone from the folder when their
  // turn came. Throws the error that ended the conversion after handing on
  // the lines before it.
  std::pair<ExtractionCounts, std::size_t> finish(Reporter& reporter);

  // What the conversion installed (see Extraction::installed), once
  // finish() has returned.
  const std::vector<InstalledPreset>& installed() const { return installed_; }

  // On an interrupt: hands the lines of what was converted so far to
  // `reporter`, and the conversion writes nothing more.
  void interrupted(Reporter& reporter);

 private:
  class KeptLines;

  void finish_waiting();
  void convert(const std::filesystem::path& output_folder, const ExtractionSettings& settings);

  const std::filesystem::path folder_;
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
  std::unique_ptr<KeptLines> kept_;
  ExtractionCounts result_;
  std::vector<InstalledPreset> installed_;
  std::size_t missing_ = 0;
  std::exception_ptr error_;
  std::thread worker_;
};
