/*
 * Runs PresetDecryptor on ciphertext made by the openssl command and compares the plaintext, the
 * exception's message and the lines its reporter collected. Failures before finalizing must leave
 * the progress lines empty, while later ones must add to them, and the problem lines are expected
 * to stay empty. The last two tests call is_preset_text and decode_base64 directly, need no child
 * process and so are built on Windows too.
 */
#include "convert/preset_decryptor.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "convert/convert_test_support.h"
#include "core/recording_reporter.h"
#include "core/test_support.h"

using namespace convert_testing;
using testing_support::RecordingReporter;

// The tests of stored text made by the openssl command, which runs as a child
// process (POSIX only).
#ifndef _WIN32

namespace {

// The message of the runtime error that decrypting `text` throws.
std::string decrypt_error(const PresetDecryptor& decryptor, const std::string& text) {
  // Only std::runtime_error is caught, so an exception of another type fails the calling test.
  // Text that decrypts without an error gives "(no error)", which equals none of the expected
  // messages.
  try {
    decryptor.decrypt(text);
  } catch (const std::runtime_error& error) {
    return error.what();
  }
  return "(no error)";
}

// With -A openssl writes the base64 on one line and without a final line break, which decrypt
// would refuse.
std::string base64(const std::string& bytes) { return run_openssl({"base64", "-A"}, bytes); }

// 64 bytes of preset text.
const std::string kPlaintext = R"({"channel": 0, "gain": -3.5, "delay_ms": 1.25, "name": "Reef12"})";

}  // namespace

TEST(PresetDecryptorTest, OpensslOutputDecryptsToThePlaintext) {
  // Padding always adds at least one byte, so the sizes matter: 13 bytes of plaintext become one
  // block of 16, but exactly 16 bytes become two blocks, the second all padding.
  const std::string cases[] = {
      "{\"gain\": -3}\n",  // under one block
      "[\"0123456789ab\"]",  // exactly one block
      R"({"channel": 0, "eq": [{"freq": 120, "gain": -2.5, "q": 0.7}], "limiter": {"threshold": -6}})",
  };
  RecordingReporter reporter;
  const PresetDecryptor decryptor(kTestPassPhrase, reporter);
  for (const std::string& plaintext : cases) {
    SCOPED_TRACE(plaintext);
    EXPECT_EQ(decryptor.decrypt(encrypt(plaintext)), plaintext);
  }
  EXPECT_EQ(reporter.lines(), std::vector<std::string>{});
}

TEST(PresetDecryptorTest, PayloadWithoutMagicUsesZeroSaltAndSkipsItsHeader) {
  const std::string plaintext = R"({"salt": 0})";
  // With an explicit salt, openssl writes the bare ciphertext.
  const std::string ciphertext = run_openssl(
      {"enc", "-aes-256-cbc", "-md", "md5", "-S", "0000000000000000", "-pass", std::string("pass:") + kTestPassPhrase},
      plaintext);
  // The 16 characters take the place of "Salted__" and an 8-byte salt. They must be dropped, not
  // decrypted, and the key must come from the same zero salt that -S names above.
  const std::string payload = "NOT-A-MAGIC-HEAD" + ciphertext;
  RecordingReporter reporter;
  EXPECT_EQ(PresetDecryptor(kTestPassPhrase, reporter).decrypt(base64(payload)), plaintext);
}

TEST(PresetDecryptorTest, FailuresCarryTheirMessagesAndOnlyFinalizingReportsTheErrorQueue) {
  struct Case {
    const char* name;
    std::string text;
    const char* message;
    bool reports_queue;
  };
  // 12 bytes of plaintext fill one block; with the 16-byte header that makes 32 bytes, or 44
  // base64 characters. The line break added in the second case makes it 45, which is no multiple
  // of four.
  const std::string good = encrypt(R"({"gain": -3})");  // its text ends in "=" padding
  // The first four cases stop before any block is decrypted: the text does not decode, or, with 8
  // bytes, is shorter than the header. The others have a whole header, and their message is the
  // same whether the padding fails or the plaintext is refused afterwards.
  const Case cases[] = {
      {"empty text", "", "Failed to decrypt data.", false},
      {"trailing line break", good + "\n", "Failed to decrypt data.", false},
      {"not base64", "#not base64#", "Failed to decrypt data.", false},
      {"magic only", base64("Salted__"), "Failed to decrypt data.", false},
      {"header without ciphertext", base64("Salted__12345678"), "Failed to finalize decryption.", true},
      {"cut ciphertext", base64(std::string("Salted__12345678") + std::string(15, 'x')),
       "Failed to finalize decryption.", true},
      {"empty plaintext", encrypt(""), "Failed to finalize decryption.", true},
      {"plaintext that is no JSON text", encrypt("a preset\n"), "Failed to finalize decryption.", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingReporter reporter;
    EXPECT_EQ(decrypt_error(PresetDecryptor(kTestPassPhrase, reporter), c.text), c.message);
    // Demands at least one progress line where reports_queue is true and none where it is false;
    // the wording of the lines is not compared here.
    EXPECT_EQ(reporter.progress_lines().empty(), !c.reports_queue);
    EXPECT_EQ(reporter.problem_lines(), std::vector<std::string>{});
  }
}

TEST(PresetDecryptorTest, WrongPassPhraseReportsTheErrorQueueButNeverThePassPhrase) {
  // The fixed salt keeps the outcome the same on each run. With a random one the wrong phrase
  // would now and then end in valid padding, and the "bad decrypt" line counted below would be
  // missing.
  const std::string text =
      testing_support::encrypt_with_openssl_salt(kPlaintext, "right phrase", "0123456789abcdef");
  RecordingReporter reporter;
  // Shows that the text itself is good, so the failure that follows can only come from the other
  // pass phrase.
  ASSERT_EQ(PresetDecryptor("right phrase", reporter).decrypt(text), kPlaintext);

  EXPECT_EQ(decrypt_error(PresetDecryptor("wrong phrase", reporter), text), "Failed to finalize decryption.");

  std::size_t bad_decrypt_lines = 0;
  for (const std::string& line : reporter.progress_lines()) {
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    // Both pass phrases contain the word "phrase", so one search finds either of them.
    EXPECT_EQ(line.find("phrase"), std::string::npos) << line;
    bad_decrypt_lines += line.find("bad decrypt") != std::string::npos ? 1 : 0;
  }
  EXPECT_EQ(bad_decrypt_lines, 1u);
  EXPECT_EQ(reporter.problem_lines(), std::vector<std::string>{});
}

// Under another pass phrase about one salt in 256 still ends in valid
// padding; the bytes that come out are not preset text, and the decryption
// fails as when the padding does not check out.
TEST(PresetDecryptorTest, WrongPassPhraseFailsAlsoWhenThePaddingChecksOut) {
  // The text belongs to the first phrase, yet gets through the padding check under the second, so
  // only the look at the decrypted bytes can refuse it.
  const std::string text =
      testing_support::encrypt_with_openssl_passing_padding(kPlaintext, "another phrase", kTestPassPhrase);
  RecordingReporter reporter;
  ASSERT_EQ(PresetDecryptor("another phrase", reporter).decrypt(text), kPlaintext);

  EXPECT_EQ(decrypt_error(PresetDecryptor(kTestPassPhrase, reporter), text), "Failed to finalize decryption.");
  // The exception's message is the same as for bad padding; this progress line is what tells the
  // two failures apart.
  EXPECT_EQ(reporter.progress_lines(), std::vector<std::string>{"the decrypted bytes are not UTF-8 JSON text"});
  EXPECT_EQ(reporter.problem_lines(), std::vector<std::string>{});
}

#endif  // _WIN32

TEST(PresetDecryptorTest, PresetTextIsUtf8JsonTextOfAnObjectOrAnArray) {
  struct Case {
    const char* name;
    std::string plaintext;
    bool preset_text;
  };
  // One byte order mark and JSON white space may stand around the object or array. The NUL case
  // passes its length, 10, because the literal would otherwise end at the NUL. The malformed
  // sequences each break one UTF-8 rule: C0 AF is a two-byte form of "/", ED A0 80 would be
  // U+D800, and F4 90 80 80 would be U+110000.
  const Case cases[] = {
      {"object", R"({"gain": -3})", true},
      {"array", "[1, 2]", true},
      {"white space around", " \t\r\n{}\n\n", true},
      {"byte order mark", "\xEF\xBB\xBF{}", true},
      {"UTF-8 of 2, 3 and 4 bytes", "{\"name\": \"K\xC3\xB6ln \xE2\x82\xAC \xF0\x9F\x94\x8A\"}", true},
      {"empty", "", false},
      {"white space only", " \n", false},
      {"brace alone", "{", false},
      {"brackets that do not match", "{]", false},
      {"text", "a preset", false},
      {"scalar", "42", false},
      {"text after the object", "{} x", false},
      {"text before the object", "x {}", false},
      {"second byte order mark", "\xEF\xBB\xBF\xEF\xBB\xBF{}", false},
      {"NUL", std::string("{\"a\": \"\0\"}", 10), false},
      {"control character", "{\"a\": \"\x1b[31m\"}", false},
      {"lone continuation byte", "{\"a\": \"\x80\"}", false},
      {"cut sequence at the end", "{\"a\": 1}\xC3", false},
      {"overlong form", "{\"a\": \"\xC0\xAF\"}", false},
      {"surrogate", "{\"a\": \"\xED\xA0\x80\"}", false},
      {"beyond U+10FFFF", "{\"a\": \"\xF4\x90\x80\x80\"}", false},
      {"Latin-1", "{\"a\": \"K\xF6ln\"}", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_preset_text(c.plaintext), c.preset_text);
  }
}

TEST(PresetDecryptorTest, DecodeBase64DemandsTheExpectedLength) {
  struct Case {
    std::string text;
    std::string bytes;
  };
  // Four characters stand for three bytes, less one for each "=": "aGk=" gives 2 bytes and "aA=="
  // gives 1. Text that does not decode gives an empty result, the same as empty text does.
  const Case cases[] = {
      {"aGk=", "hi"}, {"aGVsbG8h", "hello!"}, {"aA==", "h"}, {"", ""}, {"aGk=\n", ""}, {"aG!=", ""}, {"=", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto bytes = decode_base64(c.text);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), c.bytes);
  }
}
