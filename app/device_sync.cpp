/*
 * Decides which presets of an output folder can be left alone, and removes files that their source
 * no longer accounts for. The constructor reads the folder's record once into record_, which stays
 * as read for the rest of the run; up_to_date() and the removal plan both work from it. Bundles
 * skipped on the word of up_to_date() have to be passed to count_up_to_date() before
 * settle_timestamp() and report_summary() can take them into account. conclude() comes last: it
 * plans, removes, and only then has the record updated, so the plan still sees the files of former
 * versions.
 */
#include "app/device_sync.h"

#include <iostream>
#include <map>
#include <system_error>
#include <utility>

#include "convert/bundle_extraction.h"
#include "core/environment.h"
#include "core/reporter.h"

namespace fs = std::filesystem;

SyncOptions sync_options(const CommandOptions& options) {
  return SyncOptions{options.update, options.prune, options.dry_run};
}

bool sync_options_are_usable(const CommandOptions& options) {
  if (options.dry_run && !options.update && !options.prune) {
    std::cerr << "--dry-run tells what --update or --prune would do; give it with one of them." << std::endl;
    return false;
  }
  return true;
}

// Entries are looked up by this text, so one folder has to give one text: "bundles" and
// "./bundles" come out the same. weakly_canonical() accepts a folder that does not exist; if it
// fails, the dots are resolved without looking at the disk.
std::string folder_source(const fs::path& folder) {
  std::error_code error;
  fs::path resolved = fs::weakly_canonical(fs::absolute(folder), error);
  if (error) {
    resolved = fs::absolute(folder).lexically_normal();
  }
  return path_text(resolved);
}

// The files a run may remove, each with the recorded entry that owns it,
// and what the record loses with them.
struct DeviceSync::Plan {
  // One path can stand here more than once, under different entries; remove_unchanged() acts on
  // the first.
  std::vector<std::pair<InstalledPreset, RecordedFile>> candidates;
  std::vector<InstalledPreset> withdrawn;
  std::vector<InstalledPreset> leftovers_done;
};

DeviceSync::DeviceSync(const fs::path& output_folder, std::string source, const SyncOptions& options,
                       Reporter& reporter)
    : output_folder_(output_folder), source_(std::move(source)), options_(options), reporter_(reporter) {
  std::string text;
  auto read = read_device_record(output_folder_, &text);
  if (read) {
    record_ = std::move(*read);
    if (!text.empty()) {  // a record was there
      record_text_ = std::move(text);
    }
  } else {
    // The run goes on with an empty record: no preset is up to date, and pruning finds nothing to
    // remove.
    reporter_.problem(unusable_record_text(output_folder_, read.error()));
  }
}

const InstalledPreset* DeviceSync::recorded(const std::string& bundle_name) const {
  return record_.find(source_, bundle_name);
}

bool DeviceSync::up_to_date(const std::string& bundle_name, const BundleVersion& version) const {
  if (!options_.update) {
    return false;
  }
  const InstalledPreset* entry = recorded(bundle_name);
  if (entry == nullptr) {
    return false;
  }
  // Size and hash settle the matter when they are given, and the time stamp is not consulted. A
  // version with neither is never up to date.
  if (version.bundle) {
    if (entry->bundle.size != version.bundle->size || entry->bundle.sha256 != version.bundle->sha256) {
      return false;
    }
  } else if (!version.manifest_timestamp || entry->manifest_timestamp != version.manifest_timestamp) {
    return false;
  }
  return device_files_unchanged(output_folder_, *entry);
}

void DeviceSync::count_up_to_date(const std::string& bundle_name) { up_to_date_.insert(bundle_name); }

void DeviceSync::settle_timestamp(const std::string& last_bundle) {
  if (up_to_date_.count(last_bundle) == 0) {
    return;
  }
  const InstalledPreset* entry = recorded(last_bundle);
  if (entry != nullptr && entry->version_timestamp) {
    write_timestamp_file(output_folder_, *entry->version_timestamp, reporter_);
  }
}

void DeviceSync::report_summary(std::size_t done_count, const std::string& done) const {
  if (options_.update) {
    reporter_.progress(std::to_string(up_to_date_.size()) + (up_to_date_.size() == 1 ? " preset" : " presets") +
                       " up to date, " + std::to_string(done_count) + " " + done);
  }
}

DeviceSync::Plan DeviceSync::plan(const std::vector<InstalledPreset>& installed,
                                  const std::set<std::string>& current) const {
  Plan plan;
  // The record as it will stand after the run, less what is withdrawn:
  // every file it lists as current stays, whoever else lists it.
  DeviceRecord after = record_;
  std::map<std::string, const InstalledPreset*> installed_by_bundle;
  for (const InstalledPreset& preset : installed) {
    // Relies on conclude() having set the source of each preset before it calls this method.
    after.put(preset);
    installed_by_bundle.emplace(preset.bundle.name, &preset);
  }
  // The loop walks record_ and erases from its copy, so the iteration stays valid. Entries of
  // other sources are passed over: a folder filled from two sources keeps the presets of both.
  for (const InstalledPreset& entry : record_.presets) {
    if (entry.source == source_ && current.count(entry.bundle.name) == 0) {
      plan.withdrawn.push_back(entry);
      after.erase(entry.source, entry.bundle.name);
    }
  }
  std::set<fs::path> kept;
  for (const InstalledPreset& entry : after.presets) {
    for (const RecordedFile& file : entry.files) {
      kept.insert(entry.relative_path(file));
    }
  }
  const auto consider = [&](const InstalledPreset& owner, const std::vector<RecordedFile>& files) {
    for (const RecordedFile& file : files) {
      if (kept.count(owner.relative_path(file)) == 0) {
        plan.candidates.emplace_back(owner, file);
      }
    }
  };
  for (const InstalledPreset& entry : plan.withdrawn) {
    consider(entry, entry.files);
    consider(entry, entry.leftovers);
  }
  for (const InstalledPreset& entry : record_.presets) {
    if (entry.source != source_ || current.count(entry.bundle.name) == 0) {
      continue;
    }
    const bool converted_now = installed_by_bundle.count(entry.bundle.name) > 0;
    // A preset converted now leaves its former files behind when the new
    // version did not write them; one not converted keeps its leftovers.
    if (converted_now) {
      // Files written again are in `kept` and drop out here. When the channels "low" and "high"
      // become "woofer" and "high", only the "low" files become candidates.
      consider(entry, entry.files);
    }
    consider(entry, entry.leftovers);
    if (!converted_now && !entry.leftovers.empty()) {
      plan.leftovers_done.push_back(entry);
    }
  }
  return plan;
}

void DeviceSync::remove_unchanged(const Plan& plan) {
  std::set<fs::path> folders;
  std::set<fs::path> done;
  for (const auto& [owner, file] : plan.candidates) {
    const fs::path relative = owner.relative_path(file);
    // Without this, a changed file listed by two entries would be reported twice, and a dry run
    // would announce one removal twice.
    if (!done.insert(relative).second) {
      continue;
    }
    const FileState state = device_file_state(output_folder_, owner, file);
    // The record may list files that are gone already, for one after a run that removed them and
    // then could not write the record.
    if (state == FileState::missing) {
      continue;
    }
    const std::string shown = escaped(path_text(relative));
    // Tested ahead of the dry run, so a dry run also names the files that would be kept.
    if (state == FileState::changed) {
      reporter_.problem("Keeping " + quoted(path_text(relative)) +
                        ": it was changed after this tool wrote it, so it is not removed.");
      continue;
    }
    if (options_.dry_run) {
      reporter_.progress("Would remove: " + shown);
      continue;
    }
    std::error_code error;
    fs::remove(output_folder_ / relative, error);
    if (error) {
      reporter_.problem("Could not remove " + quoted(path_text(relative)) + ": " + error.message());
      continue;
    }
    reporter_.progress("Removing: " + shown);
    folders.insert(relative.parent_path());
  }
  // Folders wait until all files are handled, since one may become empty only with its last file.
  // Only folders that lost a file in this run are looked at.
  for (const fs::path& folder : folders) {
    std::error_code error;
    // rmdir: fails, as it should, while the folder holds anything.
    if (fs::is_empty(output_folder_ / folder, error) && !error) {
      fs::remove(output_folder_ / folder, error);
    }
  }
}

bool DeviceSync::conclude(std::vector<InstalledPreset> installed, const std::set<std::string>& current, bool clean) {
  for (InstalledPreset& preset : installed) {
    preset.source = source_;
  }
  RecordChange change;
  // A run that left something undone removes nothing, yet its installed presets still go into the
  // record below.
  if (options_.prune && clean) {
    Plan removal = plan(installed, current);
    remove_unchanged(removal);
    change.withdrawn = std::move(removal.withdrawn);
    change.leftovers_done = std::move(removal.leftovers_done);
  }
  reporter_.flush();
  if (options_.dry_run) {
    return true;
  }
  change.installed = std::move(installed);
  change.seen = record_;
  change.seen_text = record_text_;
  LockWait wait;
  const fs::path lock = output_folder_ / (std::string(kDeviceRecordFileName) + ".lock");
  // The callback refers to `lock`, which therefore has to live until update_device_record()
  // returns.
  wait.on_notice = [&] {
    reporter_.problem("Waiting for " + quoted(path_text(lock)) + ", held by another run ...");
  };
  const auto written = update_device_record(output_folder_, change, wait);
  if (!written) {
    reporter_.problem("The record of installed presets " + quoted(path_text(output_folder_ / kDeviceRecordFileName)) +
                      " could not be written: " + written.error().message());
    return false;
  }
  return true;
}
