#pragma once
// Decryption of stored preset files.
//
// A preset file travels inside a bundle as one line of base64 text holding
// the output of OpenSSL's `enc` for AES-256-CBC: "Salted__", an 8-byte salt,
// then the ciphertext, with key and IV derived from a pass phrase by
// EVP_BytesToKey (MD5, one iteration). PresetDecryptor maps that text and
// the pass phrase to the plaintext bytes; writing files is someone else's job.
//
// Every failure throws std::runtime_error with a fixed message (see
// PresetDecryptor::decrypt). The pass phrase is never logged or reported.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/reporter.h"

// Environment variable that, when set, replaces the built-in pass phrase.
inline constexpr const char* kPassPhraseVariable = "QEV_PRESET_PASSPHRASE";

// The pass phrase setting: the value of QEV_PRESET_PASSPHRASE when that
// variable is set (even to an empty text), otherwise the default the build
// was configured with (CMake cache entry QEV_PRESET_PASSPHRASE). Read at each
// call, never cached: the workflows read it once, when a run starts, and
// hand it to extraction in its settings.
std::string preset_pass_phrase();

// The bytes that `text` encodes as one line of standard base64, or an empty
// vector when the decoder does not deliver exactly floor(3n/4) minus the
// "=" padding bytes (n = text length), as when invalid characters, line
// breaks or trailing text change the count.
//   "aGk="      => 'h' 'i'
//   "aGk=\n"    => empty (a line break is not base64)
//   ""          => empty
std::vector<std::uint8_t> decode_base64(std::string_view text);

class PresetDecryptor {
 public:
  // `reporter` gets OpenSSL's error queue when a decryption fails; it must
  // outlive the decryptor.
  PresetDecryptor(std::string pass_phrase, Reporter& reporter)
      : pass_phrase_(std::move(pass_phrase)), reporter_(reporter) {}

  // The plaintext of one stored preset file. The payload's first 16 bytes
  // are the header: "Salted__" and the salt, or, without the magic, ignored
  // (an all-zero salt is used then). Throws std::runtime_error with exactly
  // one of:
  //   "Failed to create cipher context."
  //   "Failed to initialize decryption."
  //   "Failed to set padding."
  //   "Failed to decrypt data."        (also: payload shorter than 16 bytes,
  //                                      which includes text that did not decode)
  //   "Failed to finalize decryption." (wrong pass phrase, bad padding, no
  //                                      ciphertext); OpenSSL's error queue is
  //                                      reported first, one progress line
  //                                      per entry.
  std::string decrypt(std::string_view stored_text) const;

 private:
  std::string pass_phrase_;
  Reporter& reporter_;
};
