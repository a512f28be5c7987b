// The process helpers of core/test_support.h: children started with fork
// and execve, as the tests on POSIX systems need them.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>

extern char** environ;

#include "core/environment.h"
#include "core/test_support.h"

namespace fs = std::filesystem;

namespace testing_support {

namespace {

std::string slurp_fd(int fd) {
  std::string text;
  char chunk[4096];
  ssize_t n;
  while ((n = ::read(fd, chunk, sizeof chunk)) > 0) {
    text.append(chunk, static_cast<std::size_t>(n));
  }
  return text;
}

}  // namespace

namespace {

// The program `name` names: itself when it holds a slash, else the first
// executable of that name on PATH (the name as it is when none is found, so
// that execve fails and the child ends with 127).
std::string resolve_program(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    return name;
  }
  std::istringstream folders(get_env_or_default("PATH", "/usr/bin:/bin"));
  for (std::string folder; std::getline(folders, folder, ':');) {
    const fs::path candidate = fs::path(folder.empty() ? "." : folder) / name;
    if (::access(candidate.c_str(), X_OK) == 0) {
      return candidate.string();
    }
  }
  return name;
}

// This process's environment with the changes of `changes` applied, as
// "NAME=value" texts.
std::vector<std::string> child_environment(const std::map<std::string, std::optional<std::string>>& changes) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    if (changes.count(text.substr(0, text.find('='))) == 0) {
      entries.push_back(text);
    }
  }
  for (const auto& [name, value] : changes) {
    if (value) {
      entries.push_back(name + "=" + *value);
    }
  }
  return entries;
}

std::vector<char*> c_strings(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (auto& text : texts) {
    pointers.push_back(text.data());
  }
  pointers.push_back(nullptr);
  return pointers;
}

// Starts `argv` with `in`, `out` and `err` as its standard streams, which
// are closed here afterwards. Everything the child needs is made before
// fork: between fork and exec the child may only make async-signal-safe calls, because another thread of the
// test (the logger's flusher) may have held the allocator's lock at the fork.
pid_t start_child(const std::vector<std::string>& argv, const ToolOptions& options, int in, int out, int err) {
  std::vector<std::string> arg_texts = argv;
  std::vector<std::string> env_texts = child_environment(options.env);
  const std::vector<char*> args = c_strings(arg_texts);
  const std::vector<char*> env = c_strings(env_texts);
  const std::string program = resolve_program(argv.at(0));
  struct rlimit limit {};
  limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(options.file_size_limit);

  const pid_t child = ::fork();
  if (child == 0) {
    if (in < 0 || out < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) {
      ::_exit(126);
    }
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) {
      ::_exit(126);
    }
    if (options.file_size_limit >= 0) {
      // Ignored, a write beyond the limit fails with EFBIG; by default the
      // signal ends the process.
      ::signal(SIGXFSZ, options.killed_at_file_size_limit ? SIG_DFL : SIG_IGN);
      ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    if (options.out_to_closed_pipe) {
      ::signal(SIGPIPE, SIG_DFL);
    }
    ::execve(program.c_str(), args.data(), env.data());
    ::_exit(127);
  }
  for (const int fd : {in, out, err}) {
    if (fd >= 0) ::close(fd);
  }
  if (child < 0) {
    throw std::runtime_error("fork failed");
  }
  return child;
}

std::vector<std::string> tool_argv(const std::vector<std::string>& args) {
  std::vector<std::string> argv{QEV_TOOL_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

}  // namespace

ToolRun run_command(const std::vector<std::string>& argv, const ToolOptions& options) {
  TempDir io;
  const fs::path out_path = io.path() / "out";
  const fs::path err_path = io.path() / "err";
  const fs::path in_path = io.path() / "in";
  write_file(in_path, options.stdin_text.value_or(""));

  int held_pipe[2] = {-1, -1};
  if (options.stdin_held_open && ::pipe2(held_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  const int in = options.stdin_held_open ? held_pipe[0] : ::open(in_path.c_str(), O_RDONLY | O_CLOEXEC);
  int out = -1;
  if (options.out_to_closed_pipe) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) == 0) {
      ::close(ends[0]);
      out = ends[1];
    }
  } else {
    out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  }
  const int err = options.err_to_out ? ::fcntl(out, F_DUPFD_CLOEXEC, 0)
                                     : ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const pid_t child = start_child(argv, options, in, out, err);
  int status = 0;
  bool hung = false;
  if (options.stdin_held_open) {
    for (int tenths = 0; ::waitpid(child, &status, WNOHANG) == 0; ++tenths) {
      if (tenths == 600) {
        hung = true;
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        break;
      }
      ::usleep(100000);
    }
    ::close(held_pipe[1]);
  } else {
    ::waitpid(child, &status, 0);
  }
  ToolRun run;
  run.exit_code = hung ? kHungExitCode : WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  const int out_fd = ::open(out_path.c_str(), O_RDONLY);
  const int err_fd = ::open(err_path.c_str(), O_RDONLY);
  run.out = out_fd >= 0 ? slurp_fd(out_fd) : "";
  run.err = err_fd >= 0 ? slurp_fd(err_fd) : "";
  if (out_fd >= 0) ::close(out_fd);
  if (err_fd >= 0) ::close(err_fd);
  return run;
}

int start_tool(const std::vector<std::string>& args, const ToolOptions& options) {
  const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int out = options.out_file.empty()
                      ? ::open("/dev/null", O_WRONLY | O_CLOEXEC)
                      : ::open(options.out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int err = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  return start_child(tool_argv(args), options, in, out, err);
}

ToolOptions in_folder(const fs::path& cwd, std::optional<std::string> stdin_text) {
  ToolOptions options;
  options.cwd = cwd;
  options.stdin_text = std::move(stdin_text);
  return options;
}

ToolRun run_tool(const std::vector<std::string>& args, const ToolOptions& options) {
  return run_command(tool_argv(args), options);
}

int ended_process_id() {
  const pid_t child = ::fork();
  if (child == 0) {
    ::_exit(0);
  }
  if (child < 0 || ::waitpid(child, nullptr, 0) != child) {
    throw std::runtime_error("could not start and reap a child process");
  }
  return static_cast<int>(child);
}

std::string encrypt_with_openssl(const std::string& plaintext, const std::string& pass_phrase) {
  ToolOptions options;
  options.stdin_text = plaintext;
  const ToolRun run = run_command(
      {"openssl", "enc", "-aes-256-cbc", "-md", "md5", "-salt", "-a", "-A", "-pass", "pass:" + pass_phrase}, options);
  if (run.exit_code != 0) {
    throw std::runtime_error("openssl enc failed: " + run.err);
  }
  return run.out;
}

namespace {

// The payload that `openssl enc` makes of `plaintext` with `salt_hex`:
// "Salted__", the salt, the ciphertext.
std::string openssl_payload(const std::string& plaintext, const std::string& pass_phrase,
                            const std::string& salt_hex) {
  ToolOptions options;
  options.stdin_text = plaintext;
  const ToolRun encrypted = run_command(
      {"openssl", "enc", "-aes-256-cbc", "-md", "md5", "-S", salt_hex, "-pass", "pass:" + pass_phrase}, options);
  if (encrypted.exit_code != 0 || salt_hex.size() != 16) {
    throw std::runtime_error("openssl enc failed: " + encrypted.err);
  }
  // OpenSSL 3 leaves out the "Salted__" header when the salt is given.
  std::string payload = encrypted.out;
  if (payload.compare(0, 8, "Salted__") != 0) {
    std::string salt;
    for (std::size_t i = 0; i < salt_hex.size(); i += 2) {
      salt += static_cast<char>(std::stoi(salt_hex.substr(i, 2), nullptr, 16));
    }
    payload = "Salted__" + salt + payload;
  }
  return payload;
}

std::string openssl_base64(const std::string& bytes) {
  ToolOptions options;
  options.stdin_text = bytes;
  const ToolRun text = run_command({"openssl", "base64", "-A"}, options);
  if (text.exit_code != 0) {
    throw std::runtime_error("openssl base64 failed: " + text.err);
  }
  return text.out;
}

// Key and IV that `openssl enc -md md5` derives from `pass_phrase` and the
// salt of `payload` ("Salted__" and the salt first).
void derive_key(const std::string& payload, const std::string& pass_phrase, unsigned char* key, unsigned char* iv) {
  if (payload.size() < 16 ||
      EVP_BytesToKey(EVP_aes_256_cbc(), EVP_md5(), reinterpret_cast<const unsigned char*>(payload.data()) + 8,
                     reinterpret_cast<const unsigned char*>(pass_phrase.data()), static_cast<int>(pass_phrase.size()),
                     1, key, iv) <= 0) {
    throw std::runtime_error("no key for the payload");
  }
}

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)>;

// What `openssl_payload` gets from the openssl command, made with libcrypto
// in this process: "Salted__", the 8 bytes of `salt`, the ciphertext.
std::string libcrypto_payload(const std::string& plaintext, const std::string& pass_phrase, std::uint64_t salt) {
  std::string payload = "Salted__";
  for (int shift = 56; shift >= 0; shift -= 8) {
    payload += static_cast<char>((salt >> shift) & 0xFF);
  }
  unsigned char key[EVP_MAX_KEY_LENGTH];
  unsigned char iv[EVP_MAX_IV_LENGTH];
  derive_key(payload, pass_phrase, key, iv);
  CipherContext context(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  std::string ciphertext(plaintext.size() + 16, '\0');
  auto* out = reinterpret_cast<unsigned char*>(ciphertext.data());
  int update_length = 0;
  int final_length = 0;
  if (!context || EVP_EncryptInit_ex(context.get(), EVP_aes_256_cbc(), nullptr, key, iv) != 1 ||
      EVP_EncryptUpdate(context.get(), out, &update_length, reinterpret_cast<const unsigned char*>(plaintext.data()),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(context.get(), out + update_length, &final_length) != 1) {
    throw std::runtime_error("libcrypto could not encrypt");
  }
  ciphertext.resize(static_cast<std::size_t>(update_length + final_length));
  return payload + ciphertext;
}

// Whether the ciphertext of `payload` ends in valid padding when decrypted
// with `pass_phrase`, whatever the plaintext that comes out.
bool padding_checks_out(const std::string& payload, const std::string& pass_phrase) {
  unsigned char key[EVP_MAX_KEY_LENGTH];
  unsigned char iv[EVP_MAX_IV_LENGTH];
  derive_key(payload, pass_phrase, key, iv);
  CipherContext context(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  std::vector<unsigned char> plaintext(payload.size());
  int update_length = 0;
  int final_length = 0;
  const bool decrypted =
      context && payload.size() > 16 && EVP_DecryptInit_ex(context.get(), EVP_aes_256_cbc(), nullptr, key, iv) == 1 &&
      EVP_DecryptUpdate(context.get(), plaintext.data(), &update_length,
                        reinterpret_cast<const unsigned char*>(payload.data()) + 16,
                        static_cast<int>(payload.size() - 16)) == 1 &&
      EVP_DecryptFinal_ex(context.get(), plaintext.data() + update_length, &final_length) == 1;
  ERR_clear_error();
  return decrypted;
}

}  // namespace

void make_bank_key(const fs::path& private_key, const fs::path& public_key) {
  fs::create_directories(private_key.parent_path());
  fs::create_directories(public_key.parent_path());
  if (run_command({"openssl", "genpkey", "-algorithm", "ed25519", "-out", private_key.string()}).exit_code != 0 ||
      ::chmod(private_key.c_str(), 0600) != 0 ||
      run_command({"openssl", "pkey", "-in", private_key.string(), "-pubout", "-out", public_key.string()})
              .exit_code != 0) {
    throw std::runtime_error("openssl could not make a key at " + private_key.string());
  }
}

std::string encrypt_with_openssl_salt(const std::string& plaintext, const std::string& pass_phrase,
                                      const std::string& salt_hex) {
  return openssl_base64(openssl_payload(plaintext, pass_phrase, salt_hex));
}

std::string encrypt_with_openssl_passing_padding(const std::string& plaintext, const std::string& pass_phrase,
                                                 const std::string& other_pass_phrase) {
  // The search runs in this process, an openssl run per salt would take
  // seconds; the file itself is then made by the openssl command.
  for (std::uint64_t salt = 0; salt < 65536; ++salt) {
    if (!padding_checks_out(libcrypto_payload(plaintext, pass_phrase, salt), other_pass_phrase)) {
      continue;
    }
    char salt_hex[17];
    std::snprintf(salt_hex, sizeof salt_hex, "%016llx", static_cast<unsigned long long>(salt));
    const std::string payload = openssl_payload(plaintext, pass_phrase, salt_hex);
    if (!padding_checks_out(payload, other_pass_phrase)) {
      throw std::runtime_error(std::string("openssl enc made other bytes than libcrypto with the salt ") + salt_hex);
    }
    return openssl_base64(payload);
  }
  throw std::runtime_error("no salt up to 65536 gives valid padding under the other pass phrase");
}

}  // namespace testing_support
