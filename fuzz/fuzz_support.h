#pragma once
// Shared pieces of the libFuzzer targets: a scratch folder per process, a
// core context on the built-in configuration, silent loggers and console,
// and the way a target reports a broken invariant (message, then abort, so
// that libFuzzer keeps the input as a crash).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

class FlatBuffersWrapper;

namespace fuzz_support {

// A fresh folder under the system's temporary folder, made on first use and
// removed when the process exits normally. It is also the working directory
// (the core context keeps its "logs" folder there), the core context's
// configuration folder and, below it, its preset bank folder ("bank").
const std::filesystem::path& scratch_folder();

// One core context for the whole process, made on first use with the
// built-in configuration; every logger it set up is silenced afterwards.
FlatBuffersWrapper& core_context();

// Sends standard output and the error stream of the C++ streams to nowhere,
// and turns the loggers "FBW", "DEVICE" and "GENERAL" off.
void silence_output();

// Replaces `folder` by an empty folder of that name.
void recreate_folder(const std::filesystem::path& folder);

// Writes `size` bytes at `data` to `path` (created or truncated); aborts
// when that fails, since the target could not test anything then.
void write_bytes(const std::filesystem::path& path, const std::uint8_t* data, std::size_t size);

// Prints "invariant broken: <what>" on stderr and aborts.
[[noreturn]] void fail(const std::string& what);

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

}  // namespace fuzz_support
