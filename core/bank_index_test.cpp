#include "core/bank_index.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/bank_signing.h"
#include "core/bank_trust.h"
#include "core/test_support.h"

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::run_command;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

// Has the right form but is not the hash of anything here; reading an index checks just the form.
// kHashB occurs once in the sample text, so `with` can aim at that one entry.
const std::string kHashA(64, 'a');
const std::string kHashB = sha256_hex("b");

// Has no expiry; tests that need one set valid_until themselves. The key_id is a filler, which
// signed_by below replaces with the signing key's own.
BankIndex sample_index() {
  BankIndex index;
  index.version = 7;
  index.signed_time = 1797580800;
  index.key_id = std::string(64, '1');
  index.manifest = {"qev-preset-bank-manifest.bin", 212, kHashA};
  // Out of order on purpose: the text lists them in byte order.
  index.bundles = {{"Reef 12 Main.qevspk", 2000, kHashB}, {"Köln Ø.qevspk", 0, kHashA}, {"Blank.qevspk", 1544, kHashA}};
  return index;
}

TEST(BankIndexTest, TextRoundTripsAndIsTheSameForTheSameIndex) {
  for (const bool expires : {false, true}) {
    BankIndex index = sample_index();
    if (expires) {
      index.valid_until = 1800172800;
    }
    const std::string text = bank_index_text(index);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.find("\\u"), std::string::npos) << "names stay readable UTF-8:\n" << text;
    EXPECT_EQ(text.find("valid_until") != std::string::npos, expires) << text;
    EXPECT_LT(text.find("Blank.qevspk"), text.find("Köln Ø.qevspk"));
    EXPECT_LT(text.find("Köln Ø.qevspk"), text.find("Reef 12 Main.qevspk"));

    auto parsed = parse_bank_index(text);
    ASSERT_TRUE(parsed) << describe(parsed.error());
    EXPECT_EQ(parsed->version, 7u);
    EXPECT_EQ(parsed->signed_time, 1797580800u);
    EXPECT_EQ(parsed->valid_until, index.valid_until);
    EXPECT_EQ(parsed->key_id, index.key_id);
    EXPECT_EQ(parsed->manifest, index.manifest);
    ASSERT_EQ(parsed->bundles.size(), 3u);
    ASSERT_NE(parsed->find_bundle("Reef 12 Main.qevspk"), nullptr);
    // bundles[0] is still the Reef bundle, because bank_index_text sorted its own copy and left
    // `index` out of order.
    EXPECT_EQ(*parsed->find_bundle("Reef 12 Main.qevspk"), index.bundles[0]);
    // A name that merely resembles a listed one must not be found, although the binary search ends
    // up somewhere near it.
    EXPECT_EQ(parsed->find_bundle("Reef 12.qevspk"), nullptr);
    // Writing the parsed index gives the same bytes, even though it is sorted already and the
    // first one was not.
    EXPECT_EQ(bank_index_text(*parsed), text);
  }
}

TEST(BankIndexTest, ExpiryIsAfterTheLastValidSecond) {
  BankIndex index = sample_index();
  // Without valid_until not even the largest possible time counts as expired.
  EXPECT_FALSE(index.expired_at(UINT64_MAX));
  index.valid_until = 100;
  EXPECT_FALSE(index.expired_at(100));
  EXPECT_TRUE(index.expired_at(101));
}

// A text that differs from a good index in one place.
std::string with(const std::string& from, const std::string& to) {
  // Replaces the first occurrence only. If `from` is not there, the expectation fails, so a case
  // cannot go on unnoticed with an unaltered text. It is an EXPECT because ASSERT cannot be used
  // in a function that returns a value.
  std::string text = bank_index_text(sample_index());
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

TEST(BankIndexTest, TextsThatAreNoUsableIndexAreRejected) {
  using Kind = IndexRejection::Kind;
  const std::string good = bank_index_text(sample_index());
  const struct {
    const char* what;
    std::string text;
    Kind kind;
  } kCases[] = {
      {"empty", "", Kind::not_an_index},
      {"not JSON", "SHA256 " + kHashA + " x.qevspk\n", Kind::not_an_index},
      {"cut short", good.substr(0, good.size() / 2), Kind::not_an_index},
      {"an unknown field", with("\"version\"", "\"extra\": 1,\n  \"version\""), Kind::not_an_index},
      {"a field set twice", with("\"version\": 7", "\"version\": 7, \"version\": 9"), Kind::not_an_index},
      {"a negative size", with("\"size\": 2000", "\"size\": -1"), Kind::not_an_index},
      {"a NUL inside", with("Blank", std::string("Bl\0nk", 5)), Kind::not_an_index},
      {"no manifest", with("\"manifest\"", "\"manifesto\""), Kind::not_an_index},
      {"another format", with(kBankIndexFormat, "qev-preset-bank-index 2"), Kind::unknown_format},
      {"a path as a name", with("Blank.qevspk", "../Blank.qevspk"), Kind::bad_name},
      {"a folder in a name", with("Blank.qevspk", "x/Blank.qevspk"), Kind::bad_name},
      {"a control character", with("Blank.qevspk", "Bl\\u001bnk.qevspk"), Kind::bad_name},
      {"a bundle of another kind", with("Blank.qevspk", "Blank.exe"), Kind::bad_name},
      {"another manifest name", with("qev-preset-bank-manifest.bin", "other.bin"), Kind::bad_name},
      {"a name over 255 bytes", with("Blank.qevspk", std::string(250, 'x') + ".qevspk"), Kind::bad_name},
      {"an upper-case hash", with(kHashB, std::string(64, 'A')), Kind::bad_hash},
      {"a short hash", with(kHashB, kHashB.substr(1)), Kind::bad_hash},
      {"a bundle twice", with("Blank.qevspk", "Reef 12 Main.qevspk"), Kind::listed_twice},
  };
  for (const auto& c : kCases) {
    auto parsed = parse_bank_index(c.text);
    // Stops the test here when a text is accepted, since there would be no error to read on the
    // next line.
    ASSERT_FALSE(parsed) << c.what;
    EXPECT_EQ(parsed.error().kind, c.kind) << c.what << ": " << describe(parsed.error());
  }
}

// Keys made by the real openssl command, as the keeper makes them.
struct KeyPair {
  fs::path private_key;
  fs::path public_key;
};

// Writes <name>.pem and <name>.pub.pem into `folder`. A failed command is recorded as a test
// failure, but the paths are returned all the same, so callers assert that the keys load.
KeyPair make_key_pair(const fs::path& folder, const std::string& name) {
  KeyPair pair{folder / (name + ".pem"), folder / (name + ".pub.pem")};
  EXPECT_EQ(run_command({"openssl", "genpkey", "-algorithm", "ed25519", "-out", pair.private_key.string()}).exit_code, 0);
  // load_private_key refuses a key that others can read, so the mode is set here and not left to
  // the umask.
  EXPECT_EQ(::chmod(pair.private_key.c_str(), 0600), 0);
  EXPECT_EQ(
      run_command({"openssl", "pkey", "-in", pair.private_key.string(), "-pubout", "-out", pair.public_key.string()})
          .exit_code,
      0);
  return pair;
}

TEST(BankSigningTest, ASignatureHoldsForItsBytesAndKeyOnly) {
  TempDir dir;
  const KeyPair keeper = make_key_pair(dir.path(), "keeper");
  const KeyPair other = make_key_pair(dir.path(), "other");
  auto private_key = load_private_key(keeper.private_key);
  auto public_key = load_public_key(keeper.public_key);
  auto other_public = load_public_key(other.public_key);
  // Must come before the double dereferences below, which reach through the result to the key it
  // holds.
  ASSERT_TRUE(private_key && public_key && other_public);
  // Both halves of a pair give the same id, so the id written by the signer can be compared with
  // the public key a device has.
  EXPECT_EQ(key_id(**private_key), key_id(**public_key));
  EXPECT_NE(key_id(**other_public), key_id(**public_key));

  const std::string text = bank_index_text(sample_index());
  const Signature signature = sign_bytes(**private_key, text);
  const std::string signature_bytes(signature.begin(), signature.end());
  EXPECT_TRUE(signature_matches(**public_key, text, signature_bytes));
  EXPECT_FALSE(signature_matches(**other_public, text, signature_bytes));
  std::string changed = text;
  // `"version": ` is 11 characters long, so offset 11 is the digit. The text keeps its length and
  // stays valid JSON; only the signature can show the change.
  changed[changed.find("\"version\": 7") + 11] = '8';
  EXPECT_FALSE(signature_matches(**public_key, changed, signature_bytes));
  // An Ed25519 signature has 64 bytes. One of 63 and an empty one must simply not match.
  EXPECT_FALSE(signature_matches(**public_key, text, signature_bytes.substr(1)));
  EXPECT_FALSE(signature_matches(**public_key, text, ""));

  // The openssl command checks the same detached signature.
  write_file(dir.path() / "index.json", text);
  write_file(dir.path() / "index.json.sig", signature_bytes);
  // -rawin hands the command the message itself and not a digest of it, as Ed25519 signs the whole
  // message.
  EXPECT_EQ(run_command({"openssl", "pkeyutl", "-verify", "-pubin", "-inkey", keeper.public_key.string(), "-rawin",
                         "-in", (dir.path() / "index.json").string(), "-sigfile",
                         (dir.path() / "index.json.sig").string()})
                .exit_code,
            0);
}

TEST(BankSigningTest, KeyFilesThatCannotServeAreRefusedWithTheirReason) {
  TempDir dir;
  const KeyPair keeper = make_key_pair(dir.path(), "keeper");
  const fs::path shared = dir.path() / "shared.pem";
  fs::copy_file(keeper.private_key, shared);
  // The copy holds a good key, so its mode, which lets the group read it, is the only reason left
  // to refuse it.
  ASSERT_EQ(::chmod(shared.c_str(), 0640), 0);
  const fs::path rsa = dir.path() / "rsa.pem";
  ASSERT_EQ(run_command({"openssl", "genpkey", "-algorithm", "rsa", "-pkeyopt", "rsa_keygen_bits:1024", "-out",
                         rsa.string()})
                .exit_code,
            0);
  // The mode is right here, and likewise for the next two files, so that the refusal comes from
  // what the file holds and not from who may read it.
  ASSERT_EQ(::chmod(rsa.c_str(), 0600), 0);
  const fs::path locked = dir.path() / "locked.pem";
  ASSERT_EQ(run_command({"openssl", "genpkey", "-algorithm", "ed25519", "-aes-256-cbc", "-pass", "pass:secret",
                         "-out", locked.string()})
                .exit_code,
            0);
  ASSERT_EQ(::chmod(locked.c_str(), 0600), 0);
  const fs::path public_as_private = dir.path() / "public-only.pem";
  fs::copy_file(keeper.public_key, public_as_private);
  ASSERT_EQ(::chmod(public_as_private.c_str(), 0600), 0);
  const fs::path fifo = dir.path() / "fifo.pem";
  // Opening a pipe for reading normally waits for a writer, and none ever comes here. A loader
  // that just opened the file would hang the test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  const struct {
    const char* what;
    fs::path file;
    bool private_key;
    KeyProblem problem;
  } kCases[] = {
      {"missing", dir.path() / "none.pem", true, KeyProblem::cannot_read},
      {"a named pipe", fifo, true, KeyProblem::cannot_read},
      {"a folder", dir.path(), false, KeyProblem::cannot_read},
      {"readable by the group", shared, true, KeyProblem::readable_by_others},
      {"a public key as the private one", public_as_private, true, KeyProblem::not_a_key},
      {"a private key as the public one", keeper.private_key, false, KeyProblem::not_a_key},
      {"protected by a pass phrase", locked, true, KeyProblem::not_a_key},
      {"an RSA key", rsa, true, KeyProblem::not_ed25519},
  };
  for (const auto& c : kCases) {
    // Each file is loaded once to see whether it works and, if not, again for the error. An empty
    // optional means that the key loaded, which the assertion below treats as a failure.
    const auto problem = c.private_key ? (load_private_key(c.file) ? std::optional<KeyProblem>()
                                                                     : std::optional(load_private_key(c.file).error()))
                                       : (load_public_key(c.file) ? std::optional<KeyProblem>()
                                                                  : std::optional(load_public_key(c.file).error()));
    ASSERT_TRUE(problem.has_value()) << c.what;
    EXPECT_EQ(*problem, c.problem) << c.what;
  }
  // What the keeper is told names the file, never the key's bytes.
  const std::string line = describe(KeyProblem::readable_by_others, shared, true);
  EXPECT_NE(line.find("shared.pem"), std::string::npos) << line;
  EXPECT_NE(line.find("chmod 600"), std::string::npos) << line;
}

TEST(BankSigningTest, HashesAgreeWithTheOpensslCommandWhetherFedWholeOrInPieces) {
  TempDir dir;
  std::string bytes;
  for (int i = 0; i < 100000; ++i) {
    // The largest product, 99,999 * 7919, is about 792 million and fits in an int. The values run
    // from 0 to 250 and repeat every 251 bytes, so the pieces of 4096 bytes below do not all look
    // alike.
    bytes += static_cast<char>(i * 7919 % 251);
  }
  write_file(dir.path() / "data", bytes);
  const auto run = run_command({"openssl", "dgst", "-sha256", "-r", (dir.path() / "data").string()});
  ASSERT_EQ(run.exit_code, 0);
  // With -r the digest comes first on the line, followed by the file's name; its 64 hexadecimal
  // digits are all that is compared.
  const std::string expected = run.out.substr(0, 64);
  EXPECT_EQ(sha256_hex(bytes), expected);
  Sha256 hash;
  for (std::size_t at = 0; at < bytes.size(); at += 4096) {
    // 100,000 bytes make 24 full pieces and a last one of 1696, which std::min keeps from running
    // past the end.
    hash.update(bytes.data() + at, std::min<std::size_t>(4096, bytes.size() - at));
  }
  EXPECT_EQ(hash.finish_hex(), expected);
  EXPECT_EQ(hash.finish_hex(), sha256_hex("")) << "the hash starts anew after finish";
}

TEST(BankTrustTest, AnIndexIsAcceptedOnlyWhenSignedByTheTrustedKeyCurrentAndNotOlder) {
  TempDir dir;
  const KeyPair keeper = make_key_pair(dir.path(), "keeper");
  const KeyPair other = make_key_pair(dir.path(), "other");
  auto private_key = load_private_key(keeper.private_key);
  auto other_private = load_private_key(other.private_key);
  auto trusted = load_public_key(keeper.public_key);
  ASSERT_TRUE(private_key && other_private && trusted);

  BankIndex index = sample_index();
  index.valid_until = 2000;
  const auto signed_by = [&](const PrivateKey& key, BankIndex of) {
    of.key_id = key_id(key);
    const std::string text = bank_index_text(of);
    const Signature signature = sign_bytes(key, text);
    return FetchedIndex{text, std::string(signature.begin(), signature.end()), {}, {}};
  };
  const FetchedIndex good = signed_by(**private_key, index);
  FetchedIndex changed = good;
  changed.text->replace(changed.text->find("\"version\": 7"), 12, "\"version\": 9");

  using Kind = IndexRefusal::Kind;
  const struct {
    const char* what;
    FetchedIndex fetched;
    std::uint64_t now;
    std::uint64_t accepted;
    std::optional<Kind> refused;
  } kCases[] = {
      {"signed, current, as new as the last", good, 1000, 7, std::nullopt},
      {"signed, newer than the last", good, 2000, 6, std::nullopt},
      {"no index", FetchedIndex{std::nullopt, good.signature, {}, {}}, 1000, 0, Kind::index_missing},
      {"no signature", FetchedIndex{good.text, std::nullopt, {}, {}}, 1000, 0, Kind::signature_missing},
      {"the index's transfer failed", FetchedIndex{std::nullopt, good.signature, "status 500", ""}, 1000, 0,
       Kind::unfetched},
      {"the signature's transfer failed", FetchedIndex{good.text, std::nullopt, "", "status 500"}, 1000, 0,
       Kind::unfetched},
      {"changed after signing", changed, 1000, 0, Kind::signature_wrong},
      {"a signature of other bytes", FetchedIndex{good.text, std::string(64, 'x'), {}, {}}, 1000, 0, Kind::signature_wrong},
      {"signed by another key", signed_by(**other_private, index), 1000, 0, Kind::other_key},
      {"expired", good, 2001, 0, Kind::expired},
      {"older than the last accepted", good, 1000, 8, Kind::rollback},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    auto accepted = accept_index(c.fetched, **trusted, c.now, c.accepted);
    if (!c.refused) {
      ASSERT_TRUE(accepted) << describe(accepted.error(), keeper.public_key);
      EXPECT_EQ(accepted->version, 7u);
    } else {
      ASSERT_FALSE(accepted);
      EXPECT_EQ(accepted.error().kind, *c.refused) << describe(accepted.error(), keeper.public_key);
    }
  }
}

TEST(BankTrustTest, TheManifestMustBeTheOneListedAndListTheIndexsBundlesExactly) {
  const std::string manifest = "manifest bytes";
  BankIndex made = sample_index();
  // Size and hash are worked out from the bytes, so the unaltered case matches. The names are
  // passed separately, so the bytes need not be a real manifest.
  made.manifest = {"qev-preset-bank-manifest.bin", manifest.size(), sha256_hex(manifest)};
  // As a device has it: read from its text.
  auto parsed = parse_bank_index(bank_index_text(made));
  ASSERT_TRUE(parsed);
  const BankIndex& index = *parsed;
  const std::vector<std::string> all{"Blank.qevspk", "Köln Ø.qevspk", "Reef 12 Main.qevspk"};
  using Kind = IndexMismatch::Kind;
  // "manifest bytez" has the same 14 bytes as the original, so only the hash can tell it apart,
  // while the cut one differs in size as well. The last two cases go in opposite directions:
  // not_in_index is a name only the manifest has, not_in_manifest one that only the index has.
  const struct {
    const char* what;
    std::string bytes;
    std::vector<std::string> names;
    std::optional<Kind> mismatch;
  } kCases[] = {
      {"the same", manifest, all, std::nullopt},
      {"each name once however often listed", manifest, {"Blank.qevspk", "Blank.qevspk", "Köln Ø.qevspk", "Reef 12 Main.qevspk"},
       std::nullopt},
      {"other manifest bytes of the same size", "manifest bytez", all, Kind::manifest_differs},
      {"a manifest cut short", manifest.substr(1), all, Kind::manifest_differs},
      {"a bundle more", manifest, {"Blank.qevspk", "Köln Ø.qevspk", "Reef 12 Main.qevspk", "Zed.qevspk"},
       Kind::not_in_index},
      {"a bundle fewer", manifest, {"Blank.qevspk", "Reef 12 Main.qevspk"}, Kind::not_in_manifest},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    auto matched = manifest_matches(index, c.bytes, c.names);
    EXPECT_EQ(matched.ok(), !c.mismatch.has_value());
    // The error is read only when there is one; if the outcome is not the expected one, the line
    // above has already recorded that.
    if (!matched && c.mismatch) {
      EXPECT_EQ(matched.error().kind, *c.mismatch) << describe(matched.error());
    }
  }
}

TEST(BankTrustTest, TheRecordKeepsTheHighestVersionPerHostAndSurvivesDamage) {
  TempDir dir;
  const std::string host = "https://bank.example/";
  // The line break inside this host would start a line of its own if it were written as it is. The
  // lookup of "forged" and the count of lines below check that it does not.
  const std::string mirror = "http://mirror.example/\nforged 99 line";
  // A host without a record, here before any record file exists, counts as version 0.
  EXPECT_EQ(accepted_version(dir.path(), host), 0u);
  std::error_code error;
  ASSERT_TRUE(record_accepted_version(dir.path(), host, 5, error)) << error.message();
  ASSERT_TRUE(record_accepted_version(dir.path(), mirror, 2, error)) << error.message();
  // Recording a lower version succeeds but changes nothing: the 5 stays.
  ASSERT_TRUE(record_accepted_version(dir.path(), host, 3, error)) << error.message();
  EXPECT_EQ(accepted_version(dir.path(), host), 5u) << "never lowered";
  EXPECT_EQ(accepted_version(dir.path(), mirror), 2u);
  EXPECT_EQ(accepted_version(dir.path(), "forged"), 0u);
  const std::string record = read_file(dir.path() / kAcceptedVersionsFileName);
  // One line for each host: three calls for two hosts leave two lines.
  EXPECT_EQ(std::count(record.begin(), record.end(), '\n'), 2) << record;

  write_file(dir.path() / kAcceptedVersionsFileName, std::string("\xff\x00garbage 99999999999999999999999 x\n"));
  // A record that cannot be read counts as none and gives 0, and the next call can record a
  // version again.
  EXPECT_EQ(accepted_version(dir.path(), host), 0u);
  ASSERT_TRUE(record_accepted_version(dir.path(), host, 6, error)) << error.message();
  EXPECT_EQ(accepted_version(dir.path(), host), 6u);
}

}  // namespace
