/*
 * Turns a bundle file into a ReadBundle in a fixed order: read whole, verify, check for
 * completeness, then move the bytes into the result. A step that fails ends the read with a
 * BundleReadFailure naming the fault and the path. The accessors look up the root in the owned
 * bytes on each call and follow its pointers without null checks, relying on those earlier checks.
 */
#include "core/bundle_reader.h"

#include <new>
#include <string>
#include <system_error>
#include <utility>

#include <flatbuffers/flatbuffers.h>

#include "core/environment.h"
#include "core/file_io.h"
#include "core/logging.h"
#include "qev-presets_generated.h"

namespace fs = std::filesystem;
using tolvek::qev::SpeakerPresetBundle;

namespace {

// GetRoot checks nothing, so `bytes` must have passed the verifier. The reference points into the
// vector's buffer and ends with it.
const SpeakerPresetBundle& root_of(const std::vector<std::uint8_t>& bytes) {
  return *flatbuffers::GetRoot<SpeakerPresetBundle>(bytes.data());
}

// cannot_open is split by a second look at the path. symlink_status does not follow links, so a
// dangling link counts as cannot_open, not missing.
BundleFault read_fault(ReadFailure::Kind kind, const fs::path& path) {
  switch (kind) {
    case ReadFailure::Kind::cannot_open: {
      std::error_code error;
      return fs::symlink_status(path, error).type() == fs::file_type::not_found ? BundleFault::missing
                                                                                : BundleFault::cannot_open;
    }
    case ReadFailure::Kind::not_regular:
      return BundleFault::not_regular;
    case ReadFailure::Kind::too_large:
      return BundleFault::too_large;
    case ReadFailure::Kind::read_failed:
      break;
  }
  return BundleFault::read_failed;
}

// Whether the verified bundle has metadata and at least one preset file.
bool is_complete(const SpeakerPresetBundle& bundle) {
  return bundle.metadata() != nullptr && bundle.files() != nullptr && bundle.files()->size() > 0;
}

}  // namespace

const tolvek::qev::SpeakerPresetInfo& ReadBundle::metadata() const { return *root_of(bytes_).metadata(); }

std::size_t ReadBundle::file_count() const { return root_of(bytes_).files()->size(); }

std::string_view ReadBundle::file_data(std::size_t index) const {
  // `index` is not checked here. The view points into bytes_, so it must not outlive this
  // ReadBundle.
  const auto* data = root_of(bytes_).files()->Get(static_cast<flatbuffers::uoffset_t>(index))->data();
  return data != nullptr ? std::string_view(reinterpret_cast<const char*>(data->data()), data->size())
                         : std::string_view();
}

Result<ReadBundle, BundleReadFailure> read_bundle(const fs::path& path) {
  try {
    auto read = read_regular_file(path, kMaxBinaryFileSize);
    if (!read) {
      return failure(BundleReadFailure{read_fault(read.error().kind, path), path, read.error().size});
    }
    std::vector<std::uint8_t> bytes = std::move(*read);
    flatbuffers::Verifier verifier(bytes.data(), bytes.size());
    // Null means that no file identifier is demanded. This must precede is_complete, which already
    // follows offsets in the bytes.
    if (!verifier.VerifyBuffer<SpeakerPresetBundle>(nullptr)) {
      return failure(BundleReadFailure{BundleFault::not_verified, path});
    }
    if (!is_complete(root_of(bytes))) {
      return failure(BundleReadFailure{BundleFault::incomplete, path});
    }
    return ReadBundle(std::move(bytes));
  } catch (const std::bad_alloc&) {
    return failure(BundleReadFailure{BundleFault::out_of_memory, path});
  }
}

void log_bundle_read_failure(const BundleReadFailure& failure) {
  const std::string path = path_text(failure.path);
  std::string what;
  switch (failure.fault) {
    case BundleFault::missing:
    case BundleFault::cannot_open:
      what = "file not found";
      break;
    case BundleFault::not_regular:
      what = "not a regular file";
      break;
    case BundleFault::too_large:
      what = "file too large (" + std::to_string(failure.size) + " bytes, at most " +
             std::to_string(kMaxBinaryFileSize) + ")";
      break;
    // A fault added to the enum later also stays unlogged until it gets a case above.
    default:
      return;
  }
  named_logger("FBW")->error("FlatBuffersWrapper::load_binary_file - ERROR: {}: {}", what, path);
}
