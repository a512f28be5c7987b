#include "convert/preset_decryptor.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <utf8proc.h>

#include "core/logging.h"

#ifndef QEV_DEFAULT_PASSPHRASE
#error "QEV_DEFAULT_PASSPHRASE must be defined by the build"
#endif

namespace {

constexpr char kSaltMagic[] = "Salted__";
constexpr std::size_t kSaltMagicLength = 8;
constexpr std::size_t kSaltLength = 8;
constexpr std::size_t kHeaderLength = kSaltMagicLength + kSaltLength;

struct BioDeleter {
  void operator()(BIO* bio) const noexcept { BIO_free_all(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

struct CipherContextDeleter {
  void operator()(EVP_CIPHER_CTX* context) const noexcept { EVP_CIPHER_CTX_free(context); }
};
using CipherContextPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter>;

// Key and IV wiped when they go out of scope, whichever way that happens.
struct KeyMaterial {
  std::array<unsigned char, EVP_MAX_KEY_LENGTH> key{};
  std::array<unsigned char, EVP_MAX_IV_LENGTH> iv{};
  KeyMaterial() = default;
  KeyMaterial(const KeyMaterial&) = delete;
  KeyMaterial& operator=(const KeyMaterial&) = delete;
  ~KeyMaterial() {
    OPENSSL_cleanse(key.data(), key.size());
    OPENSSL_cleanse(iv.data(), iv.size());
  }
};

// Takes OpenSSL's error queue, emptying it, as the text ERR_print_errors_fp
// would print: one line per entry, each ending in a line break.
std::string take_error_queue() {
  std::string text;
  ERR_print_errors_cb(
      [](const char* line, std::size_t length, void* target) -> int {
        try {
          static_cast<std::string*>(target)->append(line, length);
          return 1;
        } catch (const std::bad_alloc&) {
          return 0;  // no exception may cross OpenSSL's C frames
        }
      },
      &text);
  ERR_clear_error();  // whatever was left when the text could not grow
  return text;
}

// Each line of `text` as one progress line, so that on the console the queue
// stands on standard output just before the error that ends the run, and as
// one line of the "FBW" log, where it stays after the console is gone.
void report_lines(Reporter& reporter, std::string_view text) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    reporter.progress(text.substr(0, end));
    named_logger("FBW")->error("PresetDecryptor::decrypt - ERROR: {}", text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
}

// decode_base64 into a buffer of type Buffer (a std::vector<std::uint8_t> or
// a std::string), so that the decryption can decode straight into the
// buffer it returns.
template <typename Buffer>
Buffer decoded_base64(std::string_view text) {
  const std::size_t length = text.size();
  if (length == 0 || length > static_cast<std::size_t>(INT_MAX)) {
    return {};
  }
  std::size_t padding = 0;
  if (text[length - 1] == '=') {
    padding = (length >= 2 && text[length - 2] == '=') ? 2 : 1;
  }
  const std::size_t whole = length * 3 / 4;
  if (whole <= padding) {
    return {};
  }
  const std::size_t expected = whole - padding;

  BioPtr chain(BIO_new(BIO_f_base64()));
  BIO* source = BIO_new_mem_buf(text.data(), static_cast<int>(length));
  if (!chain || source == nullptr) {
    BIO_free(source);
    return {};
  }
  BIO_set_flags(chain.get(), BIO_FLAGS_BASE64_NO_NL);
  BIO_push(chain.get(), source);  // the chain owns the source from here on

  Buffer payload(expected, 0);
  std::size_t delivered = 0;
  while (delivered < expected) {
    const int count = BIO_read(chain.get(), payload.data() + delivered, static_cast<int>(expected - delivered));
    if (count <= 0) {
      break;
    }
    delivered += static_cast<std::size_t>(count);
  }
  // A decoder that stops early saw something that is not one clean line.
  ERR_clear_error();
  if (delivered != expected) {
    return {};
  }
  return payload;
}

}  // namespace

std::vector<std::uint8_t> decode_base64(std::string_view text) {
  return decoded_base64<std::vector<std::uint8_t>>(text);
}

bool is_preset_text(std::string_view plaintext) {
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  if (plaintext.substr(0, kByteOrderMark.size()) == kByteOrderMark) {
    plaintext.remove_prefix(kByteOrderMark.size());
  }
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(plaintext.data());
  const std::size_t size = plaintext.size();
  for (std::size_t i = 0; i < size;) {
    const unsigned char byte = bytes[i];
    if (byte < 0x80) {
      if (byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r') {
        return false;
      }
      ++i;
      continue;
    }
    // A sequence of up to 4 bytes; utf8proc refuses overlong forms,
    // surrogates and code points beyond U+10FFFF.
    utf8proc_int32_t code_point = 0;
    const utf8proc_ssize_t length =
        utf8proc_iterate(bytes + i, static_cast<utf8proc_ssize_t>(std::min<std::size_t>(size - i, 4)), &code_point);
    if (length <= 0) {
      return false;
    }
    i += static_cast<std::size_t>(length);
  }
  constexpr std::string_view kWhiteSpace = " \t\n\r";
  const std::size_t first = plaintext.find_first_not_of(kWhiteSpace);
  if (first == std::string_view::npos) {
    return false;
  }
  const std::size_t last = plaintext.find_last_not_of(kWhiteSpace);
  const char opening = plaintext[first];
  const char closing = plaintext[last];
  return first < last && ((opening == '{' && closing == '}') || (opening == '[' && closing == ']'));
}

std::string PresetDecryptor::decrypt(std::string_view stored_text) const {
  // Only this file's failures belong in the queue printed below.
  ERR_clear_error();
  // The payload is decoded into the buffer that becomes the plaintext and
  // decrypted in place, so that a file is held once as stored text (in its
  // bundle) and once more, not three times: the largest file of a bundle
  // is most of the bundle.
  std::string payload = decoded_base64<std::string>(stored_text);

  std::array<unsigned char, kSaltLength> salt{};
  if (payload.size() >= kHeaderLength && std::memcmp(payload.data(), kSaltMagic, kSaltMagicLength) == 0) {
    std::memcpy(salt.data(), payload.data() + kSaltMagicLength, kSaltLength);
  }

  KeyMaterial material;
  const EVP_CIPHER* cipher = EVP_aes_256_cbc();
  const bool derived =
      EVP_BytesToKey(cipher, EVP_md5(), salt.data(), reinterpret_cast<const unsigned char*>(pass_phrase_.data()),
                     static_cast<int>(pass_phrase_.size()), 1, material.key.data(), material.iv.data()) > 0;

  CipherContextPtr context(EVP_CIPHER_CTX_new());
  if (!context) {
    throw std::runtime_error("Failed to create cipher context.");
  }
  if (!derived || EVP_DecryptInit_ex(context.get(), cipher, nullptr, material.key.data(), material.iv.data()) != 1) {
    throw std::runtime_error("Failed to initialize decryption.");
  }
  if (EVP_CIPHER_CTX_set_padding(context.get(), 1) != 1) {
    throw std::runtime_error("Failed to set padding.");
  }

  // The header is never decrypted; a payload without room for it has no
  // ciphertext to start from.
  if (payload.size() < kHeaderLength || payload.size() > static_cast<std::size_t>(INT_MAX)) {
    throw std::runtime_error("Failed to decrypt data.");
  }
  // The ciphertext moves to the front; OpenSSL decrypts in place when the
  // output is the input. The header's room stays at the end, so the final
  // block has space whatever the update wrote.
  const std::size_t ciphertext_length = payload.size() - kHeaderLength;
  std::memmove(payload.data(), payload.data() + kHeaderLength, ciphertext_length);
  auto* text = reinterpret_cast<unsigned char*>(payload.data());
  int update_length = 0;
  if (EVP_DecryptUpdate(context.get(), text, &update_length, text, static_cast<int>(ciphertext_length)) != 1) {
    throw std::runtime_error("Failed to decrypt data.");
  }
  int final_length = 0;
  if (EVP_DecryptFinal_ex(context.get(), text + update_length, &final_length) != 1) {
    report_lines(reporter_, take_error_queue());
    throw std::runtime_error("Failed to finalize decryption.");
  }
  payload.resize(static_cast<std::size_t>(update_length + final_length));
  if (!is_preset_text(payload)) {
    report_lines(reporter_, "the decrypted bytes are not UTF-8 JSON text");
    throw std::runtime_error("Failed to finalize decryption.");
  }
  return payload;
}

std::string preset_file_label(const std::string& channel_name, std::size_t index) {
  return channel_name.empty() ? "number " + std::to_string(index + 1) : quoted(channel_name);
}

std::string undecryptable_file_text(const std::string& file_label, const std::string& error) {
  std::string text = "preset file " + file_label + " does not decrypt with the pass phrase setting " +
                     kPassPhraseVariable;
  if (!error.empty()) {
    text += " (" + error + ")";
  }
  return text;
}
