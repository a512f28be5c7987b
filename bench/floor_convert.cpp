// The floor of convert: the least work that reads the same bundles, decrypts
// the same preset files with libcrypto and writes the same files, without
// names to work out, lines to print or clashes to watch for.
//
//   qev_floor_convert --plan PLAN --out DIR [--direct] [--pass-phrase P]
//
// PLAN lists the work in the order the tool did it: "B\t<bundle path>"
// starts a bundle, each "F\t<path relative to DIR>" after it is one of its
// written files, per channel the stored form and then the decrypted one
// (the "  -> " lines of a convert run). The bundle is read whole and
// verified as a FlatBuffer; each file is written through a temporary file
// beside it and a rename, as the tool does (the safe floor), or, with
// --direct, straight to its name (the plain floor). The output folders must
// exist (the script makes them, as the tool did).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>

#include "qev-presets_generated.h"

namespace {

[[noreturn]] void fail(const std::string& what, const std::string& path) {
  throw std::runtime_error(what + " " + path + ": " + std::strerror(errno));
}

std::vector<std::uint8_t> read_whole(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    fail("open", path);
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    fail("fstat", path);
  }
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(info.st_size));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t got = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (got <= 0) {
      fail("read", path);
    }
    done += static_cast<std::size_t>(got);
  }
  ::close(fd);
  return bytes;
}

void write_whole(const std::string& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    fail("open", path);
  }
  if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    fail("write", path);
  }
  if (::close(fd) != 0) {
    fail("close", path);
  }
}

// The preset file in its stored form (base64 of "Salted__", salt,
// AES-256-CBC ciphertext; key and IV by EVP_BytesToKey, MD5, one round).
std::string decrypt(std::string_view stored, const std::string& pass_phrase) {
  std::vector<unsigned char> raw(stored.size() / 4 * 3 + 3);
  const int decoded = EVP_DecodeBlock(raw.data(), reinterpret_cast<const unsigned char*>(stored.data()),
                                      static_cast<int>(stored.size()));
  if (decoded < 16 || std::memcmp(raw.data(), "Salted__", 8) != 0) {
    throw std::runtime_error("not a stored preset file");
  }
  std::size_t length = static_cast<std::size_t>(decoded);
  for (std::size_t i = stored.size(); i > 0 && stored[i - 1] == '='; --i) {
    --length;
  }
  unsigned char key[32];
  unsigned char iv[16];
  EVP_BytesToKey(EVP_aes_256_cbc(), EVP_md5(), raw.data() + 8, reinterpret_cast<const unsigned char*>(pass_phrase.data()),
                 static_cast<int>(pass_phrase.size()), 1, key, iv);
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  std::string plain(length, '\0');
  int out = 0;
  int last = 0;
  auto* target = reinterpret_cast<unsigned char*>(plain.data());
  if (EVP_DecryptInit_ex(context, EVP_aes_256_cbc(), nullptr, key, iv) != 1 ||
      EVP_DecryptUpdate(context, target, &out, raw.data() + 16, static_cast<int>(length - 16)) != 1 ||
      EVP_DecryptFinal_ex(context, target + out, &last) != 1) {
    EVP_CIPHER_CTX_free(context);
    throw std::runtime_error("decryption failed");
  }
  EVP_CIPHER_CTX_free(context);
  plain.resize(static_cast<std::size_t>(out + last));
  return plain;
}

}  // namespace

int main(int argc, char** argv) {
  std::string plan_path;
  std::string out;
  std::string pass_phrase = QEV_DEFAULT_PASSPHRASE;
  bool direct = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--plan" && i + 1 < argc) {
      plan_path = argv[++i];
    } else if (arg == "--out" && i + 1 < argc) {
      out = argv[++i];
    } else if (arg == "--pass-phrase" && i + 1 < argc) {
      pass_phrase = argv[++i];
    } else if (arg == "--direct") {
      direct = true;
    } else {
      std::cerr << "usage: qev_floor_convert --plan PLAN --out DIR [--direct] [--pass-phrase P]\n";
      return 1;
    }
  }
  try {
    std::ifstream plan(plan_path);
    std::string line;
    std::vector<std::uint8_t> bundle_bytes;
    const tolvek::qev::SpeakerPresetBundle* bundle = nullptr;
    std::size_t next_file = 0;
    std::string plain;
    std::size_t temporaries = 0;
    while (std::getline(plan, line)) {
      if (line.size() < 2) {
        continue;
      }
      const std::string path = line.substr(2);
      if (line[0] == 'B') {
        bundle_bytes = read_whole(path);
        flatbuffers::Verifier verifier(bundle_bytes.data(), bundle_bytes.size());
        if (!verifier.VerifyBuffer<tolvek::qev::SpeakerPresetBundle>(nullptr)) {
          throw std::runtime_error("not a bundle: " + path);
        }
        bundle = flatbuffers::GetRoot<tolvek::qev::SpeakerPresetBundle>(bundle_bytes.data());
        next_file = 0;
        continue;
      }
      if (bundle == nullptr || bundle->files() == nullptr || next_file / 2 >= bundle->files()->size()) {
        throw std::runtime_error("the plan lists more files than the bundle holds: " + path);
      }
      const auto* data = bundle->files()->Get(static_cast<flatbuffers::uoffset_t>(next_file / 2))->data();
      const std::string_view stored(reinterpret_cast<const char*>(data->data()), data->size());
      std::string_view bytes = stored;
      if (next_file % 2 == 1) {
        plain = decrypt(stored, pass_phrase);
        bytes = plain;
      }
      ++next_file;
      const std::string target = out + "/" + path;
      if (direct) {
        write_whole(target, bytes);
      } else {
        const std::string temporary =
            target.substr(0, target.rfind('/') + 1) + ".floor-tmp-" + std::to_string(temporaries++);
        write_whole(temporary, bytes);
        if (::rename(temporary.c_str(), target.c_str()) != 0) {
          fail("rename", temporary);
        }
      }
    }
  } catch (const std::exception& error) {
    std::cerr << "qev_floor_convert: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
