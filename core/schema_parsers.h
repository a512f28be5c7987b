#pragma once
// JSON parsers with a binary schema loaded, kept for reuse by the core
// context.
//
// Loading a binary schema into a FlatBuffers parser builds the parser's
// whole type table, which for the preset schema takes about half a
// millisecond, while parsing one metadata file against the loaded schema
// takes microseconds; create parses one metadata file per bundle. The cache
// makes one parser per schema on first use and parses every later text with
// it. A text must be one JSON object and nothing else: schema statements
// (namespace, root_type, table, include, file_identifier, ...) are refused
// as a syntax error, so no data file can change the types, the root table
// or the file identifier of the kept parser, nor make it read other files.
// Each parse starts by clearing the parser's builder, position and error
// text, so a parser behaves like a fresh one whatever it parsed before. A
// failed parse may leave entries on the parser's value stack; the parser
// only ever reads that stack from its top down to what the current parse
// pushed, so they never reach a later parse, but they take memory: a parser
// is made anew after kFailuresPerParser failed parses. (A fuzz target keeps
// this honest: after any sequence of texts, the kept parser's result
// equals a fresh parser's.)
//
// Parsers are found by the schema's address, so a schema must outlive the
// cache (the context's schemas are built into the program). Failures are
// answered with a result value; nothing is logged here. Every call holds the
// cache's mutex for its whole duration.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace flatbuffers {
class Parser;
}
namespace reflection {
struct Schema;
}

// A parser with the binary schema `bfbs` of `size` bytes loaded, for a file
// of the tool's own kept as JSON text: strict JSON, two-blank indentation,
// UTF-8 written as it is. Null when the schema does not load.
std::unique_ptr<flatbuffers::Parser> json_text_parser(const unsigned char* bfbs, std::size_t size);

class SchemaParsers {
 public:
  enum class JsonResult { parsed, schema_failed, json_failed };

  static constexpr int kFailuresPerParser = 256;

  SchemaParsers();
  ~SchemaParsers();
  SchemaParsers(const SchemaParsers&) = delete;
  SchemaParsers& operator=(const SchemaParsers&) = delete;

  // Parses the JSON object `text` against `schema`, whose root table is the
  // root. The text is read up to its first NUL.
  // parsed: the finished buffer is copied into `buffer`.
  // schema_failed: `schema` is null or does not load.
  // json_failed: `error` holds the parser's message.
  // `buffer` is untouched on failure.
  JsonResult parse_json(const reflection::Schema* schema, const std::string& text, std::vector<std::uint8_t>& buffer,
                        std::string& error);

 private:
  std::mutex mutex_;
  struct Kept {
    const reflection::Schema* schema;
    std::unique_ptr<flatbuffers::Parser> parser;
    int failures;
  };
  std::vector<Kept> parsers_;
};
