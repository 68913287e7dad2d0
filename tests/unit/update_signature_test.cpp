// minisign signatures made by the real minisign program, checked by our verifier.
#include <gtest/gtest.h>

#include <optional>

#include "support/update_fixtures.hpp"
#include "update/manifest.hpp"
#include "update/minisign.hpp"

namespace zelbra::update {
namespace {

using testing::LoggingTempDir;
using testing::MinisignKeyPair;

// Checks the verifier, the base64 decoder and the manifest parser on their own, without a server
// or an installed tree. For signatures, the real minisign program makes a key pair and signs an
// archive, and the verifier must either return the signed comment or name the reason for refusing.
// Many tests alter one part of a valid signature and leave the rest intact, so that the expected
// message shows which test refused it. The base64 and manifest tests need no keys and run as
// tables of inputs.
class UpdateSignature : public ::testing::Test {
 protected:
  LoggingTempDir tmp;
  MinisignKeyPair keys{tmp / "keys"};
  MinisignKey key = MinisignKey::from_setting(encode_base64(keys.public_text())).value();
  const std::string archive = testing::release_archive("0.1.19");
};

TEST_F(UpdateSignature, PrehashedAndLegacySignaturesVerify) {
  for (bool legacy : {false, true}) {
    const auto signature = keys.sign(archive, "timestamp:1 file:zelbra.tar.gz", legacy);
    // A signature file keeps its data on the second line, between the first and second newline.
    // Adding 1 steps over the newline that find() stopped at.
    const auto first = signature.find('\n') + 1;
    const auto line = signature.substr(first, signature.find('\n', first) - first);
    // The first two decoded bytes name the algorithm: \"Ed\" signs the file itself, \"ED\" its
    // hash. Without this test both rounds could end up using the same kind and the loop would
    // cover only one.
    EXPECT_EQ(decode_base64(line).value().substr(0, 2), legacy ? "Ed" : "ED") << "minisign chose another algorithm";
    auto verified = key.verify(archive, signature);
    ASSERT_TRUE(verified.ok()) << (legacy ? "legacy: " : "prehashed: ") << verified.error();
    EXPECT_EQ(*verified, "timestamp:1 file:zelbra.tar.gz");  // the signed comment, for the caller to check
  }
}

TEST_F(UpdateSignature, TamperedArchiveFails) {
  for (bool legacy : {false, true}) {
    const auto signature = keys.sign(archive, "timestamp:1", legacy);
    std::string tampered = archive;
    // One flipped bit in the middle is the smallest possible change, and it must be refused by
    // both kinds of signature.
    tampered[tampered.size() / 2] ^= 0x01;
    auto verified = key.verify(tampered, signature);
    ASSERT_FALSE(verified.ok());
    EXPECT_EQ(verified.error(), "signature verification failed: the file does not match its signature");
  }
}

TEST_F(UpdateSignature, TamperedTrustedCommentFails) {
  auto signature = keys.sign(archive, "timestamp:1 file:zelbra-0.1.19.tar.gz");
  // The replacement has the same six characters, so the layout stays valid. The archive is
  // untouched and its own signature still holds, so only the second signature, which covers the
  // comment, can fail.
  const auto at = signature.find("0.1.19");
  ASSERT_NE(at, std::string::npos);
  signature.replace(at, 6, "0.1.99");
  auto verified = key.verify(archive, signature);
  ASSERT_FALSE(verified.ok());
  EXPECT_EQ(verified.error(), "signature verification failed: the trusted comment does not match its signature");
}

TEST_F(UpdateSignature, SignatureByAnotherKeyFailsNamingBothKeys) {
  MinisignKeyPair other{tmp / "other"};
  const auto signature = other.sign(archive);
  auto verified = key.verify(archive, signature);
  ASSERT_FALSE(verified.ok());
  // parse() takes the text of the key file as minisign writes it, while from_setting() expects
  // that text wrapped in base64.
  auto other_key = MinisignKey::parse(other.public_text()).value();
  EXPECT_EQ(verified.error(),
            "signature made with key " + other_key.key_id_hex() + ", expected key " + key.key_id_hex());
  // The id we print is the one minisign prints.
  EXPECT_NE(keys.public_text().find(key.key_id_hex()), std::string::npos);
}

TEST(UpdateSignatureKeyId, PrintedWithoutLeadingZerosLikeMinisign) {
  // Id bytes 01 00 00 00 00 00 00 0F: the number 0x0F00000000000001, which minisign
  // prints as 15 digits. One key in sixteen has such an id.
  auto key = MinisignKey::parse(
      "untrusted comment: minisign public key F00000000000001\n"
      "RWQBAAAAAAAADwABAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR4f\n");
  ASSERT_TRUE(key.ok()) << key.error();
  // The id's last byte, 0F, is the most significant one, so padding to 16 digits would give
  // 0F00000000000001 and no longer match what minisign prints.
  EXPECT_EQ(key->key_id_hex(), "F00000000000001");
}

TEST_F(UpdateSignature, ForeignKeyIdWithOurKeyIdPatchedInStillFails) {
  // A signature by another key relabelled with our key id: the ids match, the
  // signature does not.
  MinisignKeyPair other{tmp / "other"};
  // Starts from a valid signature by the other key, so that after the relabelling the key id no
  // longer gives it away and the cryptographic test has to.
  auto signature = other.sign(archive);
  const auto first = signature.find('\n') + 1;
  const auto end = signature.find('\n', first);
  auto raw = decode_base64(signature.substr(first, end - first)).value();
  // The key line is 56 base64 characters, which decode to 42 bytes: 2 for the algorithm, 8 for the
  // key id and 32 for the key itself.
  auto ours = decode_base64(keys.public_text().substr(keys.public_text().find('\n') + 1, 56)).value();
  // The id sits at the same place in a signature, after the two algorithm bytes, so bytes 2 to 9
  // can be copied straight across.
  raw.replace(2, 8, ours.substr(2, 8));
  signature.replace(first, end - first, encode_base64(raw));
  auto verified = key.verify(archive, signature);
  ASSERT_FALSE(verified.ok());
  EXPECT_EQ(verified.error(), "signature verification failed: the file does not match its signature");
}

TEST_F(UpdateSignature, MalformedSignatureTextsFailClearly) {
  // The third case below cuts this text before its trusted comment. It searches from the end
  // because \"untrusted comment:\" on the first line contains the same words, and a search from
  // the front would stop there.
  const auto good = keys.sign(archive);
  const std::string cases[] = {
      "",
      "not a signature",
      good.substr(0, good.rfind("trusted comment:")),
      "untrusted comment: x\n!!!!\ntrusted comment: y\nAAAA\n",
  };
  for (const auto& text : cases) {
    auto verified = key.verify(archive, text);
    ASSERT_FALSE(verified.ok()) << text;
    EXPECT_EQ(verified.error().rfind("invalid signature file", 0), 0u) << verified.error();
  }
}

// Standard base64 with padding and nothing else: libsodium alone would take some bytes
// outside the alphabet for letters (found by fuzz_update_manifest).
TEST(Base64, OnlyTheAlphabetWithItsPaddingDecodes) {
  struct Case {
    std::string text;
    std::optional<std::string> decoded;  // none: refused
  };
  // The literal with \\x80 is split in two because a hex escape takes in every hex digit that
  // follows, and the b of bG8= is one. After \\xc7 comes a g, which is not, so that literal needs
  // no split.
  const Case cases[] = {
      {"aGVsbG8gd29ybGQ=", "hello world"},
      {"aGk=", "hi"},
      {"", ""},
      {"aGVsbG\xc7gd29ybGQ=", std::nullopt},
      {"aGVs\x80" "bG8=", std::nullopt},
      {"aGVs bG8=", std::nullopt},
      {"aGVsbG8", std::nullopt},
      {"aGk===", std::nullopt},
      {"aG=k", std::nullopt},
      {"aGk-", std::nullopt},
  };
  for (const auto& c : cases) {
    auto decoded = decode_base64(c.text);
    // Compares success with the expectation first and stops on a mismatch, so the value is read
    // only where both sides have one.
    ASSERT_EQ(decoded.ok(), c.decoded.has_value()) << c.text;
    if (c.decoded) {
      EXPECT_EQ(*decoded, *c.decoded) << c.text;
    }
  }
}

TEST_F(UpdateSignature, KeySettingMustBeBase64OfAPublicKeyFile) {
  EXPECT_TRUE(MinisignKey::from_setting(encode_base64(keys.public_text())).ok());
  // The last entry is a valid key file with a further line added: extra text after the key is
  // refused and not ignored.
  const std::string bad[] = {"", "not base64!", encode_base64("untrusted comment: x\nAAAA\n"),
                             encode_base64(keys.public_text() + "RWQextra\n")};
  for (const auto& setting : bad) {
    auto parsed = MinisignKey::from_setting(setting);
    ASSERT_FALSE(parsed.ok()) << setting;
    EXPECT_EQ(parsed.error().rfind("invalid", 0), 0u) << parsed.error();
  }
}

// --- the manifest ----------------------------------------------------------------

TEST(UpdateManifest, ReadsThisPlatformsRelease) {
  const std::string sig = encode_base64("untrusted comment: x\nsig\n");
  // Two platforms are listed with different addresses, so taking the first entry instead of the
  // requested one would show. The signature is spliced in as base64 and must come out decoded.
  const std::string body = R"({"version":"0.1.19","notes":"Poprawki","pub_date":"2026-12-01T10:00:00Z",
    "platforms":{"darwin-aarch64":{"url":"https://u/mac.tar.gz","signature":"eA=="},
                 "linux-x86_64":{"url":"https://u/linux.tar.gz","signature":")" + sig + R"("}}})";
  auto release = parse_manifest(body, "linux-x86_64");
  ASSERT_TRUE(release.ok()) << release.error();
  EXPECT_EQ(release->version, "0.1.19");
  EXPECT_EQ(release->notes, "Poprawki");
  EXPECT_EQ(release->pub_date, "2026-12-01T10:00:00Z");
  EXPECT_EQ(release->url, "https://u/linux.tar.gz");
  EXPECT_EQ(release->signature, "untrusted comment: x\nsig\n");

  // Leaves out notes and pub_date: they are optional, and missing notes read as an empty string.
  auto minimal = parse_manifest(R"({"version":"1.0.0","platforms":{"p":{"url":"http://h/a","signature":"eA=="}}})", "p");
  ASSERT_TRUE(minimal.ok()) << minimal.error();
  EXPECT_EQ(minimal->notes, "");
}

TEST(UpdateManifest, BadManifestsFailNamingTheProblem) {
  struct Case {
    const char* body;
    const char* error;
  };
  // Each body is meant to break one rule, and error is the start of the expected message. A
  // repeated \"version\" is refused instead of letting 1.0.0 or 9.0.0 win. A manifest that merely
  // lacks this platform gets a message of its own, without the word \"invalid\", as the manifest
  // itself may be in order.
  const Case cases[] = {
      {"", "invalid update manifest: "},
      {"[]", "invalid update manifest: expected a JSON object"},
      {R"({"platforms":{}})", "invalid update manifest: missing \"version\""},
      {R"({"version":1,"platforms":{}})", "invalid update manifest: \"version\" must be a string"},
      {R"({"version":"latest","platforms":{}})", "invalid update manifest: invalid version \"latest\""},
      {R"({"version":"1.0.0","version":"9.0.0","platforms":{}})", "invalid update manifest: duplicate"},
      {R"({"version":"1.0.0","notes":5,"platforms":{}})", "invalid update manifest: \"notes\" must be a string"},
      {R"({"version":"1.0.0"})", "invalid update manifest: missing \"platforms\""},
      {R"({"version":"1.0.0","platforms":[]})", "invalid update manifest: \"platforms\" must be an object"},
      {R"({"version":"1.0.0","platforms":{"other":{}}})", "update manifest has no release for platform p"},
      {R"({"version":"1.0.0","platforms":{"p":"x"}})", "invalid update manifest: platform p must be an object"},
      {R"({"version":"1.0.0","platforms":{"p":{"signature":"eA=="}}})",
       "invalid update manifest: missing \"url\" for platform p"},
      {R"({"version":"1.0.0","platforms":{"p":{"url":"file:///etc/passwd","signature":"eA=="}}})",
       "invalid update manifest: \"url\" for platform p is not an http(s) address"},
      {R"({"version":"1.0.0","platforms":{"p":{"url":"https://h/a"}}})",
       "invalid update manifest: missing \"signature\" for platform p"},
      {R"({"version":"1.0.0","platforms":{"p":{"url":"https://h/a","signature":"%%"}}})",
       "invalid update manifest: \"signature\" for platform p is not base64 text"},
  };
  for (const auto& c : cases) {
    auto release = parse_manifest(c.body, "p");
    ASSERT_FALSE(release.ok()) << c.body;
    EXPECT_EQ(release.error().rfind(c.error, 0), 0u) << c.body << " -> " << release.error();
  }
}

}  // namespace
}  // namespace zelbra::update
