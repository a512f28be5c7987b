#include "convert/device_record.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <memory>
#include <set>
#include <tuple>

#include <flatbuffers/idl.h>

#include "convert/bundle_extraction.h"
#include "convert/output_files.h"
#include "core/bank_names.h"
#include "core/bank_signing.h"
#include "core/environment.h"
#include "core/file_io.h"
#include "core/schema_parsers.h"
#include "qev-device-record_generated.h"
#include "schemas/embedded.h"

namespace fs = std::filesystem;

namespace {

std::unique_ptr<flatbuffers::Parser> record_parser() {
  return json_text_parser(qev_device_record_bfbs, qev_device_record_bfbs_size);
}

// Applied to every name that later becomes a path component: files, bundles and device folders.
// The limit counts bytes, not characters.
bool is_usable_name(const std::string& name) { return is_plain_file_name(name) && name.size() <= kMaxFileNameBytes; }

RecordedFile file_of_entry(const tolvek::qev::RecordedFile& entry) {
  return RecordedFile{entry.name()->str(), entry.size(), entry.sha256()->str(),
                      entry.folder() != nullptr ? entry.folder()->str() : std::string(), entry.modified()};
}

std::vector<RecordedFile> files_of_entries(
    const flatbuffers::Vector<flatbuffers::Offset<tolvek::qev::RecordedFile>>* entries) {
  std::vector<RecordedFile> files;
  if (entries != nullptr) {
    files.reserve(entries->size());
    for (const auto* entry : *entries) {
      files.push_back(file_of_entry(*entry));
    }
  }
  return files;
}

InstalledPreset preset_of_entry(const tolvek::qev::InstalledPreset& entry) {
  InstalledPreset preset;
  preset.preset_name = entry.preset_name()->str();
  preset.source = entry.source()->str();
  preset.bundle = file_of_entry(*entry.bundle());
  preset.version_timestamp = entry.version_timestamp();
  preset.manifest_timestamp = entry.manifest_timestamp();
  preset.device_folder = entry.device_folder()->str();
  preset.files = files_of_entries(entry.files());
  preset.leftovers = files_of_entries(entry.leftovers());
  return preset;
}

// Why the reader refuses `file`, if it does.
std::optional<RecordRejection> file_rejection(const RecordedFile& file) {
  if (!is_usable_name(file.name)) {
    return RecordRejection{RecordRejection::Kind::bad_name, file.name};
  }
  if (!file.folder.empty() && !is_usable_name(file.folder)) {
    return RecordRejection{RecordRejection::Kind::bad_name, file.folder};
  }
  if (!is_sha256_hex(file.sha256)) {
    return RecordRejection{RecordRejection::Kind::bad_hash, file.name};
  }
  return std::nullopt;
}

// Why the reader refuses `preset`, if it does: the first name or hash that
// is not one, in the text's order (bundle, device folder, files, leftovers).
std::optional<RecordRejection> preset_rejection(const InstalledPreset& preset) {
  if (auto rejected = file_rejection(preset.bundle)) {
    return rejected;
  }
  if (!is_usable_name(preset.device_folder)) {
    return RecordRejection{RecordRejection::Kind::bad_name, preset.device_folder};
  }
  for (const auto* files : {&preset.files, &preset.leftovers}) {
    for (const RecordedFile& file : *files) {
      if (auto rejected = file_rejection(file)) {
        return rejected;
      }
    }
  }
  return std::nullopt;
}

// The tuple holds references into the preset, so use it within one comparison and never after the
// preset has been moved from.
auto key_of(const InstalledPreset& preset) { return std::tie(preset.source, preset.bundle.name); }

std::unique_ptr<tolvek::qev::RecordedFileT> file_object(const RecordedFile& file) {
  auto made = std::make_unique<tolvek::qev::RecordedFileT>();
  made->name = file.name;
  made->size = file.size;
  made->sha256 = file.sha256;
  made->folder = file.folder;
  made->modified = file.modified;
  return made;
}

// The record's entry for `preset`, when it is still `preset` as a run saw
// it; null otherwise.
const InstalledPreset* unchanged_entry(const DeviceRecord& record, const InstalledPreset& preset) {
  // The key finds the entry, then the full comparison makes sure no other run has changed it. The
  // pointer leads into record.presets, so a later put or erase may leave it dangling.
  const InstalledPreset* found = record.find(preset.source, preset.bundle.name);
  return found != nullptr && *found == preset ? found : nullptr;
}

// The length of the UTF-8 sequence at `at` (before `end`), or 0 when it
// is none: its shortest form, no surrogate, at most U+10FFFF. These are the
// sequences the schema's text generator keeps as they are, and that its
// parser reads back.
std::size_t utf8_sequence_length(const unsigned char* at, const unsigned char* end) {
  const unsigned char lead = *at;
  std::size_t length = 0;
  std::uint32_t code = 0;
  if (lead < 0x80) {
    return 1;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2;
    code = lead & 0x1Fu;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    code = lead & 0x0Fu;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    code = lead & 0x07u;
  } else {
    return 0;
  }
  if (static_cast<std::size_t>(end - at) < length) {
    return 0;
  }
  for (std::size_t i = 1; i < length; ++i) {
    if ((at[i] & 0xC0) != 0x80) {
      return 0;
    }
    code = (code << 6) | (at[i] & 0x3Fu);
  }
  static constexpr std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
  if (code < least[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
    return 0;
  }
  return length;
}

// --- Reading the record's text ---------------------------------------------------
//
// The schema's JSON parser builds a FlatBuffers buffer from the text, with a
// string stream for every string and table it stores; for a record of 1,000
// presets that is most of what an unchanged --update costs. PlainRecordReader
// reads the record's fields straight from the text, but only text of plain
// JSON that the schema's parser reads to the very same values: objects of the
// schema's fields (each at most once, the required ones all there), strings
// of UTF-8 without controls and with only the escapes the record's writer
// uses, integers in decimal without sign or leading zero (a minus for
// `modified`), JSON's four spaces between. On anything else (comments, null,
// \u escapes, another field, ...) it gives up, and the schema's parser has
// the final word, with its own message for what it refuses.

class PlainRecordReader {
 public:
  explicit PlainRecordReader(std::string_view text) : at_(text.data()), end_(text.data() + text.size()) {}

  // The root's format and presets in the text's order; false when the text
  // is not of that plain form.
  bool read(std::string& format, std::vector<InstalledPreset>& presets) {
    bool have_format = false;
    bool have_presets = false;
    const bool read = object([&](std::string_view name) {
      if (name == "format" && !have_format) {
        have_format = true;
        return string(format);
      }
      if (name == "presets" && !have_presets) {
        have_presets = true;
        return array([&] {
          presets.emplace_back();
          return preset(presets.back());
        });
      }
      return false;
    });
    skip_space();
    return read && have_format && have_presets && at_ == end_;
  }

 private:
  // Fewer tables than the verifier of the schema's buffers takes (a
  // million): a record beyond is left to the schema's parser, which refuses it.
  static constexpr std::size_t kMaxTables = 900000;

  void skip_space() {
    while (at_ != end_ && (*at_ == ' ' || *at_ == '\n' || *at_ == '\r' || *at_ == '\t')) {
      ++at_;
    }
  }

  bool take(char c) {
    skip_space();
    if (at_ == end_ || *at_ != c) {
      return false;
    }
    ++at_;
    return true;
  }

  bool next_is(char c) {
    skip_space();
    return at_ != end_ && *at_ == c;
  }

  // An object whose fields `field` reads (false: one it does not know, or
  // known already).
  template <typename Field>
  bool object(Field&& field) {
    if (++tables_ > kMaxTables || !take('{')) {
      return false;
    }
    if (next_is('}')) {
      ++at_;
      return true;
    }
    do {
      std::string_view name;
      if (!key(name) || !take(':') || !field(name)) {
        return false;
      }
    } while (take(','));
    return take('}');
  }

  template <typename Element>
  bool array(Element&& element) {
    if (!take('[')) {
      return false;
    }
    if (next_is(']')) {
      ++at_;
      return true;
    }
    do {
      if (!element()) {
        return false;
      }
    } while (take(','));
    return take(']');
  }

  // A field's name: quoted, without escapes.
  bool key(std::string_view& name) {
    if (!take('"')) {
      return false;
    }
    const char* start = at_;
    while (at_ != end_ && *at_ != '"' && *at_ != '\\') {
      ++at_;
    }
    if (at_ == end_ || *at_ != '"') {
      return false;
    }
    name = std::string_view(start, static_cast<std::size_t>(at_ - start));
    ++at_;
    return true;
  }

  bool string(std::string& value) {
    if (!take('"')) {
      return false;
    }
    value.clear();
    while (true) {
      const char* plain = at_;
      while (plain != end_ && static_cast<unsigned char>(*plain) >= ' ' && static_cast<unsigned char>(*plain) < 0x7f &&
             *plain != '"' && *plain != '\\') {
        ++plain;
      }
      value.append(at_, static_cast<std::size_t>(plain - at_));
      at_ = plain;
      if (at_ == end_) {
        return false;
      }
      const auto c = static_cast<unsigned char>(*at_);
      if (c == '"') {
        ++at_;
        return true;
      }
      if (c == '\\') {
        if (end_ - at_ < 2) {
          return false;
        }
        switch (at_[1]) {
          case 'n': value += '\n'; break;
          case 't': value += '\t'; break;
          case 'r': value += '\r'; break;
          case 'b': value += '\b'; break;
          case 'f': value += '\f'; break;
          case '"': value += '"'; break;
          case '\\': value += '\\'; break;
          default: return false;
        }
        at_ += 2;
        continue;
      }
      if (c < 0x80) {
        return false;  // a control or DEL
      }
      const std::size_t length = utf8_sequence_length(reinterpret_cast<const unsigned char*>(at_),
                                                      reinterpret_cast<const unsigned char*>(end_));
      if (length == 0) {
        return false;
      }
      value.append(at_, length);
      at_ += length;
    }
  }

  // Decimal digits without a leading zero (but "0"), ending before a space,
  // a comma or a closing bracket, of at most `most`.
  bool digits(std::uint64_t& value, std::uint64_t most) {
    const char* start = at_;
    value = 0;
    while (at_ != end_ && *at_ >= '0' && *at_ <= '9') {
      const auto digit = static_cast<std::uint64_t>(*at_ - '0');
      if (value > (most - digit) / 10) {
        return false;
      }
      value = value * 10 + digit;
      ++at_;
    }
    const std::size_t count = static_cast<std::size_t>(at_ - start);
    if (count == 0 || (count > 1 && *start == '0')) {
      return false;
    }
    return at_ == end_ || *at_ == ' ' || *at_ == '\n' || *at_ == '\r' || *at_ == '\t' || *at_ == ',' ||
           *at_ == '}' || *at_ == ']';
  }

  bool unsigned_number(std::uint64_t& value) {
    skip_space();
    return digits(value, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
  }

  bool signed_number(std::int64_t& value) {
    skip_space();
    const bool negative = at_ != end_ && *at_ == '-';
    if (negative) {
      ++at_;
    }
    std::uint64_t magnitude = 0;
    if (!digits(magnitude, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) ||
        (negative && magnitude == 0)) {
      return false;
    }
    value = negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
    return true;
  }

  template <typename Number>
  bool optional_number(std::optional<Number>& value, bool (PlainRecordReader::*read)(Number&)) {
    Number number{};
    if (value || !(this->*read)(number)) {
      return false;
    }
    value = number;
    return true;
  }

  bool file(RecordedFile& file) {
    bool name = false, folder = false, size = false, sha256 = false;
    return object([&](std::string_view field) {
             if (field == "name" && !name) {
               name = true;
               return string(file.name);
             }
             if (field == "folder" && !folder) {
               folder = true;
               return string(file.folder);
             }
             if (field == "size" && !size) {
               size = true;
               return unsigned_number(file.size);
             }
             if (field == "sha256" && !sha256) {
               sha256 = true;
               return string(file.sha256);
             }
             if (field == "modified") {
               return optional_number(file.modified, &PlainRecordReader::signed_number);
             }
             return false;
           }) &&
           name && sha256;
  }

  bool preset(InstalledPreset& preset) {
    bool preset_name = false, source = false, bundle = false, device_folder = false, files = false,
         leftovers = false;
    return object([&](std::string_view field) {
             if (field == "preset_name" && !preset_name) {
               preset_name = true;
               return string(preset.preset_name);
             }
             if (field == "source" && !source) {
               source = true;
               return string(preset.source);
             }
             if (field == "bundle" && !bundle) {
               bundle = true;
               return file(preset.bundle);
             }
             if (field == "version_timestamp") {
               return optional_number(preset.version_timestamp, &PlainRecordReader::unsigned_number);
             }
             if (field == "manifest_timestamp") {
               return optional_number(preset.manifest_timestamp, &PlainRecordReader::unsigned_number);
             }
             if (field == "device_folder" && !device_folder) {
               device_folder = true;
               return string(preset.device_folder);
             }
             if ((field == "files" && !files) || (field == "leftovers" && !leftovers)) {
               (field == "files" ? files : leftovers) = true;
               std::vector<RecordedFile>& list = field == "files" ? preset.files : preset.leftovers;
               return array([&] {
                 list.emplace_back();
                 return file(list.back());
               });
             }
             return false;
           }) &&
           preset_name && source && bundle && device_folder && files;
  }

  const char* at_;
  const char* end_;
  std::size_t tables_ = 0;
};

// --- The record's text ---------------------------------------------------------
//
// The text is what the schema's JSON generator makes of the record (two
// spaces a level, names quoted, UTF-8 as it is, fields in the schema's order,
// absent and zero-size fields left out), written here directly: the
// generator goes through a FlatBuffers buffer and a string stream per
// number, which cost a full run more than the rest of the record.

class RecordWriter {
 public:
  // False when a string is not UTF-8 (the generator gives no text then).
  bool record(const DeviceRecord& record) {
    text_.reserve(512 + record.presets.size() * 1900);
    text_ += "{\n  \"format\": ";
    if (!string(kDeviceRecordFormat)) {
      return false;
    }
    text_ += ",\n  \"presets\": [\n";
    for (std::size_t i = 0; i < record.presets.size(); ++i) {
      if (i != 0) {
        text_ += ",\n";
      }
      if (!preset(record.presets[i])) {
        return false;
      }
    }
    text_ += "\n  ]\n}\n";
    return true;
  }

  std::string take() { return std::move(text_); }

 private:
  bool preset(const InstalledPreset& preset) {
    text_ += "    {\n      \"preset_name\": ";
    if (!string(preset.preset_name)) {
      return false;
    }
    text_ += ",\n      \"source\": ";
    if (!string(preset.source)) {
      return false;
    }
    text_ += ",\n      \"bundle\": ";
    if (!file(preset.bundle, 6)) {
      return false;
    }
    if (preset.version_timestamp) {
      text_ += ",\n      \"version_timestamp\": ";
      number(*preset.version_timestamp);
    }
    if (preset.manifest_timestamp) {
      text_ += ",\n      \"manifest_timestamp\": ";
      number(*preset.manifest_timestamp);
    }
    text_ += ",\n      \"device_folder\": ";
    if (!string(preset.device_folder)) {
      return false;
    }
    text_ += ",\n      \"files\": ";
    if (!files(preset.files)) {
      return false;
    }
    if (!preset.leftovers.empty()) {
      text_ += ",\n      \"leftovers\": ";
      if (!files(preset.leftovers)) {
        return false;
      }
    }
    text_ += "\n    }";
    return true;
  }

  bool files(const std::vector<RecordedFile>& files) {
    text_ += "[\n";
    for (std::size_t i = 0; i < files.size(); ++i) {
      if (i != 0) {
        text_ += ",\n";
      }
      text_.append(8, ' ');
      if (!file(files[i], 8)) {
        return false;
      }
    }
    text_ += "\n      ]";
    return true;
  }

  // A file's object, its fields `indent` + 2 spaces in.
  bool file(const RecordedFile& file, std::size_t indent) {
    const auto field = [&](const char* name) {
      text_ += '\n';
      text_.append(indent + 2, ' ');
      text_ += name;
    };
    text_ += '{';
    field("\"name\": ");
    if (!string(file.name)) {
      return false;
    }
    if (!file.folder.empty()) {
      text_ += ',';
      field("\"folder\": ");
      if (!string(file.folder)) {
        return false;
      }
    }
    if (file.size != 0) {
      text_ += ',';
      field("\"size\": ");
      number(file.size);
    }
    text_ += ',';
    field("\"sha256\": ");
    if (!string(file.sha256)) {
      return false;
    }
    if (file.modified) {
      text_ += ',';
      field("\"modified\": ");
      number(*file.modified);
    }
    text_ += '\n';
    text_.append(indent, ' ');
    text_ += '}';
    return true;
  }

  template <typename Number>
  void number(Number value) {
    char digits[24];
    const auto written = std::to_chars(digits, digits + sizeof digits, value);
    text_.append(digits, written.ptr);
  }

  // As the generator escapes a string: the seven escapes of JSON, every
  // other byte as it is when it belongs to a UTF-8 sequence.
  bool string(std::string_view value) {
    text_ += '"';
    const auto* at = reinterpret_cast<const unsigned char*>(value.data());
    const auto* end = at + value.size();
    while (at != end) {
      const auto* plain = at;
      while (plain != end && *plain >= ' ' && *plain <= '~' && *plain != '"' && *plain != '\\') {
        ++plain;
      }
      text_.append(reinterpret_cast<const char*>(at), static_cast<std::size_t>(plain - at));
      at = plain;
      if (at == end) {
        break;
      }
      switch (*at) {
        case '\n': text_ += "\\n"; break;
        case '\t': text_ += "\\t"; break;
        case '\r': text_ += "\\r"; break;
        case '\b': text_ += "\\b"; break;
        case '\f': text_ += "\\f"; break;
        case '"': text_ += "\\\""; break;
        case '\\': text_ += "\\\\"; break;
        default: {
          const std::size_t length = utf8_sequence_length(at, end);
          if (length == 0) {
            return false;
          }
          text_.append(reinterpret_cast<const char*>(at), length);
          at += length;
          continue;
        }
      }
      ++at;
    }
    text_ += '"';
    return true;
  }

  std::string text_;
};

// The record's text through the schema's generator: what RecordWriter
// writes, and what the tests hold it to.
std::string generated_record_text(const DeviceRecord& record) {
  tolvek::qev::DeviceRecordT object;
  object.format = kDeviceRecordFormat;
  for (const InstalledPreset& preset : record.presets) {
    auto entry = std::make_unique<tolvek::qev::InstalledPresetT>();
    entry->preset_name = preset.preset_name;
    entry->source = preset.source;
    entry->bundle = file_object(preset.bundle);
    entry->version_timestamp = preset.version_timestamp;
    entry->manifest_timestamp = preset.manifest_timestamp;
    entry->device_folder = preset.device_folder;
    for (const RecordedFile& file : preset.files) {
      entry->files.push_back(file_object(file));
    }
    for (const RecordedFile& file : preset.leftovers) {
      entry->leftovers.push_back(file_object(file));
    }
    object.presets.push_back(std::move(entry));
  }
  auto parser = record_parser();
  flatbuffers::FlatBufferBuilder& builder = parser->builder_;
  builder.Finish(tolvek::qev::DeviceRecord::Pack(builder, &object));
  std::string text;
  // The generator fails only for a type it does not know or a string that
  // is not UTF-8; this buffer is of the schema's own root type.
  if (flatbuffers::GenText(*parser, builder.GetBufferPointer(), &text) != nullptr) {
    text.clear();
  }
  return text;
}

// A string the record's text keeps as it is and its reader reads back: UTF-8
// without the C0 controls the text would hold raw (the reader refuses
// them), and no NUL.
bool reads_back(std::string_view value) {
  const auto* at = reinterpret_cast<const unsigned char*>(value.data());
  const auto* end = at + value.size();
  while (at != end) {
    if (*at < 0x80) {
      if (*at < ' ' && *at != '\n' && *at != '\t' && *at != '\r' && *at != '\b' && *at != '\f') {
        return false;
      }
      ++at;
      continue;
    }
    const std::size_t length = utf8_sequence_length(at, end);
    if (length == 0) {
      return false;
    }
    at += length;
  }
  return true;
}

bool file_reads_back(const RecordedFile& file) {
  return reads_back(file.name) && is_usable_name(file.name) &&
         (file.folder.empty() || (reads_back(file.folder) && is_usable_name(file.folder))) &&
         is_sha256_hex(file.sha256);
}

// Whether a record of `preset` alone is one the reader takes: the names it
// checks are usable, the hashes are SHA-256 and every string reads back as
// it is (names that are usable are UTF-8 without controls).
bool preset_reads_back(const InstalledPreset& preset) {
  return reads_back(preset.preset_name) && reads_back(preset.source) && file_reads_back(preset.bundle) &&
         reads_back(preset.device_folder) && is_usable_name(preset.device_folder) &&
         std::all_of(preset.files.begin(), preset.files.end(), file_reads_back) &&
         std::all_of(preset.leftovers.begin(), preset.leftovers.end(), file_reads_back);
}

}  // namespace

// The folder and modification time stay unset here. Until a caller fills in the time, a check of
// the file has to go by its hash.
RecordedFile recorded_file(std::string name, std::string_view bytes) {
  return RecordedFile{std::move(name), bytes.size(), sha256_hex(bytes), {}, std::nullopt};
}

// The clock's epoch is up to the library, so ticks are good only for an equality test. Where they
// differ for an untouched file, the hash decides.
std::optional<std::int64_t> modification_ticks(const fs::path& path) {
  std::error_code error;
  const fs::file_time_type time = fs::last_write_time(path, error);
  if (error) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(time.time_since_epoch().count());
}

// The reference belongs to the preset or to the file, so both must outlive its use.
const std::string& InstalledPreset::folder_of(const RecordedFile& file) const {
  return file.folder.empty() ? device_folder : file.folder;
}

fs::path InstalledPreset::relative_path(const RecordedFile& file) const {
  return fs::path(kPresetsFolder) / path_of(folder_of(file)) / path_of(file.name);
}

// File times count too: a preset written again with the same bytes but a new time is a different
// one, and a withdrawal based on the earlier state leaves it alone.
bool InstalledPreset::operator==(const InstalledPreset& other) const {
  return preset_name == other.preset_name && source == other.source && bundle == other.bundle &&
         version_timestamp == other.version_timestamp && manifest_timestamp == other.manifest_timestamp &&
         device_folder == other.device_folder && files == other.files && leftovers == other.leftovers;
}

const InstalledPreset* DeviceRecord::find(std::string_view source, std::string_view bundle_name) const {
  const auto found = std::lower_bound(presets.begin(), presets.end(), std::make_pair(source, bundle_name),
                                      [](const InstalledPreset& preset, const auto& key) {
                                        return std::make_pair(std::string_view(preset.source),
                                                              std::string_view(preset.bundle.name)) < key;
                                      });
  // The search gives the first entry not below the key, which may be a neighbour: with bundles A
  // and C recorded for one source, looking for B lands on C and must return null.
  return found != presets.end() && found->source == source && found->bundle.name == bundle_name ? &*found : nullptr;
}

void DeviceRecord::put(InstalledPreset preset) {
  const auto place = std::lower_bound(presets.begin(), presets.end(), preset,
                                      [](const InstalledPreset& a, const InstalledPreset& b) {
                                        return key_of(a) < key_of(b);
                                      });
  if (place != presets.end() && key_of(*place) == key_of(preset)) {
    *place = std::move(preset);
  } else {
    // Inserting at the place found keeps the order that find depends on.
    presets.insert(place, std::move(preset));
  }
}

void DeviceRecord::erase(std::string_view source, std::string_view bundle_name) {
  // The remaining presets keep their order. The arguments must not be views into this record's own
  // presets, as their strings move while the search is still comparing.
  presets.erase(std::remove_if(presets.begin(), presets.end(),
                               [&](const InstalledPreset& preset) {
                                 return preset.source == source && preset.bundle.name == bundle_name;
                               }),
                presets.end());
}

namespace {

// The presets of a record read from its text, checked in the text's order,
// then sorted; no preset may be listed twice.
Result<DeviceRecord, RecordRejection> checked_record(const std::string& format, std::vector<InstalledPreset> presets) {
  if (format != kDeviceRecordFormat) {
    return failure(RecordRejection{RecordRejection::Kind::unknown_format, format});
  }
  for (const InstalledPreset& preset : presets) {
    if (auto rejected = preset_rejection(preset)) {
      return failure(std::move(*rejected));
    }
  }
  DeviceRecord record;
  record.presets = std::move(presets);
  std::sort(record.presets.begin(), record.presets.end(),
            [](const InstalledPreset& a, const InstalledPreset& b) { return key_of(a) < key_of(b); });
  const auto twice = std::adjacent_find(record.presets.begin(), record.presets.end(),
                                        [](const InstalledPreset& a, const InstalledPreset& b) {
                                          return key_of(a) == key_of(b);
                                        });
  if (twice != record.presets.end()) {
    return failure(RecordRejection{RecordRejection::Kind::listed_twice, twice->bundle.name});
  }
  return record;
}

}  // namespace

Result<DeviceRecord, RecordRejection> parse_device_record_with_schema(const std::string& text) {
  auto parser = record_parser();
  if (!parser) {
    return failure(RecordRejection{RecordRejection::Kind::not_a_record, "the record schema does not load"});
  }
  if (text.find('\0') != std::string::npos) {
    return failure(RecordRejection{RecordRejection::Kind::not_a_record, "it holds a NUL byte"});
  }
  if (!parser->ParseJson(text.c_str(), nullptr)) {
    return failure(RecordRejection{RecordRejection::Kind::not_a_record, parser->error_});
  }
  flatbuffers::Verifier verifier(parser->builder_.GetBufferPointer(), parser->builder_.GetSize());
  if (!tolvek::qev::VerifyDeviceRecordBuffer(verifier)) {
    return failure(RecordRejection{RecordRejection::Kind::not_a_record, "it does not verify"});
  }
  const auto* root = tolvek::qev::GetDeviceRecord(parser->builder_.GetBufferPointer());
  std::vector<InstalledPreset> presets;
  presets.reserve(root->presets()->size());
  for (const auto* entry : *root->presets()) {
    presets.push_back(preset_of_entry(*entry));
  }
  return checked_record(root->format()->str(), std::move(presets));
}

Result<DeviceRecord, RecordRejection> parse_device_record(const std::string& text) {
  std::string format;
  std::vector<InstalledPreset> presets;
  if (PlainRecordReader(text).read(format, presets)) {
    return checked_record(format, std::move(presets));
  }
  return parse_device_record_with_schema(text);
}

std::string device_record_text(const DeviceRecord& record) {
  RecordWriter writer;
  if (!writer.record(record)) {
    return std::string();
  }
  return writer.take();
}

std::string device_record_text_as_generated(const DeviceRecord& record) { return generated_record_text(record); }

namespace {

// The bytes of the record of `output_folder`; nullopt when there is none.
// A link, a folder, a pipe or a device at its name is refused unread.
Result<std::optional<std::string>, RecordRejection> record_bytes(const fs::path& output_folder) {
  const fs::path file = output_folder / kDeviceRecordFileName;
  std::error_code error;
  const fs::file_status status = fs::symlink_status(file, error);
  if (status.type() == fs::file_type::not_found) {
    return std::optional<std::string>();
  }
  if (error) {
    return failure(RecordRejection{RecordRejection::Kind::unreadable, error.message()});
  }
  if (!fs::is_regular_file(status)) {
    return failure(RecordRejection{RecordRejection::Kind::not_regular, {}});
  }
  auto bytes = read_regular_file(file, kMaxDeviceRecordSize);
  if (!bytes) {
    const ReadFailure& failed = bytes.error();
    if (failed.kind == ReadFailure::Kind::not_regular) {
      return failure(RecordRejection{RecordRejection::Kind::not_regular, {}});
    }
    return failure(RecordRejection{RecordRejection::Kind::unreadable,
                                   failed.kind == ReadFailure::Kind::too_large
                                       ? std::to_string(failed.size) + " bytes, more than a record may have"
                                       : failed.error.message()});
  }
  return std::optional<std::string>(std::in_place, reinterpret_cast<const char*>(bytes->data()), bytes->size());
}

}  // namespace

Result<DeviceRecord, RecordRejection> read_device_record(const fs::path& output_folder, std::string* text) {
  auto bytes = record_bytes(output_folder);
  if (!bytes) {
    return failure(bytes.error());
  }
  if (!*bytes) {
    return DeviceRecord{};
  }
  auto record = parse_device_record(**bytes);
  if (record && text != nullptr) {
    *text = std::move(**bytes);
  }
  return record;
}

std::string unusable_record_text(const fs::path& output_folder, const RecordRejection& rejection) {
  // What the detail holds depends on the kind; for a bad hash it is the name of the file, not the
  // hash.
  std::string reason;
  switch (rejection.kind) {
    case RecordRejection::Kind::not_regular:
      reason = "it is not a regular file";
      break;
    case RecordRejection::Kind::unreadable:
      reason = "it cannot be read: " + rejection.detail;
      break;
    case RecordRejection::Kind::not_a_record:
      reason = "it is no record of installed presets: " + rejection.detail;
      break;
    case RecordRejection::Kind::unknown_format:
      reason = "its format " + quoted(rejection.detail) + " is not " + quoted(kDeviceRecordFormat);
      break;
    case RecordRejection::Kind::bad_name:
      reason = "it names " + quoted(rejection.detail) + ", which is no plain file name";
      break;
    case RecordRejection::Kind::bad_hash:
      reason = "the hash of " + quoted(rejection.detail) + " is no SHA-256";
      break;
    case RecordRejection::Kind::listed_twice:
      reason = "it lists the bundle " + quoted(rejection.detail) + " twice";
      break;
  }
  return "The record of installed presets " + quoted(path_text(output_folder / kDeviceRecordFileName)) +
         " cannot be used (" + escaped(reason) +
         "); it is written anew, and no preset counts as installed by this tool until then.";
}

namespace {

// The state of `file` in the device folder at `folder`, which is no link:
// one look at the file (lstat), and its bytes read and hashed only when its
// modification time is not the one recorded.
FileState file_state_in(const fs::path& folder, const RecordedFile& file) {
  const FileFacts facts = file_facts_in(folder, file.name);
  if (facts.kind == FileFacts::Kind::missing) {
    return FileState::missing;
  }
  if (facts.kind != FileFacts::Kind::regular || facts.size != file.size) {
    return FileState::changed;
  }
  if (file.modified && facts.modified == file.modified) {
    return FileState::unchanged;
  }
  const auto bytes = read_regular_file(folder / path_of(file.name), file.size);
  if (!bytes) {
    return FileState::changed;
  }
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  return sha256_hex(text) == file.sha256 ? FileState::unchanged : FileState::changed;
}

bool is_link(const fs::path& folder) {
  std::error_code error;
  return fs::is_symlink(fs::symlink_status(folder, error));
}

}  // namespace

FileState device_file_state(const fs::path& output_folder, const InstalledPreset& preset, const RecordedFile& file) {
  const fs::path folder = output_folder / kPresetsFolder / path_of(preset.folder_of(file));
  if (is_link(folder)) {
    return FileState::changed;  // not the folder the tool made
  }
  return file_state_in(folder, file);
}

bool device_files_unchanged(const fs::path& output_folder, const InstalledPreset& preset) {
  // The device folder is looked at once for the files it holds (all of a
  // preset's, as the tool records them), not once per file.
  const std::string* checked_name = nullptr;
  fs::path folder;
  for (const RecordedFile& file : preset.files) {
    const std::string& name = preset.folder_of(file);
    if (checked_name == nullptr || *checked_name != name) {
      folder = output_folder / kPresetsFolder / path_of(name);
      if (is_link(folder)) {
        return false;  // not the folder the tool made
      }
      checked_name = &name;
    }
    if (file_state_in(folder, file) != FileState::unchanged) {
      return false;
    }
  }
  return true;
}

Result<void, std::error_code> update_device_record(const fs::path& output_folder, const RecordChange& change,
                                                   const LockWait& wait) {
  const fs::path file = output_folder / kDeviceRecordFileName;
  FileLock lock(output_folder / (std::string(kDeviceRecordFileName) + ".lock"), wait);
  if (auto held = lock.result(); !held) {
    return failure(held.error().error ? held.error().error
                                      : std::make_error_code(std::errc::resource_unavailable_try_again));
  }
  // What is on disk now: another run may have written it since this one
  // read it. One that does not read is written anew. While the file holds
  // the very bytes this run read, it is the record this run saw, and is not
  // parsed again.
  const bool may_change = !change.withdrawn.empty() || !change.leftovers_done.empty() || !change.installed.empty();
  DeviceRecord record;
  bool read = true;
  bool others_recorded = true;
  if (auto bytes = record_bytes(output_folder); !bytes) {
    read = false;
  } else if (!*bytes) {
    others_recorded = !change.seen || !change.seen->presets.empty();
  } else if (change.seen && change.seen_text && **bytes == *change.seen_text) {
    if (!may_change) {
      return {};  // the record this run saw, and nothing to change in it
    }
    record = *change.seen;
    others_recorded = false;
  } else if (auto parsed = parse_device_record(**bytes)) {
    record = std::move(*parsed);
    others_recorded = !change.seen || !(record == *change.seen);
  } else {
    read = false;
  }
  if (!read) {
    others_recorded = !change.seen || !change.seen->presets.empty();
  }
  const DeviceRecord on_disk = may_change ? record : DeviceRecord{};
  for (const InstalledPreset& withdrawn : change.withdrawn) {
    if (unchanged_entry(record, withdrawn) != nullptr) {
      record.erase(withdrawn.source, withdrawn.bundle.name);
    }
  }
  for (const InstalledPreset& done : change.leftovers_done) {
    if (const InstalledPreset* entry = unchanged_entry(record, done)) {
      InstalledPreset cleared = *entry;
      cleared.leftovers.clear();
      record.put(std::move(cleared));
    }
  }
  for (const InstalledPreset& installed : change.installed) {
    if (others_recorded && !device_files_unchanged(output_folder, installed)) {
      continue;  // another run wrote its files since: its own record tells
    }
    InstalledPreset entry = installed;
    // The earlier version's files that this one did not write stay the
    // tool's while they are unchanged, so that a later run may remove them.
    if (const InstalledPreset* earlier = record.find(installed.source, installed.bundle.name)) {
      std::set<fs::path> written;
      for (const RecordedFile& current : entry.files) {
        written.insert(entry.relative_path(current));
      }
      std::vector<RecordedFile> old = earlier->files;
      old.insert(old.end(), earlier->leftovers.begin(), earlier->leftovers.end());
      for (RecordedFile former : old) {
        if (written.insert(earlier->relative_path(former)).second &&
            device_file_state(output_folder, *earlier, former) == FileState::unchanged) {
          former.folder = earlier->folder_of(former) == entry.device_folder ? std::string() : earlier->folder_of(former);
          entry.leftovers.push_back(std::move(former));
        }
      }
    }
    record.put(std::move(entry));
  }
  if (read && (!may_change || record == on_disk)) {
    return {};  // nothing to change: an unchanged bank costs no write
  }
  // A preset the reader would refuse (a bundle named "nul.qevspk", a folder
  // path that is not UTF-8) is left out, so that one odd name never makes
  // the whole record unusable; such a preset is simply never up to date.
  // Whether the reader takes a preset is told from its names and hashes;
  // one that looks otherwise is tried as a record of its own through the
  // schema's generator and parser.
  const auto readable = [](const InstalledPreset& preset) {
    if (preset_reads_back(preset)) {
      return true;
    }
    DeviceRecord alone;
    alone.presets.push_back(preset);
    return parse_device_record_with_schema(generated_record_text(alone)).ok();
  };
  std::string text;
  if (std::all_of(record.presets.begin(), record.presets.end(), readable)) {
    text = device_record_text(record);
  } else {
    DeviceRecord kept;
    for (InstalledPreset& preset : record.presets) {
      if (readable(preset)) {
        kept.presets.push_back(std::move(preset));
      }
    }
    text = device_record_text(kept);
  }
  return write_file_atomically(file, text, FileMode::binary);
}
