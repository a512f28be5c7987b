#pragma once
// Test-only helpers of the conversion tests: stored preset files made by the
// real openssl command (POSIX only: it runs as a child process), and bundles
// packed with the generated object API.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace convert_testing {

inline constexpr const char* kTestPassPhrase = "Test Phrase 42";

#ifndef _WIN32

// Runs `openssl` with `args` and `input` on its standard input; returns its
// standard output. Throws std::runtime_error when openssl fails.
std::string run_openssl(const std::vector<std::string>& args, const std::string& input);

// `plaintext` in the stored form, made by
//   openssl enc -aes-256-cbc -md md5 -salt -a -A -pass pass:<pass_phrase>
std::string encrypt(const std::string& plaintext, const std::string& pass_phrase = kTestPassPhrase);

#endif  // _WIN32

// Preset metadata and files of one test bundle. Empty strings and lists are
// left out of the packed table, as absent fields.
struct TestPreset {
  std::string brand = "Halden Sonic";
  std::string family = "Arc";
  bool blank = false;
  std::optional<std::uint64_t> version_timestamp = 1700000000;
  std::vector<std::string> file_names;
  std::vector<std::string> files;  // embedded bytes, one entry per channel
};

// A finished SpeakerPresetInfo buffer (root at the start).
std::vector<std::uint8_t> pack_info(const TestPreset& preset);
// A finished SpeakerPresetBundle buffer, as a .qevspk file holds it.
std::vector<std::uint8_t> pack_bundle(const TestPreset& preset);
void write_bundle(const std::filesystem::path& path, const TestPreset& preset);

}  // namespace convert_testing
