#pragma once
// ExcludeParameterFrom masks of ParameterType values, read from the
// exclude_from attributes ("savefile", "ui", "device", comma-separated) of
// the union's values in a type schema.

#include <cstdint>

namespace reflection {
struct Schema;
}

// Mask of ParameterType value `type` in `types_schema`; 0 when the schema,
// the union, the value or its attribute is missing. Logs the flags found
// on "FBW" at debug level.
std::uint32_t parameter_exclusion_mask(const reflection::Schema* types_schema, std::uint8_t type);
