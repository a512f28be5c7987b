/*
 * Gives fuzz targets one working folder and one long-lived context set up on it, both built on
 * first request and reused for later inputs. Asking for the context makes the folder first and
 * mutes output last. Files persist between inputs unless a target replaces them.
 */
#include "fuzz/fuzz_support.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <streambuf>
#include <system_error>

#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include "core/environment.h"
#include "core/file_io.h"
#include "core/flatbuffers_wrapper.h"
#include "core/run_files.h"

namespace fs = std::filesystem;

namespace fuzz_support {

namespace {

// A stream buffer that takes everything and keeps nothing.
class NullBuffer : public std::streambuf {
 protected:
  // not_eof keeps an end-of-file argument from coming back as eof, which the stream would take for
  // a failed write.
  int_type overflow(int_type c) override { return traits_type::not_eof(c); }
  std::streamsize xsputn(const char*, std::streamsize count) override { return count; }
};

void remove_scratch_folder() {
  std::error_code ignored;
  fs::current_path(fs::temp_directory_path(), ignored);
  fs::remove_all(scratch_folder(), ignored);
}

}  // namespace

const fs::path& scratch_folder() {
  static const fs::path folder = [] {
    fs::path made = make_run_folder(fs::temp_directory_path(), "qev-fuzz");
    fs::current_path(made);
    fs::create_directory(made / "bank");
    std::atexit(remove_scratch_folder);
    return made;
  }();
  return folder;
}

FlatBuffersWrapper& core_context() {
  static FlatBuffersWrapper* context = [] {
    ContextFolders folders;
    folders.config_folder = path_text(scratch_folder());
    folders.preset_folder = path_text(scratch_folder() / "bank");
    auto* made = new FlatBuffersWrapper(folders, false);  // lives until the process ends
    silence_output();
    return made;
  }();
  return *context;
}

void silence_output() {
  // Static because both streams keep the bare pointer after this function returns.
  static NullBuffer nowhere;
  std::cout.rdbuf(&nowhere);
  std::cerr.rdbuf(&nowhere);
  for (const char* name : {"FBW", "DEVICE", "GENERAL"}) {
    // register_logger throws on a name already in use, so the old logger goes first.
    spdlog::drop(name);
    spdlog::register_logger(std::make_shared<spdlog::logger>(name, std::make_shared<spdlog::sinks::null_sink_mt>()));
    spdlog::get(name)->set_level(spdlog::level::off);
  }
}

void recreate_folder(const fs::path& folder) {
  // A symbolic link inside is removed itself, its target stays.
  fs::remove_all(folder);
  fs::create_directories(folder);
}

void write_bytes(const fs::path& path, const std::uint8_t* data, std::size_t size) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  // Closing flushes buffered bytes, so a late write error still shows in the check below.
  file.close();
  if (!file) {
    fail("could not write the input to " + path.string());
  }
}

void fail(const std::string& what) {
  // Uses stdio because silence_output diverts std::cerr.
  std::fprintf(stderr, "invariant broken: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace fuzz_support
