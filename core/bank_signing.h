#pragma once
// Hashes and signatures of a preset bank: SHA-256 of its files, and the
// detached Ed25519 signature over the exact bytes of its index, made with
// the keeper's private key and checked with the public key that a device's
// configuration trusts. Both keys are PEM files as OpenSSL writes them:
//
//   openssl genpkey -algorithm ed25519 -out bank-key.pem
//   openssl pkey -in bank-key.pem -pubout -out bank-key.pub.pem
//
// A signature is the 64 raw bytes of Ed25519, so that
//   openssl pkeyutl -verify -pubin -inkey bank-key.pub.pem -rawin
//                   -in qev-preset-bank-index.json -sigfile qev-preset-bank-index.json.sig
// checks it too. Nothing here ever prints or logs a key's bytes.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"

// SHA-256 of bytes that arrive in pieces.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* data, std::size_t size);
  // The digest as 64 lower-case hexadecimal digits; the hash starts anew.
  std::string finish_hex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// SHA-256 of `bytes` as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// Whether `text` is 64 lower-case hexadecimal digits, as sha256_hex writes.
bool is_sha256_hex(std::string_view text);

inline constexpr std::size_t kSignatureSize = 64;
using Signature = std::array<std::uint8_t, kSignatureSize>;

// Why a key file cannot be used.
enum class KeyProblem {
  cannot_read,        // missing, not a regular file, unreadable, too large
  readable_by_others, // a private key whose file others may read or write
  not_a_key,          // no PEM key of the kind asked for
  not_ed25519,        // a key, but of another algorithm
};

// One line for the person running the tool, naming the file:
//   "The private key file "k.pem" can be read by other users; make it
//    readable by you alone (chmod 600 "k.pem")."
std::string describe(KeyProblem problem, const std::filesystem::path& key_file, bool private_key);

class PrivateKey;
class PublicKey;

// The Ed25519 private key in `key_file`. On POSIX systems a file that its
// group or others may read or write is refused, as ssh refuses one.
Result<std::shared_ptr<const PrivateKey>, KeyProblem> load_private_key(const std::filesystem::path& key_file);
// The Ed25519 public key in `key_file` (a private key file is refused: a
// device needs only the public half).
Result<std::shared_ptr<const PublicKey>, KeyProblem> load_public_key(const std::filesystem::path& key_file);

// The signature of `bytes` by `key`.
Signature sign_bytes(const PrivateKey& key, std::string_view bytes);
// True when `signature` (any length) is `key`'s signature of `bytes`.
bool signature_matches(const PublicKey& key, std::string_view bytes, std::string_view signature);

// SHA-256 of the raw 32 bytes of a public key, in hex: names the key in an
// index, so that a device can say that another key signed it.
std::string key_id(const PublicKey& key);
std::string key_id(const PrivateKey& key);
