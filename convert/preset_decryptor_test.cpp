#include "convert/preset_decryptor.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>

#include "convert/convert_test_support.h"
#include "core/test_support.h"

using namespace convert_testing;
using testing_support::ScopedEnv;

namespace {

// The message of the runtime error that decrypting `text` throws.
std::string decrypt_error(const PresetDecryptor& decryptor, const std::string& text) {
  try {
    decryptor.decrypt(text);
  } catch (const std::runtime_error& error) {
    return error.what();
  }
  return "(no error)";
}

std::string base64(const std::string& bytes) { return run_openssl({"base64", "-A"}, bytes); }

}  // namespace

TEST(PresetDecryptorTest, OpensslOutputDecryptsToThePlaintext) {
  const std::string cases[] = {
      "",                                          // padding block only
      "{\"gain\": -3}\n",                          // under one block
      "0123456789abcdef",                          // exactly one block
      R"({"channel": 0, "eq": [{"freq": 120, "gain": -2.5, "q": 0.7}], "limiter": {"threshold": -6}})",
  };
  const PresetDecryptor decryptor(kTestPassPhrase);
  for (const std::string& plaintext : cases) {
    SCOPED_TRACE(plaintext);
    EXPECT_EQ(decryptor.decrypt(encrypt(plaintext)), plaintext);
  }
}

TEST(PresetDecryptorTest, PayloadWithoutMagicUsesZeroSaltAndSkipsItsHeader) {
  const std::string plaintext = "zero salt preset";
  // With an explicit salt, openssl writes the bare ciphertext.
  const std::string ciphertext = run_openssl(
      {"enc", "-aes-256-cbc", "-md", "md5", "-S", "0000000000000000", "-pass", std::string("pass:") + kTestPassPhrase},
      plaintext);
  const std::string payload = "NOT-A-MAGIC-HEAD" + ciphertext;
  EXPECT_EQ(PresetDecryptor(kTestPassPhrase).decrypt(base64(payload)), plaintext);
}

TEST(PresetDecryptorTest, FailuresCarryTheirMessages) {
  struct Case {
    const char* name;
    std::string text;
    const char* message;
  };
  const std::string good = encrypt("a preset");
  const Case cases[] = {
      {"empty text", "", "Failed to decrypt data."},
      {"trailing line break", good + "\n", "Failed to decrypt data."},
      {"not base64", "#not base64#", "Failed to decrypt data."},
      {"magic only", base64("Salted__"), "Failed to decrypt data."},
      {"header without ciphertext", base64("Salted__12345678"), "Failed to finalize decryption."},
      {"cut ciphertext", base64(std::string("Salted__12345678") + std::string(15, 'x')),
       "Failed to finalize decryption."},
  };
  const PresetDecryptor decryptor(kTestPassPhrase);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decrypt_error(decryptor, c.text), c.message);
  }
}

TEST(PresetDecryptorTest, WrongPassPhrasePrintsTheErrorQueueButNeverThePassPhrase) {
  const std::string text =
      testing_support::encrypt_with_openssl_salt(std::string(64, 'p'), "right phrase", "0123456789abcdef");
  ASSERT_EQ(PresetDecryptor("right phrase").decrypt(text), std::string(64, 'p'));
  testing::internal::CaptureStdout();
  const std::string message = decrypt_error(PresetDecryptor("wrong phrase"), text);
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(message, "Failed to finalize decryption.");
  EXPECT_NE(printed.find("bad decrypt"), std::string::npos) << printed;
  EXPECT_EQ(printed.find("phrase"), std::string::npos) << printed;
}

TEST(PresetDecryptorTest, DecodeBase64DemandsTheExpectedLength) {
  struct Case {
    std::string text;
    std::string bytes;
  };
  const Case cases[] = {
      {"aGk=", "hi"},
      {"aGVsbG8h", "hello!"},
      {"aA==", "h"},
      {"", ""},
      {"aGk=\n", ""},
      {"aG!=", ""},
      {"=", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto bytes = decode_base64(c.text);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), c.bytes);
  }
}

TEST(PresetDecryptorTest, PassPhraseSettingComesFromTheEnvironmentOrTheBuild) {
  struct Case {
    std::optional<std::string> variable;
    std::string expected;
  };
  const Case cases[] = {
      {std::nullopt, QEV_DEFAULT_PASSPHRASE},
      {"Another Phrase", "Another Phrase"},
      {"", ""},
  };
  for (const Case& c : cases) {
    ScopedEnv env(kPassPhraseVariable, c.variable);
    EXPECT_EQ(preset_pass_phrase(), c.expected);
  }
}
