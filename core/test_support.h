#pragma once
// Test-only helpers shared by every test executable: scratch folders, the
// working directory and environment changed for one scope, whole-file I/O,
// captured log lines, and (POSIX only: core/test_support_posix.cpp) running
// the real tool or the openssl command as a child process.

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace spdlog {
class logger;
}

namespace testing_support {

// True in a build with AddressSanitizer: it reserves its own address space,
// so a limit on the address space (ulimit -v, RLIMIT_AS) says nothing there.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif
#else
inline constexpr bool kAddressSanitizer = false;
#endif

// A fresh folder under the system's temporary folder, removed with all its
// content when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Changes the working directory for the life of the object.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::filesystem::path& folder);
  ~ScopedCwd();
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  std::filesystem::path previous_;
};

// Sets (or, with nullopt, removes) an environment variable for the life of
// the object and restores the former state afterwards.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& content);
// The bytes of a file the tool writes in text mode (FileMode::text) from
// `text`: on Windows every "\n" is "\r\n" there, elsewhere they are `text`.
std::string text_file_bytes(const std::string& text);
// Every regular file below `root` with its bytes, keyed by relative path.
std::map<std::string, std::string> snapshot_tree(const std::filesystem::path& root);

// Whether `holds` turns true within 30 s, asked every 10 ms (a bound for a
// broken build only: a working one takes a fraction of a second).
template <typename Condition>
bool comes_true(const Condition& holds) {
  for (int attempt = 0; attempt < 3000; ++attempt) {
    if (holds()) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Replaces the logger `name` by one that records its lines ("level message")
// at `level` and above; drops it again afterwards.
class LogCapture {
 public:
  explicit LogCapture(const std::string& name, const std::string& level = "trace");
  ~LogCapture();
  std::string text() const { return stream_->str(); }
  std::vector<std::string> lines() const;

 private:
  std::string name_;
  std::shared_ptr<std::ostringstream> stream_;
};

// Child processes, started with fork and execve (POSIX only).
#ifndef _WIN32

struct ToolRun {
  int exit_code = -1;
  std::string out;
  std::string err;
};

struct ToolOptions {
  std::filesystem::path cwd;                              // empty: the current folder
  std::optional<std::string> stdin_text;                  // nullopt: stdin at end of file
  std::map<std::string, std::optional<std::string>> env;  // set, or remove with nullopt
  long file_size_limit = -1;                              // RLIMIT_FSIZE in bytes when >= 0
  // With a limit: false makes a write past it fail (EFBIG); true lets the
  // kernel end the process with SIGXFSZ there, as a crash mid-write would.
  bool killed_at_file_size_limit = false;
  // Standard input is a pipe that this side holds open, never writing to
  // it, as ssh without a terminal does. The child is killed after 60 s so
  // that a tool that waits on it fails the test instead of hanging it;
  // `exit_code` is then kHungExitCode.
  bool stdin_held_open = false;
  // Standard output is a pipe whose reader has closed it already (as after
  // `| head -1`), with SIGPIPE at its default action, as a shell starts a
  // command; `out` of the run is then empty.
  bool out_to_closed_pipe = false;
  // Standard error is standard output (as after `2>&1`): both streams'
  // lines land in `out`, in the order they were written; `err` is empty.
  bool err_to_out = false;
  // start_tool only: standard output goes to this file (made or emptied)
  // rather than to /dev/null.
  std::filesystem::path out_file;
};

inline constexpr int kHungExitCode = -2;

// Options for a run in `cwd` with `stdin_text` as standard input.
ToolOptions in_folder(const std::filesystem::path& cwd, std::optional<std::string> stdin_text = std::nullopt);

// Runs the built tool with `args` (without the program name) and collects
// its exit code and both output streams.
ToolRun run_tool(const std::vector<std::string>& args, const ToolOptions& options = {});

// Runs an arbitrary command (argv[0] looked up on PATH); same collection.
ToolRun run_command(const std::vector<std::string>& argv, const ToolOptions& options = {});

// Starts the built tool with `args` and returns at once with its process
// id, for tests that act on the running tool (wait with waitpid). Its
// standard streams are /dev/null, standard output `options.out_file` when
// that is set; `options.stdin_text` is not used.
int start_tool(const std::vector<std::string>& args, const ToolOptions& options = {});

// The id of a child process that has ended and been reaped: no process
// runs under it (until the system hands the number out again).
int ended_process_id();

// `plaintext` in the stored form of preset files, made by the real
//   openssl enc -aes-256-cbc -md md5 -salt -a -A -pass pass:<pass_phrase>
// Throws std::runtime_error when openssl fails.
std::string encrypt_with_openssl(const std::string& plaintext, const std::string& pass_phrase = QEV_DEFAULT_PASSPHRASE);

// A bank keeper's Ed25519 key made by the real openssl command: the private
// key at `private_key` (readable by its owner alone), its public key at
// `public_key`. Throws std::runtime_error when openssl fails.
void make_bank_key(const std::filesystem::path& private_key, const std::filesystem::path& public_key);

// The same with the given salt (16 hex digits) instead of a random one, for
// tests whose outcome must not depend on the salt: a wrong pass phrase
// still yields valid padding for about one salt in 256.
std::string encrypt_with_openssl_salt(const std::string& plaintext, const std::string& pass_phrase,
                                      const std::string& salt_hex);

// `plaintext` stored by the real `openssl enc` under `pass_phrase` with the
// first salt (counting up from 0) for which decrypting with
// `other_pass_phrase` still ends in valid PKCS#7 padding, as happens for
// about one salt in 256: the stored file that a wrong pass phrase turns
// into random bytes without an error from the cipher. The salts are tried
// with libcrypto (up to 65536 of them), the one found is stored by openssl;
// throws std::runtime_error when none passes.
std::string encrypt_with_openssl_passing_padding(const std::string& plaintext, const std::string& pass_phrase,
                                                 const std::string& other_pass_phrase);

#endif  // _WIN32

}  // namespace testing_support
