// Stored preset text through base64 decoding and decryption.
//
// Whatever the text, decode_base64 gives either nothing or exactly the
// announced number of bytes, and decrypt either returns or throws one of
// its five runtime errors, reporting lines only with the last of them and
// never a problem line; what it returns is preset text. Then the input is
// taken as a plaintext: the stored form that OpenSSL's
// `enc -aes-256-cbc -md md5 -salt -a -A` would make of it (built here with
// libcrypto, salt taken from the input) must decode and decrypt back to
// exactly that plaintext when it is preset text, and otherwise fail with
// "Failed to finalize decryption.".

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "convert/preset_decryptor.h"
#include "core/recording_reporter.h"
#include "fuzz/fuzz_support.h"

namespace {

constexpr const char* kPassPhrase = QEV_DEFAULT_PASSPHRASE;

std::size_t announced_length(std::string_view text) {
  const std::size_t n = text.size();
  std::size_t padding = 0;
  if (n >= 1 && text[n - 1] == '=') padding = (n >= 2 && text[n - 2] == '=') ? 2 : 1;
  const std::size_t whole = n * 3 / 4;
  return whole > padding ? whole - padding : 0;
}

// The stored form of `plaintext`: "Salted__", the salt, AES-256-CBC with
// PKCS#7 padding, all as one line of base64.
std::string stored_form(const std::string& plaintext, const unsigned char (&salt)[8]) {
  unsigned char key[EVP_MAX_KEY_LENGTH];
  unsigned char iv[EVP_MAX_IV_LENGTH];
  const auto* phrase = reinterpret_cast<const unsigned char*>(kPassPhrase);
  if (EVP_BytesToKey(EVP_aes_256_cbc(), EVP_md5(), salt, phrase, static_cast<int>(std::strlen(kPassPhrase)), 1, key,
                     iv) <= 0) {
    fuzz_support::fail("key derivation failed");
  }
  std::vector<unsigned char> payload(16 + plaintext.size() + 16);
  std::memcpy(payload.data(), "Salted__", 8);
  std::memcpy(payload.data() + 8, salt, 8);
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  int update_length = 0;
  int final_length = 0;
  const bool encrypted = context != nullptr && EVP_EncryptInit_ex(context, EVP_aes_256_cbc(), nullptr, key, iv) == 1 &&
                         EVP_EncryptUpdate(context, payload.data() + 16, &update_length,
                                           reinterpret_cast<const unsigned char*>(plaintext.data()),
                                           static_cast<int>(plaintext.size())) == 1 &&
                         EVP_EncryptFinal_ex(context, payload.data() + 16 + update_length, &final_length) == 1;
  EVP_CIPHER_CTX_free(context);
  if (!encrypted) fuzz_support::fail("encryption failed");
  payload.resize(16 + static_cast<std::size_t>(update_length + final_length));
  std::string text(4 * ((payload.size() + 2) / 3) + 1, '\0');
  const int length =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), payload.data(), static_cast<int>(payload.size()));
  text.resize(static_cast<std::size_t>(length));
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_support::silence_output();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::set<std::string> kMessages{"Failed to create cipher context.", "Failed to initialize decryption.",
                                               "Failed to set padding.", "Failed to decrypt data.",
                                               "Failed to finalize decryption."};
  testing_support::RecordingReporter reporter;
  const PresetDecryptor decryptor(kPassPhrase, reporter);
  const std::string_view text = fuzz_support::as_text(data, size);

  const std::vector<std::uint8_t> payload = decode_base64(text);
  if (!payload.empty() && payload.size() != announced_length(text)) {
    fuzz_support::fail("decode_base64 gave " + std::to_string(payload.size()) + " bytes for a text announcing " +
                       std::to_string(announced_length(text)));
  }
  try {
    const std::string plaintext = decryptor.decrypt(text);
    if (payload.size() < 16 || plaintext.size() > payload.size() - 16) {
      fuzz_support::fail("decrypt returned more than the ciphertext");
    }
    if (!reporter.lines().empty()) fuzz_support::fail("a successful decryption reported lines");
    if (!is_preset_text(plaintext)) fuzz_support::fail("decrypt returned text that is not preset text");
  } catch (const std::runtime_error& error) {
    if (kMessages.count(error.what()) == 0) fuzz_support::fail(std::string("unexpected error: ") + error.what());
    const std::string message = error.what();
    if (message != "Failed to finalize decryption." && !reporter.lines().empty()) {
      fuzz_support::fail("lines reported with: " + message);
    }
  }
  if (!reporter.problem_lines().empty()) fuzz_support::fail("decryption reported a problem line");

  unsigned char salt[8] = {};
  std::memcpy(salt, data, size < sizeof salt ? size : sizeof salt);
  const std::string plaintext(text);
  const std::string stored = stored_form(plaintext, salt);
  if (is_preset_text(plaintext)) {
    if (decryptor.decrypt(stored) != plaintext) fuzz_support::fail("the stored form does not decrypt to its plaintext");
    return 0;
  }
  try {
    decryptor.decrypt(stored);
    fuzz_support::fail("a plaintext that is not preset text decrypted");
  } catch (const std::runtime_error& error) {
    if (std::string(error.what()) != "Failed to finalize decryption.") {
      fuzz_support::fail(std::string("a plaintext that is not preset text failed with: ") + error.what());
    }
  }
  return 0;
}
