// The union ParameterType as other tools read it: every member's tag value
// and name, its value field with the field's default, and the
// ExcludeParameterFrom flags of its exclude_from attribute. These are wire
// values, so they are checked against a fixed table, not against counts.

#include <cstdlib>
#include <string>

#include <flatbuffers/reflection.h>
#include <gtest/gtest.h>

#include "core/context_folder_fixture.h"
#include "core/flatbuffers_wrapper.h"
#include "schemas/embedded.h"

namespace {

// One row of the expected table. Rows must run from 1 upwards without gaps, because the test uses
// `value` as a position in the union, and there must be one row for every member except NONE.
struct Member {
  // The tag as it travels on the wire. It is passed on as a `std::uint8_t` when exclusions are
  // looked up.
  int value;
  // Serves twice: as the name of the union tag and, behind "tolvek.qev.", as the name of the table
  // it stands for.
  const char* name;
  const char* value_field;    // the field with the is_value attribute; nullptr when none
  // Floating-point defaults are compared by value, so "0.0" and "0" would count as equal. Every
  // other default is compared as text and must be spelled exactly.
  const char* default_value;  // its default as written in the schema; nullptr when it has none
  // Never nullptr; "" means no exclusion. It is compared with the attribute as text, so the order
  // counts and spaces are not allowed: "ui,savefile" does not equal "savefile,ui", though both
  // give the same mask.
  const char* exclude_from;   // ExcludeParameterFrom flag names, comma-separated
};

// clang-format off
const Member kMembers[] = {
      {1, "ChannelOutputGain", "gain", "0.0", ""},
      {2, "ChannelOutputMute", "mute", "false", ""},
      {3, "ChannelOutputPhase", "phase", "false", ""},
      {4, "ChannelOutputLabel", "label", nullptr, ""},
      {5, "ChannelOutputLevel", "level", "-96.0", "savefile"},
      {6, "ChannelOutputCompressorActive", "active", "false", ""},
      {7, "ChannelOutputCompressorThreshold", "threshold", "130.0", ""},
      {8, "ChannelOutputCompressorGain", "gain", "0.0", ""},
      {9, "ChannelOutputCompressorRatio", "ratio", "1.0", ""},
      {10, "ChannelOutputCompressorAttack", "attack", "100.0", ""},
      {11, "ChannelOutputCompressorRelease", "release", "1000.0", ""},
      {12, "ChannelOutputCompressorMeterReduction", "reduction", "0.0", ""},
      {13, "ChannelOutputCompressorMeterOutput", "output", "-96.0", ""},
      {14, "ChannelOutputLimiterActive", "active", "false", ""},
      {15, "ChannelOutputLimiterThreshold", "threshold", "130.0", ""},
      {16, "ChannelOutputLimiterAttack", "attack", "100.0", ""},
      {17, "ChannelOutputLimiterRelease", "release", "1000.0", ""},
      {18, "ChannelOutputLimiterMeterReduction", "reduction", "0.0", ""},
      {19, "ChannelOutputLimiterMeterOutput", "output", "-96.0", ""},
      {20, "ChannelOutputEqualizerActive", "active", "false", ""},
      {21, "ChannelOutputEqualizerCount", "count", "12", ""},
      {22, "ChannelOutputEqualizerFilterActive", "active", "false", ""},
      {23, "ChannelOutputEqualizerFilterType", "type", "HighPass", ""},
      {24, "ChannelOutputEqualizerFilterFrequency", "frequency", "1000.0", ""},
      {25, "ChannelOutputEqualizerFilterGain", "gain", "0.0", ""},
      {26, "ChannelOutputEqualizerFilterSlope", "slope", "12.0", ""},
      {27, "ChannelOutputEqualizerFilterQuality", "quality", "0.7", ""},
      {28, "ChannelOutputCrossoverActive", "active", "false", ""},
      {29, "ChannelOutputCrossoverFilterActive", "active", "false", ""},
      {30, "ChannelOutputCrossoverFilterType", "type", "HighPass", ""},
      {31, "ChannelOutputCrossoverFilterMode", "mode", "LinkwitzRiley", ""},
      {32, "ChannelOutputCrossoverFilterFrequency", "frequency", "1000.0", ""},
      {33, "ChannelOutputCrossoverFilterGain", "gain", "0.0", ""},
      {34, "ChannelOutputCrossoverFilterSlope", "slope", "12.0", ""},
      {35, "ChannelOutputCrossoverFilterQuality", "quality", "0.7", ""},
      {36, "ChannelOutputDelayActive", "active", "false", ""},
      {37, "ChannelOutputDelay", "delays_ms", "0.0", ""},
      {38, "MatrixMixerGain", "gain", "-96.0", ""},
      {39, "MatrixMixerEditable", "editable", "true", ""},
      {40, "ChannelSpeakerPreset", "speaker_preset_name", nullptr, ""},
      {41, "ChannelSpeakerPresetChannelId", "preset_channel_id", "0", ""},
      {42, "ChannelSpeakerPresetActive", "active", "false", ""},
      {43, "ChannelPresetPath", "preset_path", nullptr, "ui,savefile"},
      {44, "TideLineSteeringActive", "active", "false", ""},
      {45, "TideLineSteeringRangeStart", "range_start", "0.0", ""},
      {46, "TideLineSteeringRangeEnd", "range_end", "1.0", ""},
      {47, "TideLineSteeringBalance", "balance", "0.0", ""},
      {48, "TideLineSteeringHeight", "height", "2.5", ""},
      {49, "TideLineSteeringFrequencyBand", "frequency_choice", "Freq_2_kHz", ""},
      {50, "TideLineSteeringAudienceEnable", "enable", "false", ""},
      {51, "TideLineSteeringAudienceLine", nullptr, nullptr, ""},
      {52, "TideLineSteering_SPL_Map", nullptr, nullptr, "savefile,device"},
      {53, "ChannelOutputTideLineSteeringActive", "active", "false", ""},
      {54, "ChannelOutputTideLineSteeringGain", "gain", "0.0", "ui,savefile"},
      {55, "OutputGroupGain", "gain", "0.0", "savefile"},
      {56, "OutputGroupMute", "mute", "false", "savefile"},
      {57, "OutputGroupPhase", "phase", "false", "savefile"},
      {58, "OutputGroupLabel", "label", nullptr, "savefile"},
      {59, "OutputGroupDelayActive", "active", "false", "savefile"},
      {60, "OutputGroupDelay", "delay_ms", "0.0", "savefile"},
      {61, "OutputGroupEqualizerActive", "active", "false", "savefile"},
      {62, "OutputGroupEqualizerCount", "count", "12", ""},
      {63, "OutputGroupEqualizerFilterActive", "active", "false", "savefile"},
      {64, "OutputGroupEqualizerFilterType", "type", "HighPass", "savefile"},
      {65, "OutputGroupEqualizerFilterFrequency", "frequency", "1000.0", "savefile"},
      {66, "OutputGroupEqualizerFilterGain", "gain", "0.0", "savefile"},
      {67, "OutputGroupEqualizerFilterSlope", "slope", "12.0", "savefile"},
      {68, "OutputGroupEqualizerFilterQuality", "quality", "0.7", "savefile"},
      {69, "ChannelInputLabel", "label", nullptr, ""},
      {70, "MasterGain", "gain", "0.0", "savefile"},
      {71, "MasterMute", "mute", "false", "savefile"},
      {72, "MasterLevel", "level", "-96.0", "savefile"},
      {73, "ChannelOutput_FIR", "fir_table", nullptr, "ui"},
      {74, "GlobalPresetFolderNames", "folder_names", nullptr, "savefile"},
      {75, "OutputGroupCount", "count", "0", ""},
      {76, "OutputGroupAssignment", "assign", "false", ""},
      {77, "OutputGroupEnable", "enable", "false", "savefile"},
      {78, "SignalGeneratorSineFrequency", "frequency", "1000.0", ""},
      {79, "SignalGeneratorSineGain", "gain", "-50.0", ""},
      {80, "SignalGeneratorNoiseGain", "gain", "-50.0", ""},
      {81, "NetworkDevice_IP_Address", "ip", nullptr, "savefile"},
      {82, "NetworkDeviceSubnetMask", "subnet_mask", nullptr, "savefile"},
      {83, "NetworkDeviceGateway", "gateway", nullptr, "savefile"},
      {84, "NetworkDevice_DHCP_Enable", "dhcp_enable", "false", "savefile"},
      {85, "NetworkDeviceSpotifyEnable", "spotify_enable", "false", "savefile"},
      {86, "NetworkDeviceSpotifyName", "spotify_name", nullptr, "savefile"},
      {87, "NetworkDeviceSpotifyUserId", "spotify_user_id", nullptr, "savefile"},
      {88, "NetworkDeviceSpotifyPassword", "spotify_password", nullptr, "savefile"},
      {89, "NetworkDeviceAirPlayEnable", "airplay_enable", "false", "savefile"},
      {90, "NetworkDeviceAirPlayName", "airplay_name", nullptr, "savefile"},
      {91, "NetworkDeviceAirPlayPassword", "airplay_password", nullptr, "savefile"},
      {92, "NetworkDeviceHotspot_SSID", "hotspot_ssid", nullptr, "savefile"},
      {93, "NetworkDeviceHotspotPassword", "hotspot_password", nullptr, "savefile"},
      {94, "NetworkDeviceCloudEnable", "cloud_enable", "false", "savefile"},
      {95, "NetworkDeviceCloudName", "cloud_name", nullptr, "savefile"},
      {96, "NetworkDeviceHotspotEnable", "hotspot_enable", "false", "savefile"},
      {97, "ChannelOutputPresetUnknown", "enabled", "false", "savefile,device"},
      {98, "ChannelOutputSubchannelMute", "mute", "false", ""},
      {99, "ChannelOutputBridgeMode", "bridge", "false", ""},
};
// clang-format on

std::uint32_t mask_of(const std::string& flags) {
  // Combines the flags bit by bit: "ui,savefile" gives 2 | 1 = 3, "savefile,device" gives 1 | 4 =
  // 5, and the empty text skips the loop and gives 0.
  std::uint32_t mask = 0;
  std::size_t begin = 0;
  while (begin < flags.size()) {
    // After the last comma `find` returns npos, which `min` cuts down to the length of the text,
    // so the last flag needs no special case.
    const std::size_t end = std::min(flags.find(',', begin), flags.size());
    const std::string flag = flags.substr(begin, end - begin);
    // An unknown word sets the top bit instead of being dropped, so a misspelled flag in the table
    // shows up as a wrong mask.
    mask |= flag == "savefile" ? 1u : flag == "ui" ? 2u : flag == "device" ? 4u : 0x80000000u;
    // Steps over the comma. For "ui,savefile" `begin` goes 0, 3, 12; 12 is beyond the length 11
    // and ends the loop.
    begin = end + 1;
  }
  return mask;
}

// Returns the first field marked `is_value`, or nullptr when the table has none. Reflection keeps
// fields sorted by name, so with two marked fields the first by name would win, not the first in
// the schema.
const reflection::Field* value_field_of(const reflection::Object& table) {
  for (const reflection::Field* field : *table.fields()) {
    // `attributes()` is null for a field without attributes, so it is tested before the lookup.
    // Only the presence of the attribute matters, not its value.
    if (field->attributes() != nullptr && field->attributes()->LookupByKey("is_value") != nullptr) {
      return field;
    }
  }
  return nullptr;
}

// The default of `field` as the schema would spell it: the enum value's
// name for enum fields, true/false for bools, the number otherwise; empty
// for strings and vectors, which have none.
std::string default_of(const reflection::Schema& schema, const reflection::Field& field) {
  // The order of the checks matters: the base type decides which of the two stored defaults is
  // meaningful, `default_real` for floating point and `default_integer` for bools, enums and
  // integers.
  const reflection::BaseType type = field.type()->base_type();
  if (type == reflection::String || type == reflection::Vector) {
    return "";
  }
  if (type == reflection::Bool) {
    return field.default_integer() != 0 ? "true" : "false";
  }
  if (type == reflection::Float || type == reflection::Double) {
    // `std::to_string` prints six decimals, so 0.7 becomes "0.700000"; `expected_default` prints
    // its side the same way.
    return std::to_string(field.default_real());
  }
  // An enum field has an integer base type, and its index then points into the schema's list of
  // enums. A plain integer has -1 here and goes straight to the number.
  if (field.type()->index() >= 0) {
    for (const reflection::EnumVal* value : *schema.enums()->Get(field.type()->index())->values()) {
      // The stored default is the enum's number, so it is searched by value, not used as a
      // position.
      if (value->value() == field.default_integer()) {
        return value->name()->str();
      }
    }
  }
  // Reached by plain integers, such as a count of 12, and by an enum default that matches none of
  // the named values.
  return std::to_string(field.default_integer());
}

// Brings the table's spelling into the form `default_of` produces, so that the two can be compared
// as text. The field is needed only for its type.
std::string expected_default(const reflection::Field& field, const char* written) {
  if (written == nullptr) {
    return "";
  }
  const reflection::BaseType type = field.type()->base_type();
  if (type == reflection::Float || type == reflection::Double) {
    // Goes through a number and back: "130.0" becomes "130.000000". Differences beyond the sixth
    // decimal are therefore not noticed.
    return std::to_string(std::strtod(written, nullptr));
  }
  // Bools, enum names and integers are already spelled as `default_of` returns them.
  return written;
}

}  // namespace

TEST(ParameterTypeUnion, MembersValueFieldsDefaultsAndExclusionsAreTheWireValues) {
  // Reads the compiled schema built into the program, so the test checks the definitions the
  // program itself carries and needs no schema file on disk.
  const reflection::Schema* schema = FlatBuffersWrapper::load_embedded_schema(qev_types_bfbs, qev_types_bfbs_size);
  ASSERT_NE(schema, nullptr);
  const reflection::Enum* parameter_type = schema->enums()->LookupByKey("tolvek.qev.ParameterType");
  ASSERT_NE(parameter_type, nullptr);
  ASSERT_TRUE(parameter_type->is_union());
  // The extra one is NONE, which FlatBuffers adds to every union with the value 0. A member added
  // to the schema without a row here fails at this point. The check is fatal because it also keeps
  // the `Get` calls in the loop within range.
  ASSERT_EQ(parameter_type->values()->size(), std::size(kMembers) + 1);
  EXPECT_EQ(parameter_type->values()->Get(0)->name()->str(), "NONE");

  for (const Member& member : kMembers) {
    SCOPED_TRACE(member.name);
    // Looks up by position, which equals the tag value only while the values run from 0 without
    // gaps. The next check confirms it for each row.
    const reflection::EnumVal* tag = parameter_type->values()->Get(static_cast<flatbuffers::uoffset_t>(member.value));
    EXPECT_EQ(tag->value(), member.value);
    EXPECT_EQ(tag->name()->str(), member.name);
    // Union members are tables of the same name, so the tag's name leads to the table's
    // definition.
    const reflection::Object* table =
        schema->objects()->LookupByKey((std::string("tolvek.qev.") + member.name).c_str());
    ASSERT_NE(table, nullptr);
    const reflection::Field* field = value_field_of(*table);
    // Applies to the tags 51 and 52, whose tables must have no marked field. If one gained a value
    // field, the row would have to name it.
    if (member.value_field == nullptr) {
      EXPECT_EQ(field, nullptr);
    } else {
      // Fatal, since the lines below dereference the field.
      ASSERT_NE(field, nullptr);
      EXPECT_EQ(field->name()->str(), member.value_field);
      // For tag 23 the schema stores the number of the enum value; `default_of` turns it into
      // "HighPass", which the table gives as it stands.
      EXPECT_EQ(default_of(*schema, *field), expected_default(*field, member.default_value));
    }
    // The exclusions are an attribute of the union's tag, not of the table or its value field. A
    // tag without attributes and a tag without this one both count as "".
    const auto* attribute = tag->attributes() != nullptr ? tag->attributes()->LookupByKey("exclude_from") : nullptr;
    EXPECT_EQ(attribute != nullptr ? attribute->value()->str() : "", member.exclude_from);
  }
}

namespace {

using ParameterTypeExclusionTable = testing_support::ContextFolderTest;

}  // namespace

// Checks the same column of the table again, this time through the masks the wrapper gives at run
// time. The test above compares the attribute's text and would not notice a flag that was
// translated wrongly.
TEST_F(ParameterTypeExclusionTable, ExclusionMasksFollowTheAttributes) {
  // One wrapper serves all rows. It needs the fixture's folders, which is why this test does not
  // use plain TEST.
  const FlatBuffersWrapper context(folders, false);
  for (const Member& member : kMembers) {
    // Tag 43 must give 3 and tag 52 must give 5, while a row with "" must give 0. The name is
    // printed on failure because the masks alone do not tell which row was wrong.
    EXPECT_EQ(context.get_parameter_exclusions(static_cast<std::uint8_t>(member.value)), mask_of(member.exclude_from))
        << member.name;
  }
}
