// Text of the record of installed presets, as another user, machine or a
// damaged disk may leave it in an output folder, through its two readers.
//
// parse_device_record reads plain record text directly and leaves the rest
// to the schema's parser; for every text both must answer alike: the same
// record, or a refusal of the same kind with the same detail. A record that
// reads is written by device_record_text byte for byte as the schema's
// generator writes it, and that text reads back to the same record.

#include <cstddef>
#include <cstdint>
#include <string>

#include "convert/device_record.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(fuzz_support::as_text(data, size));
  const auto direct = parse_device_record(text);
  const auto schema = parse_device_record_with_schema(text);
  if (direct.ok() != schema.ok()) {
    fuzz_support::fail(direct.ok() ? "the direct reader takes a text the schema's parser refuses"
                                   : "the direct reader refuses a text the schema's parser takes");
  }
  if (!direct) {
    if (direct.error().kind != schema.error().kind) fuzz_support::fail("the two readers refuse for other reasons");
    // The schema parser's own message is its own; names and hashes are the
    // record's, and must be the same.
    if (direct.error().kind != RecordRejection::Kind::not_a_record && direct.error().detail != schema.error().detail) {
      fuzz_support::fail("the two readers name other parts of the text");
    }
    return 0;
  }
  if (!(*direct == *schema)) fuzz_support::fail("the two readers read other records");
  const std::string written = device_record_text(*direct);
  if (written != device_record_text_as_generated(*direct)) {
    fuzz_support::fail("the record's text is not the schema generator's");
  }
  if (written.empty()) return 0;  // a string that is not UTF-8: not written
  const auto again = parse_device_record(written);
  if (!again || !(*again == *direct)) fuzz_support::fail("the written record does not read back to itself");
  return 0;
}
