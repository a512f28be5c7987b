#include "core/run_files.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <system_error>
#include <thread>
#include <utility>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <fstream>

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMarker = ".qev-tmp-";
constexpr std::size_t kMachineDigits = 12;

std::uint64_t fnv1a(std::uint64_t hash, std::string_view text) {
  for (const char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ull;
  }
  // A separator, so that ("ab", "c") and ("a", "bc") differ.
  hash ^= 0xff;
  hash *= 0x100000001b3ull;
  return hash;
}

std::string hex_digits(std::uint64_t value, std::size_t digits) {
  std::string text(digits, '0');
  for (std::size_t i = digits; i-- > 0; value >>= 4) {
    text[i] = "0123456789abcdef"[value & 0xf];
  }
  return text;
}

bool all_of_set(std::string_view text, std::string_view set) {
  return text.find_first_not_of(set) == std::string_view::npos;
}

#ifdef _WIN32

using ProcessId = DWORD;
ProcessId this_process() { return ::GetCurrentProcessId(); }

std::string machine_identity() {
  wchar_t name[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
  if (!::GetComputerNameW(name, &size)) {
    size = 0;
  }
  return std::string(reinterpret_cast<const char*>(name), size * sizeof(wchar_t));
}

// Only a process that is certainly gone: one that cannot be opened for a
// reason other than "no such process" (another user's, say) may still be
// writing.
bool process_is_gone(ProcessId process) {
  const HANDLE handle = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process);
  if (handle == nullptr) {
    return ::GetLastError() == ERROR_INVALID_PARAMETER;
  }
  DWORD exit_code = 0;
  const bool ended = ::GetExitCodeProcess(handle, &exit_code) != 0 && exit_code != STILL_ACTIVE;
  ::CloseHandle(handle);
  return ended;
}

bool unchanged_for_long(const fs::path& path) {
  std::error_code error;
  const fs::file_time_type modified = fs::last_write_time(path, error);
  return !error && fs::file_time_type::clock::now() - modified > std::chrono::hours(kAbandonedAfterHours);
}

#else

using ProcessId = pid_t;
ProcessId this_process() { return ::getpid(); }

std::string machine_identity() {
  std::string identity;
  {
    std::ifstream boot("/proc/sys/kernel/random/boot_id");
    std::getline(boot, identity);
  }
  char link[PATH_MAX] = {};
  const ssize_t length = ::readlink("/proc/self/ns/pid", link, sizeof link - 1);
  identity += '\n';
  identity.append(link, length > 0 ? static_cast<std::size_t>(length) : 0);
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  identity += '\n';
  identity += host;
  return identity;
}

// Only a process that is certainly gone: a running one (even of another
// user, EPERM) may still be writing.
bool process_is_gone(ProcessId process) { return ::kill(process, 0) != 0 && errno == ESRCH; }

// By the entry itself, not what a link points to.
bool unchanged_for_long(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    return false;
  }
  return std::chrono::system_clock::now() - std::chrono::system_clock::from_time_t(info.st_mtime) >
         std::chrono::hours(kAbandonedAfterHours);
}

#endif

const std::string& machine_part() {
  static const std::string part = hex_digits(fnv1a(0xcbf29ce484222325ull, machine_identity()), kMachineDigits);
  return part;
}

struct ParsedTag {
  std::string_view machine;
  ProcessId process = 0;
};

// The run tag in a name made by temporary_name() or make_run_folder():
// "<anything>.qev-tmp-<12 hex>-<pid>-<1 to 16 hex>".
std::optional<ParsedTag> parse_temporary_name(std::string_view name) {
  const std::size_t marker = name.rfind(kMarker);
  if (marker == std::string_view::npos) {
    return std::nullopt;
  }
  const std::string_view rest = name.substr(marker + kMarker.size());
  if (rest.size() < kMachineDigits + 4 || rest[kMachineDigits] != '-') {
    return std::nullopt;
  }
  const std::string_view machine = rest.substr(0, kMachineDigits);
  const std::string_view numbers = rest.substr(kMachineDigits + 1);
  const std::size_t dash = numbers.find('-');
  if (dash == std::string_view::npos) {
    return std::nullopt;
  }
  const std::string_view process = numbers.substr(0, dash);
  const std::string_view suffix = numbers.substr(dash + 1);
  if (!all_of_set(machine, "0123456789abcdef") || process.empty() || process.size() > 10 ||
      !all_of_set(process, "0123456789") || suffix.empty() || suffix.size() > 16 ||
      !all_of_set(suffix, "0123456789abcdef")) {
    return std::nullopt;
  }
  const unsigned long long id = std::stoull(std::string(process));
  if (id == 0 || id > static_cast<unsigned long long>(std::numeric_limits<ProcessId>::max())) {
    return std::nullopt;
  }
  return ParsedTag{machine, static_cast<ProcessId>(id)};
}

// "<target>.tmp-<pid>-<n>", the temporary names of former versions. Their
// process ids do not tell the machine, so only their age may condemn them.
bool is_former_temporary_name(std::string_view name) {
  constexpr std::string_view kFormer = ".tmp-";
  const std::size_t marker = name.rfind(kFormer);
  if (marker == std::string_view::npos || marker == 0) {
    return false;
  }
  const std::string_view numbers = name.substr(marker + kFormer.size());
  const std::size_t dash = numbers.find('-');
  const auto digits = [](std::string_view text) {
    return !text.empty() && text.size() <= 10 && all_of_set(text, "0123456789");
  };
  return dash != std::string_view::npos && digits(numbers.substr(0, dash)) && digits(numbers.substr(dash + 1));
}

// The paths of the living InterruptCleanup objects and the actions of the
// living InterruptAction objects, each under a lock of its own. Made once
// and never destroyed, so that an interrupt during the process's exit still
// finds it.
struct CleanupRegistry {
  std::mutex mutex;
  std::map<std::size_t, std::pair<fs::path, CleanupScope>> paths;
  std::size_t next_id = 0;
  std::mutex actions_mutex;  // also held while the actions run
  std::map<std::size_t, std::function<void()>> actions;
  std::size_t next_action_id = 0;
};

CleanupRegistry& registry() {
  static CleanupRegistry* const instance = new CleanupRegistry;
  return *instance;
}

// Runs every registered action and keeps the actions locked, so that none
// is dropped (with what it works on) while the process ends. The paths stay
// unlocked meanwhile: an action may wait for a thread that is making a
// temporary file.
void run_registered_actions() {
  CleanupRegistry& actions = registry();
  actions.actions_mutex.lock();
  for (const auto& [id, action] : actions.actions) {
    try {
      action();
    } catch (...) {
      // The next action and the clean-up still run.
    }
  }
}

// Removes every registered path, the folders that are removed only when
// empty last, and keeps the registry locked, so that no new temporary is
// registered (and then made) while the process ends.
void remove_registered_paths() {
  CleanupRegistry& paths = registry();
  paths.mutex.lock();
  for (const auto& [id, entry] : paths.paths) {
    std::error_code ignored;
    if (entry.second == CleanupScope::everything) {
      fs::remove_all(entry.first, ignored);
    }
  }
  for (const auto& [id, entry] : paths.paths) {
    std::error_code ignored;
    // remove() takes a folder only when it is empty; a link that took the
    // folder's place is left alone.
    if (entry.second == CleanupScope::if_empty && fs::is_directory(fs::symlink_status(entry.first, ignored))) {
      fs::remove(entry.first, ignored);
    }
  }
}

// What an interrupt sets off before the process ends.
void handle_interrupt() {
  run_registered_actions();
  remove_registered_paths();
}

}  // namespace

const std::string& run_tag() {
  static const std::string tag = machine_part() + "-" + std::to_string(this_process());
  return tag;
}

std::string temporary_name() {
  static std::atomic<std::uint32_t> counter{0};
  // At most 9 + 12 + 1 + 10 + 1 + 10 = 43 characters.
  return std::string(kMarker) + run_tag() + "-" + std::to_string(counter++);
}

bool is_temporary_name(std::string_view name) { return parse_temporary_name(name).has_value(); }

bool is_abandoned_temporary(const fs::path& path) {
  const std::string name = path.filename().u8string();
  if (const std::optional<ParsedTag> tag = parse_temporary_name(name)) {
    if (tag->machine == machine_part() && tag->process != this_process() && process_is_gone(tag->process)) {
      return true;
    }
  } else if (!is_former_temporary_name(name)) {
    return false;
  }
  return unchanged_for_long(path);
}

std::size_t remove_abandoned_temporaries(const fs::path& folder) {
  std::size_t removed = 0;
  std::error_code error;
  fs::directory_iterator it(folder, error);
  for (const fs::directory_iterator end; !error && it != end; it.increment(error)) {
    if (!is_abandoned_temporary(it->path())) {
      continue;
    }
    // remove_all takes a link as itself and never descends through one.
    std::error_code failed;
    if (fs::remove_all(it->path(), failed) > 0 && !failed) {
      ++removed;
    }
  }
  return removed;
}

fs::path make_run_folder(const fs::path& parent, std::string_view prefix) {
  std::random_device random;
  std::error_code error;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::uint64_t bits = (static_cast<std::uint64_t>(random()) << 32) ^ random();
    fs::path candidate = parent / (std::string(prefix) + std::string(kMarker) + run_tag() + "-" + hex_digits(bits, 16));
    if (fs::create_directory(candidate, error)) {
      return candidate;
    }
    if (error) {
      throw fs::filesystem_error("create_directory", candidate, error);
    }
  }
  throw fs::filesystem_error("create_directory", parent / std::string(prefix),
                             std::make_error_code(std::errc::file_exists));
}

#ifdef _WIN32

namespace {

// Runs on a thread of its own that the system starts for the event.
BOOL WINAPI on_console_event(DWORD event) {
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT || event == CTRL_CLOSE_EVENT) {
    handle_interrupt();
  }
  // Not handled: the next handler, the system's, ends the process.
  return FALSE;
}

// The system starts a thread for the handler when an event comes.
void start_waiting_for_interrupts() {}

}  // namespace

void install_interrupt_cleanup() {
  static std::once_flag once;
  std::call_once(once, [] { ::SetConsoleCtrlHandler(on_console_event, TRUE); });
}

#else

namespace {

constexpr int kInterruptSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The write end of the pipe to the waiting thread, once that thread runs;
// -1 until then.
std::atomic<int> interrupt_pipe{-1};

// The handler only passes the signal on: in the waiting thread and not in a
// handler, the clean-up may take locks and allocate like any other code.
// Before the first path is registered there is nothing to remove, and the
// signal takes its default action at once.
extern "C" void on_interrupt(int signal_number) {
  const int saved_errno = errno;
  const int pipe_end = interrupt_pipe.load();
  if (pipe_end >= 0) {
    const auto byte = static_cast<unsigned char>(signal_number);
    // Non-blocking: when the pipe is full, the waiting thread already has a
    // signal to act on.
    [[maybe_unused]] const ssize_t written = ::write(pipe_end, &byte, 1);
  } else {
    ::signal(signal_number, SIG_DFL);
    ::raise(signal_number);
  }
  errno = saved_errno;
}

[[noreturn]] void wait_for_interrupts(int pipe_end) {
  unsigned char byte = 0;
  while (::read(pipe_end, &byte, 1) != 1) {
  }
  const int signal_number = byte;
  handle_interrupt();
  ::signal(signal_number, SIG_DFL);
  sigset_t only_this;
  sigemptyset(&only_this);
  sigaddset(&only_this, signal_number);
  ::pthread_sigmask(SIG_UNBLOCK, &only_this, nullptr);
  ::raise(signal_number);
  // Not reached: the default action of each of the signals ends the process.
  std::_Exit(128 + signal_number);
}

// The waiting thread is started with the first registered path, so that a
// run with nothing to clean up (a usage error, an empty folder) starts no
// thread.
void start_waiting_for_interrupts() {
  static std::once_flag once;
  std::call_once(once, [] {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
      return;  // the signals keep their default action: nothing is removed
    }
    ::fcntl(ends[1], F_SETFL, O_NONBLOCK);
    std::thread([read_end = ends[0]] { wait_for_interrupts(read_end); }).detach();
    interrupt_pipe.store(ends[1]);
  });
}

}  // namespace

void install_interrupt_cleanup() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (const int signal_number : kInterruptSignals) {
      struct sigaction action {};
      // A signal the run was started with ignored (nohup) stays ignored.
      if (::sigaction(signal_number, nullptr, &action) == 0 && action.sa_handler == SIG_IGN) {
        continue;
      }
      action = {};
      action.sa_handler = on_interrupt;
      sigemptyset(&action.sa_mask);
      action.sa_flags = SA_RESTART;
      ::sigaction(signal_number, &action, nullptr);
    }
  });
}

#endif

InterruptCleanup::InterruptCleanup(fs::path path, CleanupScope scope) {
  start_waiting_for_interrupts();
  CleanupRegistry& paths = registry();
  const std::lock_guard<std::mutex> lock(paths.mutex);
  id_ = paths.next_id++;
  paths.paths.emplace(id_, std::make_pair(std::move(path), scope));
}

InterruptCleanup::~InterruptCleanup() {
  CleanupRegistry& paths = registry();
  const std::lock_guard<std::mutex> lock(paths.mutex);
  paths.paths.erase(id_);
}

InterruptAction::InterruptAction(std::function<void()> action) {
  start_waiting_for_interrupts();
  CleanupRegistry& actions = registry();
  const std::lock_guard<std::mutex> lock(actions.actions_mutex);
  id_ = actions.next_action_id++;
  actions.actions.emplace(id_, std::move(action));
}

InterruptAction::~InterruptAction() {
  CleanupRegistry& actions = registry();
  const std::lock_guard<std::mutex> lock(actions.actions_mutex);
  actions.actions.erase(id_);
}
