/*
 * Converts a preset bank index between its JSON text and a BankIndex, using a FlatBuffers parser
 * loaded with the embedded schema. Reading goes from the parse to the buffer check, the format,
 * the manifest entry and the bundles, and stops at the first failure with an IndexRejection, which
 * describe puts into words. Reading and writing both sort the bundles by name: find_bundle and the
 * search for duplicates need that order, and it keeps the written bytes stable.
 */
#include "core/bank_index.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <memory>

#include <flatbuffers/idl.h>
#include <flatbuffers/reflection.h>

#include "core/bank_names.h"
#include "core/environment.h"
#include "core/bank_signing.h"
#include "core/file_io.h"
#include "core/schema_parsers.h"
#include "qev-bank-index_generated.h"
#include "schemas/embedded.h"

namespace {

// A parser with the index schema loaded. Made per call: an index is read
// once or twice a run.
std::unique_ptr<flatbuffers::Parser> index_parser() {
  // The result is null when the schema does not load; parse_bank_index turns that into a
  // rejection.
  return json_text_parser(qev_bank_index_bfbs, qev_bank_index_bfbs_size);
}

// The size is compared first because the subtraction would wrap around for a text shorter than
// `end`, and substr would then throw.
bool ends_with(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// Reads name and hash without a null test, so it may run only on a buffer that has parsed and
// verified. The name is checked before the hash, so an entry with both wrong is reported as
// bad_name; bad_hash also carries the file's name, not the hash.
Result<IndexedFile, IndexRejection> read_entry(const tolvek::qev::BankIndexFile& entry) {
  IndexedFile file{entry.name()->str(), entry.size(), entry.sha256()->str()};
  if (!is_plain_file_name(file.name) || file.name.size() > kMaxFileNameBytes) {
    return failure(IndexRejection{IndexRejection::Kind::bad_name, file.name});
  }
  if (!is_sha256_hex(file.sha256)) {
    return failure(IndexRejection{IndexRejection::Kind::bad_hash, file.name});
  }
  return file;
}

}  // namespace

// This is the wall clock, so it can step back when the system time is set. Fractions of a second
// are cut off.
std::uint64_t clock_seconds() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

std::string utc_text(std::uint64_t seconds) {
  const std::time_t time = static_cast<std::time_t>(seconds);
  // Both calls fill this local struct, unlike std::gmtime, which returns shared storage. Their
  // arguments come in opposite order.
  std::tm parts{};
#ifdef _WIN32
  gmtime_s(&parts, &time);
#else
  gmtime_r(&time, &parts);
#endif
  char text[64];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts);
  return text;
}

const IndexedFile* BankIndex::find_bundle(std::string_view name) const {
  // The binary search gives the first bundle whose name is not less than `name`, which may be
  // another one: "Blank 2.qevspk" stops at "Blank.qevspk", as a blank sorts before a dot. Hence
  // the test for equality. The pointer returned leads into `bundles` and holds only until that
  // vector changes or goes away.
  auto found = std::lower_bound(bundles.begin(), bundles.end(), name,
                                [](const IndexedFile& file, std::string_view key) { return file.name < key; });
  return found != bundles.end() && found->name == name ? &*found : nullptr;
}

Result<BankIndex, IndexRejection> parse_bank_index(const std::string& text) {
  // The parser owns the buffer that `root` points into, so it has to live until the last field is
  // copied out.
  auto parser = index_parser();
  if (!parser) {
    return failure(IndexRejection{IndexRejection::Kind::not_an_index, "the index schema does not load"});
  }
  // A NUL would end the text early for the parser: such a text is no index.
  if (text.find('\0') != std::string::npos) {
    return failure(IndexRejection{IndexRejection::Kind::not_an_index, "it holds a NUL byte"});
  }
  if (!parser->ParseJson(text.c_str(), nullptr)) {
    return failure(IndexRejection{IndexRejection::Kind::not_an_index, parser->error_});
  }
  // The accessors below follow offsets inside the buffer, so it is verified before the first of
  // them is used.
  flatbuffers::Verifier verifier(parser->builder_.GetBufferPointer(), parser->builder_.GetSize());
  if (!tolvek::qev::VerifyBankIndexBuffer(verifier)) {
    return failure(IndexRejection{IndexRejection::Kind::not_an_index, "it does not verify"});
  }
  const auto* root = tolvek::qev::GetBankIndex(parser->builder_.GetBufferPointer());
  // Tested before the entries, so an index of another format is reported as that and not as a bad
  // name or hash.
  if (root->format()->str() != kBankIndexFormat) {
    return failure(IndexRejection{IndexRejection::Kind::unknown_format, root->format()->str()});
  }
  BankIndex index;
  index.version = root->version();
  index.signed_time = root->signed_time();
  // The field is optional: without it valid_until stays empty and the index does not expire,
  // whereas a stored 0 is a real expiry time.
  if (root->valid_until()) {
    index.valid_until = *root->valid_until();
  }
  index.key_id = root->key_id() ? root->key_id()->str() : std::string();
  auto manifest = read_entry(*root->manifest());
  if (!manifest) {
    return failure(manifest.error());
  }
  if (manifest->name != kManifestFileName) {
    return failure(IndexRejection{IndexRejection::Kind::bad_name, manifest->name});
  }
  index.manifest = std::move(*manifest);
  for (const auto* entry : *root->bundles()) {
    auto bundle = read_entry(*entry);
    if (!bundle) {
      return failure(bundle.error());
    }
    if (!ends_with(bundle->name, kBundleExtension)) {
      return failure(IndexRejection{IndexRejection::Kind::bad_name, bundle->name});
    }
    index.bundles.push_back(std::move(*bundle));
  }
  // The text may list bundles in another order. Sorting sets up find_bundle and brings equal names
  // side by side, the only place adjacent_find looks: B, A, B becomes A, B, B.
  std::sort(index.bundles.begin(), index.bundles.end(),
            [](const IndexedFile& a, const IndexedFile& b) { return a.name < b.name; });
  auto twice = std::adjacent_find(index.bundles.begin(), index.bundles.end(),
                                  [](const IndexedFile& a, const IndexedFile& b) { return a.name == b.name; });
  if (twice != index.bundles.end()) {
    return failure(IndexRejection{IndexRejection::Kind::listed_twice, twice->name});
  }
  return index;
}

std::string bank_index_text(BankIndex index) {
  // `index` is the function's own copy, so the caller's order stays as it was. The signature
  // covers the exact text, so the order of the bundles must not depend on how they were collected.
  std::sort(index.bundles.begin(), index.bundles.end(),
            [](const IndexedFile& a, const IndexedFile& b) { return a.name < b.name; });
  tolvek::qev::BankIndexT object;
  object.format = kBankIndexFormat;
  object.version = index.version;
  object.signed_time = index.signed_time;
  // Left unset, the field does not appear in the text, and reading it back gives an index without
  // expiry.
  if (index.valid_until) {
    object.valid_until = *index.valid_until;
  }
  object.key_id = index.key_id;
  auto entry = [](const IndexedFile& file) {
    auto made = std::make_unique<tolvek::qev::BankIndexFileT>();
    made->name = file.name;
    made->size = file.size;
    made->sha256 = file.sha256;
    return made;
  };
  object.manifest = entry(index.manifest);
  for (const IndexedFile& bundle : index.bundles) {
    object.bundles.push_back(entry(bundle));
  }
  auto parser = index_parser();
  flatbuffers::FlatBufferBuilder& builder = parser->builder_;
  builder.Finish(tolvek::qev::BankIndex::Pack(builder, &object));
  std::string text;
  // The generator fails only for a type it does not know; this buffer is
  // of the schema's own root type.
  if (const char* error = flatbuffers::GenText(*parser, builder.GetBufferPointer(), &text)) {
    text.clear();
    (void)error;
  }
  return text;
}

// The details can come straight from the index text, so each passes through escaped or quoted
// before it is shown. The return after the switch serves a value that is none of the enumerators.
std::string describe(const IndexRejection& rejection) {
  switch (rejection.kind) {
    case IndexRejection::Kind::not_an_index:
      return "it is no preset bank index (" + escaped(rejection.detail) + ")";
    case IndexRejection::Kind::unknown_format:
      return "its format " + quoted(rejection.detail) + " is not " + quoted(kBankIndexFormat);
    case IndexRejection::Kind::bad_name:
      return "it lists the file " + quoted(rejection.detail) + ", which is not a file of a preset bank";
    case IndexRejection::Kind::bad_hash:
      return "its SHA-256 of " + quoted(rejection.detail) + " is not 64 lower-case hexadecimal digits";
    case IndexRejection::Kind::listed_twice:
      return "it lists the bundle " + quoted(rejection.detail) + " twice";
  }
  return "it is no preset bank index";
}
