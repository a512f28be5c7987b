#pragma once
// Files and folders that a run makes for a while and removes again: the
// temporary file behind every atomic write, download's working folder, the
// folder the manifest is fetched into. Their names tell which run made
// them, so that a later run can remove what a killed run left behind
// without touching what a live run is still writing, whether that run is
// on this machine, in another container, or on another computer that
// shares the folder.
//
// A run is named by its tag "<machine>-<pid>": <machine> is 12 hex digits
// that tell this machine, boot and process namespace apart from every
// other (Linux: the boot id, the PID namespace and the host name; Windows:
// the computer name), <pid> the process id.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

// This process's run tag, made once.
const std::string& run_tag();

// Temporary names are never longer than this, whatever the name of the
// file they stand in for, so that a final name of up to 255 bytes can be
// written through one.
inline constexpr std::size_t kMaxTemporaryNameLength = 48;

// Something that carries a temporary name and has not been modified for
// this long is abandoned, whichever machine made it: no run of the tool
// leaves a temporary untouched for that long (a held manifest lock and a
// stalled server both give up within minutes).
inline constexpr int kAbandonedAfterHours = 24;

// A fresh name for a temporary file of this run: ".qev-tmp-<tag>-<n>",
// n counting up within the process. Hidden on POSIX; never a bundle, a
// metadata file or a converted file by its extension.
std::string temporary_name();

// True when `name` was made by temporary_name() or make_run_folder(), by
// any run on any machine.
//   ".qev-tmp-0a1b2c3d4e5f-4242-7" => true     "Reef.qevspk" => false
bool is_temporary_name(std::string_view name);

// True when the entry at `path` (not followed when it is a link) has a
// temporary name and certainly belongs to a run that has ended: its tag
// names this machine and no process of that id runs any more; or, whatever
// its tag, it has not been modified for kAbandonedAfterHours. The names of
// former versions' temporary files ("<target>.tmp-<pid>-<n>") tell no
// machine: only the age rule holds for them.
bool is_abandoned_temporary(const std::filesystem::path& path);

// Removes every abandoned temporary directly in `folder` (files and
// folders with their content; links as themselves, never followed).
// Returns how many were removed; errors leave an entry in place and are
// otherwise ignored.
std::size_t remove_abandoned_temporaries(const std::filesystem::path& folder);

// Makes a new, empty folder "<prefix>.qev-tmp-<tag>-<random>" in `parent`,
// which must exist. Throws std::filesystem::filesystem_error when none can
// be made.
std::filesystem::path make_run_folder(const std::filesystem::path& parent, std::string_view prefix);

// What an InterruptCleanup removes at its path.
enum class CleanupScope {
  everything,  // a file, or a folder with its content (a link as itself)
  if_empty,    // a folder only while it is empty, after every path of the
               // other scope has been removed
};

// While an object lives, `path` is removed as `scope` says when the process
// is interrupted (SIGINT, SIGTERM or SIGHUP on POSIX; Ctrl-C, Ctrl-Break or
// a closed console on Windows). Objects may be made and dropped on any
// thread.
class InterruptCleanup {
 public:
  explicit InterruptCleanup(std::filesystem::path path, CleanupScope scope = CleanupScope::everything);
  ~InterruptCleanup();
  InterruptCleanup(const InterruptCleanup&) = delete;
  InterruptCleanup& operator=(const InterruptCleanup&) = delete;

 private:
  std::size_t id_;
};

// While an object lives, `action` is run when the process is interrupted,
// on the thread that handles the interrupt, before the paths of the
// InterruptCleanup objects are removed: a run tells there what it did
// before it ends. Actions run one after the other, in the order their
// objects were made; an action should end within a second or two (a
// closed console on Windows gives the process five). Dropping an object
// waits while its action runs. Objects may be made and dropped on any
// thread.
class InterruptAction {
 public:
  explicit InterruptAction(std::function<void()> action);
  ~InterruptAction();
  InterruptAction(const InterruptAction&) = delete;
  InterruptAction& operator=(const InterruptAction&) = delete;

 private:
  std::size_t id_;
};

// Installed once by main, before any work: on an interrupt the action of
// every living InterruptAction is run and every path of a living
// InterruptCleanup is removed, and then the process ends by the same
// signal, as a shell expects (exit status 128 + the signal's number). A
// signal the process was started with ignored (nohup) stays ignored.
void install_interrupt_cleanup();
