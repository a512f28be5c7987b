/*
 * Turns JSON text into finished FlatBuffers bytes with parsers that stay loaded between calls.
 * parse_json finds or loads the parser for a schema, parses with it and copies the bytes out, all
 * under one lock. json_text_parser stands apart from that cache and hands its parser to the
 * caller.
 */
#include "core/schema_parsers.h"

#include <algorithm>

#include <flatbuffers/idl.h>
#include <flatbuffers/reflection.h>

// Defined here, where idl.h makes flatbuffers::Parser complete; the header only declares it, and
// unique_ptr cannot destroy an incomplete type.
SchemaParsers::SchemaParsers() = default;
SchemaParsers::~SchemaParsers() = default;

SchemaParsers::JsonResult SchemaParsers::parse_json(const reflection::Schema* schema, const std::string& text,
                                                    std::vector<std::uint8_t>& buffer, std::string& error) {
  if (schema == nullptr) {
    return JsonResult::schema_failed;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  auto cached =
      std::find_if(parsers_.begin(), parsers_.end(), [&](const Kept& entry) { return entry.schema == schema; });
  if (cached == parsers_.end()) {
    auto parser = std::make_unique<flatbuffers::Parser>();
    if (!parser->Deserialize(schema)) {
      return JsonResult::schema_failed;
    }
    // Stored only after loading succeeded, so a schema that failed is tried again on the next
    // call.
    parsers_.push_back(Kept{schema, std::move(parser), 0});
    cached = parsers_.end() - 1;
  }

  flatbuffers::Parser& parser = *cached->parser;
  // ParseJson takes one root object only; Parse would also run schema
  // statements from the text against the kept parser.
  if (!parser.ParseJson(text.c_str(), nullptr)) {
    // Copied first, because the erase below destroys the parser that owns this text.
    error = parser.error_;
    if (++cached->failures == kFailuresPerParser) {
      parsers_.erase(cached);
    }
    return JsonResult::json_failed;
  }
  const auto size = parser.builder_.GetSize();
  const auto* data = parser.builder_.GetBufferPointer();
  buffer.clear();
  buffer.reserve(size);
  buffer.assign(data, data + size);
  return JsonResult::parsed;
}

std::unique_ptr<flatbuffers::Parser> json_text_parser(const unsigned char* bfbs, std::size_t size) {
  flatbuffers::IDLOptions options;
  options.strict_json = true;
  options.indent_step = 2;
  options.natural_utf8 = true;
  auto parser = std::make_unique<flatbuffers::Parser>(options);
  if (!parser->Deserialize(bfbs, size)) {
    return nullptr;
  }
  return parser;
}
