#pragma once
// DeviceSync: keeping an output folder in step with its source (a bank
// server for download, a folder of bundles for convert) across runs.
//
// Every run of convert and download keeps the record of what it installed
// (convert/device_record.h). With `--update`, a preset whose bundle is the
// one recorded and whose device files are all present and unchanged is up to
// date: it is neither fetched nor converted. With `--prune`, after a run
// that left nothing undone, the device files of presets that the source no
// longer holds go, and so do files that an earlier version of a preset
// wrote and the current one did not (a renamed channel): only files the
// record says this tool wrote, and only while they are unchanged; a file
// that someone changed stays, with a line saying so, and a file any kept
// preset lists stays. Each removal is the line
//   "Removing: speaker-presets/Tolvek - Reef/Reef 12 L.json"
// and device folders left empty go too. With `--dry-run`, nothing is
// changed: the lines tell what a run would fetch, convert and remove.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/command_options.h"
#include "app/options.h"
#include "convert/device_record.h"

class Reporter;

struct SyncOptions {
  bool update = false;   // --update
  bool prune = false;    // --prune
  bool dry_run = false;  // --dry-run, with one of the two
};

// The options of the modes that keep an output folder (convert, download).
inline constexpr OptionRules kSyncOptions{true, false, false, false, true};

SyncOptions sync_options(const CommandOptions& options);

// False, after a line on the error stream, when --dry-run is given without
// --update or --prune: a dry run must never turn into a real one.
bool sync_options_are_usable(const CommandOptions& options);

// What tells whether the bundle of a preset is the one recorded: its size
// and hash (from the bank index, or the bundle file itself), else the
// manifest entry's version time stamp.
struct BundleVersion {
  std::optional<RecordedFile> bundle;
  std::optional<std::uint64_t> manifest_timestamp;
};

// The source text of a folder of bundles, as the record keeps it.
std::string folder_source(const std::filesystem::path& folder);

class DeviceSync {
 public:
  // Reads the record of `output_folder`; one that cannot be used is
  // reported in one problem line and taken as empty.
  DeviceSync(const std::filesystem::path& output_folder, std::string source, const SyncOptions& options,
             Reporter& reporter);

  const SyncOptions& options() const { return options_; }

  // With --update: whether the preset of `bundle_name` is up to date.
  bool up_to_date(const std::string& bundle_name, const BundleVersion& version) const;

  // Counts a preset that up_to_date() let go, for summary().
  void count_up_to_date(const std::string& bundle_name);

  // With --update, reports the line "<n> presets up to date, <m> <done>",
  // e.g. "998 presets up to date, 2 fetched".
  void report_summary(std::size_t done_count, const std::string& done) const;

  // Ends a run: with --prune and `clean` (nothing was left undone), removes
  // what the source withdrew (`current`: the bundle names it holds now) and
  // the leftovers of earlier versions; then writes the record with what
  // this run `installed`. With --dry-run, only reports what would be
  // removed. False when the record could not be written (reported).
  bool conclude(std::vector<InstalledPreset> installed, const std::set<std::string>& current, bool clean);

  // With --timestamp: timestamp.txt holds the version of the last bundle
  // in conversion order. When that bundle (`last_bundle`) was up to date,
  // the run did not write it: its recorded version is written now.
  void settle_timestamp(const std::string& last_bundle);

 private:
  struct Plan;
  Plan plan(const std::vector<InstalledPreset>& installed, const std::set<std::string>& current) const;
  void remove_unchanged(const Plan& plan);

  std::filesystem::path output_folder_;
  std::string source_;
  SyncOptions options_;
  Reporter& reporter_;
  DeviceRecord record_;
  std::optional<std::string> record_text_;  // the bytes record_ was read from
  const InstalledPreset* recorded(const std::string& bundle_name) const;

  std::set<std::string> up_to_date_;
};
