#pragma once
// Synthetic preset material for benchmarks: JSON-like plaintext of an exact
// size, and its stored (encrypted, base64-armoured) form.
//
// The stored form is byte for byte what
//   openssl enc -aes-256-cbc -md md5 -salt -a -A -pass pass:<phrase>
// writes for the same salt: base64 on one line, no line break at the end, of
// "Salted__" + salt + AES-256-CBC ciphertext (PKCS#7), key and IV from
// EVP_BytesToKey with MD5 and one iteration. Making it in-process avoids one
// openssl process per file when a bank holds thousands of them.
//
// OpenSSL failures throw std::runtime_error carrying the library's error text.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace bench {

using Salt = std::array<unsigned char, 8>;

// Exactly `size` bytes of text that looks like a device preset document
// (numbers vary with `seed`); ends with "}\n" when size >= 2.
//   size 4096, seed 7 => "{\"preset\":\"...\",\"bands\":[{...},...],\"pad\":\"...\"}\n"
std::string make_preset_plaintext(std::size_t size, std::uint64_t seed);

// The stored form of `plaintext` encrypted with `pass_phrase` and `salt`.
std::string encrypt_stored_form(std::string_view plaintext, std::string_view pass_phrase, const Salt& salt);

// A salt drawn from a generator seeded with `seed`, so banks are reproducible.
Salt make_salt(std::uint64_t seed);

}  // namespace bench
