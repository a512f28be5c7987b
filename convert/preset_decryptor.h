#pragma once
// Decryption of stored preset files.
//
// A preset file travels inside a bundle as one line of base64 text holding
// the output of OpenSSL's `enc` for AES-256-CBC: "Salted__", an 8-byte salt,
// then the ciphertext, with key and IV derived from a pass phrase by
// EVP_BytesToKey (MD5, one iteration). PresetDecryptor maps that text and
// the pass phrase to the plaintext bytes; writing files is someone else's job.
// A plaintext counts only when it is what a preset file holds (see
// is_preset_text): under another pass phrase about one salt in 256 still
// ends in valid padding, and decrypts to random bytes.
//
// Every failure throws std::runtime_error with a fixed message (see
// PresetDecryptor::decrypt). The pass phrase is never logged or reported.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/reporter.h"

// Environment variable that, when set, replaces the built-in pass phrase
// (read by app/run_settings.h); failures name it.
inline constexpr const char* kPassPhraseVariable = "QEV_PRESET_PASSPHRASE";

// The bytes that `text` encodes as one line of standard base64, or an empty
// vector when the decoder does not deliver exactly floor(3n/4) minus the
// "=" padding bytes (n = text length), as when invalid characters, line
// breaks or trailing text change the count.
//   "aGk="      => 'h' 'i'
//   "aGk=\n"    => empty (a line break is not base64)
//   ""          => empty
std::vector<std::uint8_t> decode_base64(std::string_view text);

// Whether `plaintext` is what a stored preset file holds, UTF-8 JSON text of
// an object or an array, judged in outline, at a cost next to nothing beside
// the decryption: valid UTF-8 throughout (no overlong forms, surrogates or
// code points beyond U+10FFFF); no control character but tab, line feed and
// carriage return (JSON text holds the others only escaped); and, apart from
// a UTF-8 byte order mark and white space before and white space after it,
// "{" first and "}" last, or "[" first and "]" last. What lies between the
// brackets is not parsed.
//   "{\"gain\": -3}\n" => true      "" => false       "gain -3" => false
//   "{\"a\": \"\x01\"}" => false (a raw control character)
bool is_preset_text(std::string_view plaintext);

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
  //                                      per entry. Also when the plaintext
  //                                      is not preset text (is_preset_text),
  //                                      after one progress line saying so.
  std::string decrypt(std::string_view stored_text) const;

 private:
  std::string pass_phrase_;
  Reporter& reporter_;
};

// How a line names the preset file at `index` (from 0) of a bundle: its
// channel name quoted, or its number when it has no name.
//   ("L.bin", 0) => "\"L.bin\""      ("", 2) => "number 3"
std::string preset_file_label(const std::string& channel_name, std::size_t index);

// The words of every line that tells that a preset file does not decrypt,
// given the file as preset_file_label names it and the decryption's error
// (left out when empty):
//   ("\"b.bin\"", "Failed to finalize decryption.") =>
//     "preset file \"b.bin\" does not decrypt with the pass phrase setting QEV_PRESET_PASSPHRASE
//      (Failed to finalize decryption.)"
std::string undecryptable_file_text(const std::string& file_label, const std::string& error);
