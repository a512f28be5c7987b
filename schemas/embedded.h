#pragma once
// Binary data built into the program: the binary schemas (identifier "BFBS")
// of the schemas, and the built-in configuration, a finished FlatBuffer
// with root tolvek.qev.Config and no file identifier. The build makes them
// from the schema sources in this folder; nothing here is checked in.

#include <cstddef>

extern const unsigned char qev_types_bfbs[];
extern const std::size_t qev_types_bfbs_size;
extern const unsigned char qev_config_bfbs[];
extern const std::size_t qev_config_bfbs_size;
// The configuration schema without the types it includes (which none of
// its tables refers to): what config.json is read with.
extern const unsigned char qev_config_alone_bfbs[];
extern const std::size_t qev_config_alone_bfbs_size;
extern const unsigned char qev_presets_bfbs[];
extern const std::size_t qev_presets_bfbs_size;
extern const unsigned char qev_session_bfbs[];
extern const std::size_t qev_session_bfbs_size;
// The preset bank index.
extern const unsigned char qev_bank_index_bfbs[];
extern const std::size_t qev_bank_index_bfbs_size;
// The record of what was installed in an output folder.
extern const unsigned char qev_device_record_bfbs[];
extern const std::size_t qev_device_record_bfbs_size;
extern const unsigned char builtin_config_bin[];
extern const std::size_t builtin_config_bin_size;
