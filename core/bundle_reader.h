#pragma once
// Reading a preset bundle (.qevspk): the whole file, at most
// kMaxBinaryFileSize bytes, verified as a SpeakerPresetBundle that has
// metadata and at least one preset file. create's checks, verify and
// convert read their bundles here. The answer is a ReadBundle, which owns
// the file's bytes; a failure is a BundleReadFailure, and nothing is
// logged unless the caller asks log_bundle_read_failure to.
//
//   auto bundle = read_bundle(path);
//   if (!bundle) {
//     log_bundle_read_failure(bundle.error());
//     return;
//   }
//   use(bundle->metadata(), bundle->file_data(0));

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace tolvek::qev {
struct SpeakerPresetInfo;
}  // namespace tolvek::qev

enum class BundleFault {
  missing,         // nothing at the path
  cannot_open,     // there, but it cannot be opened
  not_regular,     // a folder, a pipe, a device: refused without reading
  too_large,       // larger than kMaxBinaryFileSize
  read_failed,     // opened, but not read whole (it got shorter meanwhile)
  out_of_memory,   // its bytes do not fit in the memory this process may take
  not_verified,    // the FlatBuffers verifier refuses it
  incomplete,      // it verifies, but has no metadata or no preset file
};

struct BundleReadFailure {
  BundleFault fault;
  std::filesystem::path path;
  std::uintmax_t size = 0;  // too_large: the file's size
};

// A bundle that verified, with its metadata and at least one preset file.
class ReadBundle {
 public:
  const tolvek::qev::SpeakerPresetInfo& metadata() const;
  // The number of preset files, at least one.
  std::size_t file_count() const;
  // The stored bytes of the preset file at `index` (below file_count());
  // empty when it has none.
  std::string_view file_data(std::size_t index) const;
  // The bundle file's bytes, whole.
  std::string_view bytes() const { return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()}; }

 private:
  friend Result<ReadBundle, BundleReadFailure> read_bundle(const std::filesystem::path& path);
  explicit ReadBundle(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}

  std::vector<std::uint8_t> bytes_;
};

// Reads and verifies the bundle file at `path`. A pipe or a device is
// refused without being read or waited on.
Result<ReadBundle, BundleReadFailure> read_bundle(const std::filesystem::path& path);

// Logs a failure to read the file as load_binary_file does (on "FBW", under
// its prefix "FlatBuffersWrapper::load_binary_file - ERROR: "): a missing
// or unopenable file, one that is no regular file, one that is too large.
// The other faults are the callers' to report, and are not logged here.
void log_bundle_read_failure(const BundleReadFailure& failure);
