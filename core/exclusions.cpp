// Parameter exclusion table: ExcludeParameterFrom masks read from the
// exclude_from attributes of the built-in type schema.

#include "core/exclusions.h"

#include <string_view>
#include <utility>

#include <flatbuffers/reflection.h>
#include <spdlog/spdlog.h>

#include "core/flatbuffers_wrapper.h"
#include "core/logging.h"

namespace {

// Each flag has a bit of its own, so masks combine with OR: "ui,savefile" gives 2 | 1 = 3.
constexpr std::pair<std::string_view, std::uint32_t> kExclusionFlags[] = {{"savefile", 1u}, {"ui", 2u}, {"device", 4u}};

}  // namespace

std::uint32_t parameter_exclusion_mask(const reflection::Schema* types_schema, std::uint8_t type) {
  if (types_schema == nullptr || types_schema->enums() == nullptr) {
    return 0;
  }
  // The key is the full name with its namespace; a union of the same short name elsewhere is not
  // found.
  const auto* union_enum = types_schema->enums()->LookupByKey("tolvek.qev.ParameterType");
  if (union_enum == nullptr || union_enum->values() == nullptr) {
    return 0;
  }
  const auto* value = union_enum->values()->LookupByKey(type);
  if (value == nullptr || value->attributes() == nullptr) {
    return 0;
  }
  const auto* attribute = value->attributes()->LookupByKey("exclude_from");
  if (attribute == nullptr || attribute->value() == nullptr) {
    return 0;
  }

  const std::string_view text = attribute->value()->string_view();
  auto logger = named_logger("FBW");
  logger->debug("{} excluded from:", value->name()->string_view());
  // Words are compared exactly, without trimming or case folding, and unknown ones add nothing:
  // "savefile,,Device, ui,uis" gives 1, since " ui" keeps its blank. A repeated word sets its bit
  // once but is logged again.
  std::uint32_t mask = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    // After the last comma the length is npos, which substr cuts to the rest of the text.
    const std::string_view word = text.substr(start, comma == std::string_view::npos ? comma : comma - start);
    for (const auto& [flag, bit] : kExclusionFlags) {
      if (word == flag) {
        logger->debug("\t{}", flag);
        mask |= bit;
      }
    }
    if (comma == std::string_view::npos) {
      break;
    }
    start = comma + 1;
  }
  logger->debug("\tbitfield={}", mask);
  return mask;
}

// Needs `types_schema` to be set first: with a null schema every entry becomes 0. Lookups then
// read only the table.
void FlatBuffersWrapper::fill_exclusion_table() {
  for (std::size_t type = 0; type < exclusions_.size(); ++type) {
    exclusions_[type] = parameter_exclusion_mask(types_schema, static_cast<std::uint8_t>(type));
  }
}

// A type beyond the table has no exclusions, which is the answer 0 rather than an error.
std::uint32_t FlatBuffersWrapper::get_parameter_exclusions(std::uint8_t type) const {
  return type < exclusions_.size() ? exclusions_[type] : 0u;
}
