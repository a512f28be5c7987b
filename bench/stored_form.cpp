/*
 * Builds repeatable benchmark input in memory: a filler document of an exact length, an eight-byte
 * salt, and the encrypted text made from both. The generators keep no state between calls, so
 * within one build equal arguments give equal bytes. Encryption derives key and IV, writes header
 * and ciphertext into one buffer, then encodes that buffer as text. A failing OpenSSL step leaves
 * by exception, so no partial result is returned.
 */
#include "bench/stored_form.h"

#include <climits>
#include <cstring>
#include <memory>
#include <random>
#include <stdexcept>
#include <vector>

#include <openssl/err.h>
#include <openssl/evp.h>

namespace bench {
namespace {

struct CipherContextDeleter {
  void operator()(EVP_CIPHER_CTX* context) const noexcept { EVP_CIPHER_CTX_free(context); }
};
using CipherContextPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter>;

// Reports the oldest queued OpenSSL error, then empties the queue so that a later failure cannot
// pick up a stale entry.
[[noreturn]] void throw_openssl(const char* what) {
  std::string message = what;
  const unsigned long code = ERR_get_error();
  if (code != 0) {
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    message += ": ";
    message += text;
  }
  ERR_clear_error();
  throw std::runtime_error(message);
}

}  // namespace

std::string make_preset_plaintext(std::size_t size, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  std::uniform_int_distribution<int> frequency(20, 20000);
  std::uniform_int_distribution<int> tenths(-240, 120);
  std::uniform_int_distribution<int> quality(3, 90);

  std::string text = "{\"preset\":\"bench-" + std::to_string(seed) + "\",\"bands\":[";
  const std::string tail_open = "],\"pad\":\"";
  const std::string tail_close = "\"}\n";
  for (int band = 0;; ++band) {
    std::string entry = band == 0 ? "" : ",";
    entry += "{\"band\":" + std::to_string(band) +
             ",\"type\":\"peq\",\"freq_hz\":" + std::to_string(frequency(random)) +
             ",\"q\":" + std::to_string(quality(random) / 10.0).substr(0, 4) +
             ",\"gain_db\":" + std::to_string(tenths(random) / 10.0).substr(0, 5) + "}";
    // Both tails are counted before a band is accepted, so the document can still be closed within
    // the size after any accepted band.
    if (text.size() + entry.size() + tail_open.size() + tail_close.size() > size) {
      break;
    }
    text += entry;
  }
  // False only when even a document without bands is too long: seed 7 needs 29 + 9 + 3 = 41 bytes,
  // so size 40 gets plain filler.
  if (text.size() + tail_open.size() + tail_close.size() <= size) {
    text += tail_open;
    text.append(size - text.size() - tail_close.size(), ' ');
    text += tail_close;
  } else {
    // Too small for the document shape: plain filler of the exact length.
    text.assign(size, ' ');
    if (size >= 2) {
      text[size - 2] = '}';
      text[size - 1] = '\n';
    }
  }
  return text;
}

Salt make_salt(std::uint64_t seed) {
  std::mt19937_64 random(seed * 0x9E3779B97F4A7C15ull + 1);
  Salt salt{};
  const std::uint64_t bits = random();
  std::memcpy(salt.data(), &bits, salt.size());
  return salt;
}

std::string encrypt_stored_form(std::string_view plaintext, std::string_view pass_phrase, const Salt& salt) {
  // Keeps the later casts to int in range, with room for the header and cipher padding.
  if (plaintext.size() > static_cast<std::size_t>(INT_MAX) - 64) {
    throw std::runtime_error("plaintext too large");
  }
  const EVP_CIPHER* cipher = EVP_aes_256_cbc();
  unsigned char key[EVP_MAX_KEY_LENGTH];
  unsigned char iv[EVP_MAX_IV_LENGTH];
  if (EVP_BytesToKey(cipher, EVP_md5(), salt.data(), reinterpret_cast<const unsigned char*>(pass_phrase.data()),
                     static_cast<int>(pass_phrase.size()), 1, key, iv) <= 0) {
    throw_openssl("EVP_BytesToKey");
  }
  CipherContextPtr context(EVP_CIPHER_CTX_new());
  if (!context || EVP_EncryptInit_ex(context.get(), cipher, nullptr, key, iv) != 1) {
    throw_openssl("EVP_EncryptInit_ex");
  }

  // Room for the 16-byte header and at most one block of padding. A plaintext of 100 bytes
  // reserves 132, encrypts to 96 + 16 = 112 and leaves a payload of 128, which encodes to 172
  // characters.
  std::vector<unsigned char> payload(16 + plaintext.size() + 16);
  std::memcpy(payload.data(), "Salted__", 8);
  std::memcpy(payload.data() + 8, salt.data(), salt.size());
  int update_length = 0;
  int final_length = 0;
  if (EVP_EncryptUpdate(context.get(), payload.data() + 16, &update_length,
                        reinterpret_cast<const unsigned char*>(plaintext.data()),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(context.get(), payload.data() + 16 + update_length, &final_length) != 1) {
    throw_openssl("AES-256-CBC encryption");
  }
  payload.resize(16 + static_cast<std::size_t>(update_length + final_length));

  // EVP_EncodeBlock writes one unbroken line, as "enc -a -A" does.
  std::string stored(4 * ((payload.size() + 2) / 3), '\0');
  // The encoder also writes a terminating NUL, which lands on the string's own terminator and is
  // not counted in the returned length.
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(stored.data()), payload.data(),
                                      static_cast<int>(payload.size()));
  stored.resize(static_cast<std::size_t>(written));
  return stored;
}

}  // namespace bench
