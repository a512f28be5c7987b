// Bundle bytes from the network through verification and extraction.
//
// The input is stored as the one bundle of a source folder and extracted
// into an output folder beside it, both a few levels below a scratch root.
// Errors that end a conversion run (decryption, file system, a missing time
// stamp) are accepted outcomes. Afterwards the whole scratch root must hold
// nothing but the source folder with its bundle and the layout extraction
// promises below the output folder:
//   out/timestamp.txt
//   out/speaker-presets/<one folder>/<name>.rqspkr or <name>.json
// A name that climbed out with ".." or split with "/" shows up as an entry
// anywhere else, and a link is never made by extraction at all.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>

#include "convert/bundle_extraction.h"
#include "core/command_options.h"
#include "fuzz/fuzz_support.h"

namespace fs = std::filesystem;

namespace {

bool ends_with(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// True when `relative` (below the output folder) is a place extraction may
// write to, given the entry's type.
bool is_allowed_output(const fs::path& relative, const fs::file_status& status) {
  std::vector<std::string> parts;
  for (const auto& part : relative) parts.push_back(part.string());
  if (parts.size() == 1) {
    return (parts[0] == "speaker-presets" && fs::is_directory(status)) ||
           (parts[0] == "timestamp.txt" && fs::is_regular_file(status));
  }
  if (parts[0] != "speaker-presets") return false;
  if (parts.size() == 2) return fs::is_directory(status);
  return parts.size() == 3 && fs::is_regular_file(status) &&
         (ends_with(parts[2], ".rqspkr") || ends_with(parts[2], ".json"));
}

void check_scratch_root(const fs::path& root, const fs::path& source, const fs::path& bundle,
                        const fs::path& output) {
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path& path = it->path();
    const fs::file_status status = it->symlink_status();
    if (fs::is_symlink(status)) {
      fuzz_support::fail("a link was made: " + path.string());
    }
    const fs::path relative = path.lexically_relative(output);
    const bool below_output = !relative.empty() && *relative.begin() != "..";
    if (path == output || (below_output && is_allowed_output(relative, status))) continue;
    // The folders on the way to the source and output folders, and the bundle.
    if (path == bundle || path == source || path == source.parent_path() || path == source.parent_path().parent_path()) {
      continue;
    }
    fuzz_support::fail("written outside the output layout: " + path.string());
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_support::core_context();  // loggers as in a real run, then silenced
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path root = fuzz_support::scratch_folder() / "extraction";
  const fs::path source = root / "a" / "b" / "bundles";
  const fs::path output = root / "a" / "b" / "out";
  const fs::path bundle = source / "input.qevspk";

  fuzz_support::recreate_folder(root);
  fs::create_directories(source);
  fuzz_support::write_bytes(bundle, data, size);

  CommandOptions options;
  options.write_timestamp = (size % 2) == 1;  // both ways, decided by the input
  try {
    if (!extract_bundles(source, output, options)) {
      fuzz_support::fail("the source folder was not accepted");
    }
  } catch (const std::exception&) {
    // Ends a conversion run through its error report; the files stay.
  }
  check_scratch_root(root, source, bundle, output);
  return 0;
}
