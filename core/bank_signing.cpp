/*
 * Hashes bytes with SHA-256, loads Ed25519 keys from PEM files, and signs and verifies bytes with
 * them, using OpenSSL. Both loaders take one path: the file is checked and read into a buffer that
 * is wiped afterwards, parsed as PEM, tested for its algorithm, and wrapped in a key object that
 * callers share. What goes wrong with a key file comes back as a KeyProblem, which describe turns
 * into a sentence; a failure while signing is thrown instead. The signing, verifying and naming
 * functions rely on the algorithm test made at loading and do not repeat it.
 */
#include "core/bank_signing.h"

#include <algorithm>
#include <fstream>
#include <stdexcept>
#include <vector>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#ifdef _WIN32
#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#endif

#include "core/environment.h"

namespace fs = std::filesystem;

namespace {

// A PEM key is a few hundred bytes.
constexpr std::size_t kMaxKeyFileSize = 64 * 1024;

// Writes the high half of each byte first, so the byte 0x3f gives "3f": 0x3f >> 4 is 3, and 0x3f &
// 0x0F is 15, the digit f.
std::string hex_of(const unsigned char* bytes, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 0x0F];
  }
  return text;
}

// The key file's text, wiped from memory when it goes.
struct KeyText {
  // Each read_key_file resizes this once, from empty, so no earlier buffer holding key text is
  // freed unwiped. Growing it in steps would leave such copies behind.
  std::vector<char> bytes;
  ~KeyText() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

#ifdef _WIN32
// Whether the file's access list lets anyone read or change it but its
// owner, the user running the tool, the system and the administrators (the
// accounts Windows itself gives every file of a user's profile). One that
// cannot be read is taken to let others in.
bool others_may_access(const fs::path& file) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetNamedSecurityInfoW(file.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                            &owner, nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
    return true;
  }
  // The owner and the access list point into the descriptor, so it must stay allocated until the
  // loop below is done; this frees it on each return after this point.
  struct Freed {
    PSECURITY_DESCRIPTOR descriptor;
    ~Freed() { LocalFree(descriptor); }
  } freed{descriptor};
  if (dacl == nullptr) {
    return true;  // no access list: everyone may do everything
  }
  // The user running the tool.
  std::vector<unsigned char> user(256);
  HANDLE token = nullptr;
  DWORD size = 0;
  const bool have_user = OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token) &&
                         GetTokenInformation(token, TokenUser, user.data(), static_cast<DWORD>(user.size()), &size);
  if (token != nullptr) {
    CloseHandle(token);
  }
  // The SID lies inside the buffer `user`, which therefore has to outlive the loop. When the
  // lookup failed this is null, and only the file's owner, the system and the administrators are
  // passed over below.
  const PSID user_sid = have_user ? reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid : nullptr;
  // The rights that count as access. WRITE_DAC and WRITE_OWNER are among them because whoever
  // holds one can go on to grant themselves the rest. An entry that grants only, say, reading the
  // attributes does not matter.
  constexpr ACCESS_MASK kReadOrChange = FILE_READ_DATA | FILE_WRITE_DATA | FILE_APPEND_DATA | WRITE_DAC |
                                        WRITE_OWNER | GENERIC_READ | GENERIC_WRITE | GENERIC_ALL;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    // An entry that cannot be fetched is treated like an access list that cannot be read: others
    // may have access.
    if (!GetAce(dacl, i, &ace)) {
      return true;
    }
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    // A deny entry grants nothing, and an inherit-only entry applies to children and not to this
    // object, so neither lets anyone in.
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE) != 0) {
      continue;
    }
    const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
    if ((allowed->Mask & kReadOrChange) == 0) {
      continue;
    }
    // SidStart is the first word of a SID stored in place at the end of the entry, so its address
    // is the SID's address.
    const PSID sid = const_cast<DWORD*>(&allowed->SidStart);
    if ((owner != nullptr && EqualSid(sid, owner)) || (user_sid != nullptr && EqualSid(sid, user_sid)) ||
        IsWellKnownSid(sid, WinLocalSystemSid) || IsWellKnownSid(sid, WinBuiltinAdministratorsSid)) {
      continue;
    }
    return true;
  }
  return false;
}

// Fills `text` with the whole file or returns why not; the access list is looked at for private
// keys only. An empty file is read successfully here and is refused later, as not_a_key.
Result<void, KeyProblem> read_key_file(const fs::path& file, bool private_key, KeyText& text) {
  std::error_code error;
  if (!fs::is_regular_file(file, error)) {
    return failure(KeyProblem::cannot_read);
  }
  if (private_key && others_may_access(file)) {
    return failure(KeyProblem::readable_by_others);
  }
  const std::uintmax_t size = fs::file_size(file, error);
  if (error || size > kMaxKeyFileSize) {
    return failure(KeyProblem::cannot_read);
  }
  std::ifstream in(file, std::ios::binary);
  text.bytes.resize(static_cast<std::size_t>(size));
  // A read that ends before `size` bytes sets the stream's fail state, so a file that has shrunk
  // since it was measured is refused and not used in part.
  if (!in.read(text.bytes.data(), static_cast<std::streamsize>(size))) {
    return failure(KeyProblem::cannot_read);
  }
  return {};
}
#else
// Opens the file first and asks everything of the descriptor, so that the file whose type, size
// and mode are checked is the one that is read, even if the path is pointed elsewhere meanwhile.
Result<void, KeyProblem> read_key_file(const fs::path& file, bool private_key, KeyText& text) {
  // Non-blocking, so that a pipe in the key's place is refused, not waited on.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    return failure(KeyProblem::cannot_read);
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > static_cast<off_t>(kMaxKeyFileSize)) {
    return failure(KeyProblem::cannot_read);
  }
  // Any permission bit for the group or others refuses a private key: mode 0600 passes, while 0640
  // and 0601 do not.
  if (private_key && (info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    return failure(KeyProblem::readable_by_others);
  }
  text.bytes.resize(static_cast<std::size_t>(info.st_size));
  std::size_t done = 0;
  // read may deliver less than asked, so it is repeated from where it stopped until the measured
  // size is reached. An interrupted call is tried again; an end of file before that size counts as
  // a failure.
  while (done < text.bytes.size()) {
    const ssize_t got = ::read(fd, text.bytes.data() + done, text.bytes.size() - done);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      return failure(KeyProblem::cannot_read);
    }
    done += static_cast<std::size_t>(got);
  }
  return {};
}
#endif

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Turns a key file into an OpenSSL key that is certain to be Ed25519. `private_key` decides both
// whether the file's access is checked and which kind of PEM block is looked for.
Result<Pkey, KeyProblem> read_pem_key(const fs::path& file, bool private_key) {
  KeyText text;
  if (auto read = read_key_file(file, private_key, text); !read) {
    return failure(read.error());
  }
  // The BIO reads the buffer in place without copying it, so `text` has to outlive it; being
  // declared earlier, it is destroyed later. The size fits an int because read_key_file accepts at
  // most 64 KiB.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text.bytes.data(), static_cast<int>(text.bytes.size())),
                                                &BIO_free);
  if (!bio) {
    return failure(KeyProblem::not_a_key);
  }
  // No pass phrase callback: an encrypted key is no key here (and nothing
  // may wait on a terminal for one).
  auto no_pass_phrase = [](char*, int, int, void*) -> int { return 0; };
  // The public reader accepts only a public key block, so a file that holds just a private key
  // ends as not_a_key when a public key is asked for.
  Pkey key(private_key ? PEM_read_bio_PrivateKey(bio.get(), nullptr, no_pass_phrase, nullptr)
                       : PEM_read_bio_PUBKEY(bio.get(), nullptr, no_pass_phrase, nullptr));
  if (!key) {
    // OpenSSL keeps errors in a queue per thread; emptying it stops this failure from being taken
    // for that of a later call.
    ERR_clear_error();
    return failure(KeyProblem::not_a_key);
  }
  // An RSA key, for example, parses well and is stopped here. The 32-byte raw key and the 64-byte
  // signature used further on hold for Ed25519.
  if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) {
    return failure(KeyProblem::not_ed25519);
  }
  return key;
}

// Works for both halves of a pair, since an Ed25519 private key also yields its public key; both
// thus get the same id. `size` goes in as the room in `raw` and comes out as the length written.
// The result is empty when OpenSSL does not give the raw key.
std::string raw_public_key_id(EVP_PKEY* key) {
  unsigned char raw[32];
  std::size_t size = sizeof raw;
  if (EVP_PKEY_get_raw_public_key(key, raw, &size) != 1) {
    return {};
  }
  return sha256_hex(std::string_view(reinterpret_cast<const char*>(raw), size));
}

}  // namespace

// The header only declares this class, which keeps OpenSSL's types out of the code that includes
// it. It owns the key and frees it with the last shared_ptr to it.
class PrivateKey {
 public:
  explicit PrivateKey(Pkey key) : key(std::move(key)) {}
  Pkey key;
};

class PublicKey {
 public:
  explicit PublicKey(Pkey key) : key(std::move(key)) {}
  Pkey key;
};

namespace {

// SHA-256, fetched from OpenSSL's providers once: a digest named by
// EVP_sha256() is looked up among them at every EVP_DigestInit_ex, which
// costs more than hashing a small file. Kept for the whole process (no
// object of a thread's or of static storage frees an OpenSSL object at
// exit, when OpenSSL may have cleaned up already).
const EVP_MD* sha256_digest() {
  static EVP_MD* const fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  // A failed fetch is remembered too and not tried again; the built-in digest then serves every
  // hash.
  return fetched != nullptr ? fetched : EVP_sha256();
}

}  // namespace

struct Sha256::State {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
};

// The context is ready for update as soon as the object exists, and finish_hex makes it ready
// again, so one object can hash several inputs in turn.
Sha256::Sha256() : state_(std::make_unique<State>()) {
  EVP_DigestInit_ex(state_->context.get(), sha256_digest(), nullptr);
}
// Defined here and not in the header because destroying the unique_ptr needs the complete State.
Sha256::~Sha256() = default;

void Sha256::update(const void* data, std::size_t size) { EVP_DigestUpdate(state_->context.get(), data, size); }

std::string Sha256::finish_hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestFinal_ex(state_->context.get(), digest, &size);
  // No digest named: the context's own is set up again.
  EVP_DigestInit_ex(state_->context.get(), nullptr, nullptr);
  return hex_of(digest, size);
}

// Upper-case digits are refused, because digests are compared as plain text with what hex_of
// writes, which is lower-case.
bool is_sha256_hex(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 hash;
  hash.update(bytes.data(), bytes.size());
  return hash.finish_hex();
}

// `private_key` chooses the wording only; readable_by_others speaks of a private key regardless,
// since read_key_file returns it for no other. The return after the switch serves a value outside
// the enum.
std::string describe(KeyProblem problem, const fs::path& key_file, bool private_key) {
  const std::string file = quoted(path_text(key_file));
  const std::string kind = private_key ? "private key" : "public key";
  switch (problem) {
    case KeyProblem::cannot_read:
      return "The " + kind + " file " + file + " cannot be read (missing, not a regular file, or not readable).";
    case KeyProblem::readable_by_others:
#ifdef _WIN32
      return "The private key file " + file + " can be read or written by other users; make it yours alone (icacls " +
             file + " /inheritance:r /grant:r \"%USERNAME%:F\").";
#else
      return "The private key file " + file + " can be read or written by other users; make it yours alone (chmod 600 " +
             file + ").";
#endif
    case KeyProblem::not_a_key:
      return "The " + kind + " file " + file + " holds no " + kind + " in PEM form" +
             (private_key ? " (or one protected by a pass phrase)." : ".");
    case KeyProblem::not_ed25519:
      return "The " + kind + " file " + file + " holds a key of another kind than Ed25519.";
  }
  return "The key file " + file + " cannot be used.";
}

Result<std::shared_ptr<const PrivateKey>, KeyProblem> load_private_key(const fs::path& key_file) {
  auto key = read_pem_key(key_file, true);
  if (!key) {
    return failure(key.error());
  }
  return std::shared_ptr<const PrivateKey>(std::make_shared<PrivateKey>(std::move(*key)));
}

Result<std::shared_ptr<const PublicKey>, KeyProblem> load_public_key(const fs::path& key_file) {
  auto key = read_pem_key(key_file, false);
  if (!key) {
    return failure(key.error());
  }
  return std::shared_ptr<const PublicKey>(std::make_shared<PublicKey>(std::move(*key)));
}

// Signs in one call, as Ed25519 needs the whole message at once. No digest is named because the
// algorithm does its own hashing; naming one would make the setup fail. `size` enters as the
// buffer's room and must come back as exactly 64, otherwise this throws.
Signature sign_bytes(const PrivateKey& key, std::string_view bytes) {
  Signature signature{};
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  std::size_t size = signature.size();
  if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.key.get()) != 1 ||
      EVP_DigestSign(context.get(), signature.data(), &size, reinterpret_cast<const unsigned char*>(bytes.data()),
                     bytes.size()) != 1 ||
      size != signature.size()) {
    throw std::runtime_error("Ed25519 signing failed.");
  }
  return signature;
}

// A signature of the wrong length is refused before OpenSSL sees it. EVP_DigestVerify returns 1
// for a match, and 0 or a negative number otherwise, so the result is compared with 1; read as a
// plain truth value, a negative error would pass for a match.
bool signature_matches(const PublicKey& key, std::string_view bytes, std::string_view signature) {
  if (signature.size() != kSignatureSize) {
    return false;
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  return context && EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.key.get()) == 1 &&
         EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) == 1;
}

std::string key_id(const PublicKey& key) { return raw_public_key_id(key.key.get()); }
std::string key_id(const PrivateKey& key) { return raw_public_key_id(key.key.get()); }
