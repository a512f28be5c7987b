// JSON and binary conversion services of the core context.

#include <cstdint>
#include <filesystem>
#include <system_error>

#include <flatbuffers/idl.h>
#include <flatbuffers/reflection.h>
#include <flatbuffers/util.h>
#include <spdlog/spdlog.h>

#include "core/environment.h"
#include "core/file_io.h"
#include "core/flatbuffers_wrapper.h"
#include "core/logging.h"
#include "qev-config_generated.h"
#include "qev-presets_generated.h"
#include "schemas/embedded.h"

// Reads the file, then has the cached parser for the schema turn it into a buffer. Each way to
// fail logs one warning and returns false, and the buffer is written only when the parse succeeds,
// so a caller's former content survives a failure.
bool FlatBuffersWrapper::parse_json_as_schema(const std::string& path, const reflection::Schema* schema,
                                              std::vector<std::uint8_t>& buffer) const {
  const auto read = read_json_file(path_of(path));
  if (!read) {
    switch (read.error().kind) {
      case ReadFailure::Kind::not_regular:
        named_logger("FBW")->warn(
            "FlatBuffersWrapper::parse_json_as_schema - Failed to get JSON: not a regular file: {}", path);
        break;
      case ReadFailure::Kind::too_large:
        named_logger("FBW")->warn(
            "FlatBuffersWrapper::parse_json_as_schema - Failed to get JSON: file too large ({} bytes, at most {}): {}",
            read.error().size, kMaxJsonFileSize, path);
        break;
      case ReadFailure::Kind::cannot_open:
      case ReadFailure::Kind::read_failed:
        named_logger("FBW")->warn("FlatBuffersWrapper::parse_json_as_schema - Failed to get JSON: {}", path);
        break;
    }
    // Reached from each kind of read failure; the parser has not been called and the buffer is as
    // the caller left it.
    return false;
  }
  const std::string& text = *read;
  std::string error;
  switch (json_parsers_.parse_json(schema, text, buffer, error)) {
    case SchemaParsers::JsonResult::parsed:
      return true;
    case SchemaParsers::JsonResult::schema_failed:
      named_logger("FBW")->warn("FlatBuffersWrapper::parse_json_as_schema - Failed to deserialise schema.");
      return false;
    case SchemaParsers::JsonResult::json_failed:
      break;
  }
  // The schema is not null here: parse_json answers a null one with schema_failed, which has
  // returned above. A binary schema may lack a root table, though, and the name is then logged as
  // empty.
  const std::string root_name = schema->root_table() ? schema->root_table()->name()->str() : std::string();
  named_logger("FBW")->warn(
      "FlatBuffersWrapper::parse_json_as_schema - Failed to parse JSON file {} as schema {}. Error: {}", path,
      root_name, error);
  return false;
}

// The result points into the buffer and is not a copy, so it is valid only while the caller keeps
// the buffer alive and unchanged. Null means the file could not be read or parsed, or that its
// bytes do not verify as T; in the latter case the buffer still holds the parsed bytes.
template <typename T>
const T* FlatBuffersWrapper::load_and_verify_json(const std::string& path, const reflection::Schema* schema,
                                                  std::vector<std::uint8_t>& buffer) const {
  if (!parse_json_as_schema(path, schema, buffer)) {
    return nullptr;
  }
  flatbuffers::Verifier verifier(buffer.data(), buffer.size());
  // The null identifier skips the file identifier check. What is checked is that the bytes can be
  // read as a T without leaving the buffer.
  if (verifier.VerifyBuffer<T>(nullptr)) {
    return flatbuffers::GetRoot<T>(buffer.data());
  }
  fbw_trace("FlatBuffersWrapper::load_and_verify_json - Failed to verify parsed JSON as specified type.");
  fbw_trace("Are you sure the root type of your schema matches the template specialisation?");
  return nullptr;
}

// The template's body is in this file, so other files can link only against the types instantiated
// here; a new root type needs its own line.
template const tolvek::qev::Config* FlatBuffersWrapper::load_and_verify_json<tolvek::qev::Config>(
    const std::string&, const reflection::Schema*, std::vector<std::uint8_t>&) const;
template const tolvek::qev::SpeakerPresetInfo*
FlatBuffersWrapper::load_and_verify_json<tolvek::qev::SpeakerPresetInfo>(const std::string&, const reflection::Schema*,
                                                                         std::vector<std::uint8_t>&) const;

// The whole text is made in memory before the path is touched, so a failure to generate it leaves
// an existing file as it was.
bool FlatBuffersWrapper::write_default_config_json(const std::string& path) const {
  flatbuffers::Parser parser;
  parser.opts.strict_json = true;
  parser.opts.output_default_scalars_in_json = true;
  // The binary carries no field or enum names; GenText takes them from the schema loaded here.
  parser.Deserialize(config_schema);

  std::string text;
  // GenText returns null on success and a message on failure, so a non-null pointer enters the
  // error branch.
  if (const char* error = flatbuffers::GenText(parser, builtin_config_bin, &text)) {
    named_logger("FBW")->error("Error generating JSON from binary: {}", error);
    return false;
  }
  // Through a temporary file renamed over `path`: a link at `path` is
  // replaced instead of written through, and a failed write leaves the
  // former file whole.
  if (!write_file_atomically(path_of(path), text, FileMode::text)) {
    named_logger("FBW")->error("Failed to open output file: {}", path);
    return false;
  }
  named_logger("FBW")->info("Successfully converted FlatBuffers binary to JSON.");
  return true;
}
