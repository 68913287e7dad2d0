// What the update check reads from outside: the manifest, the versions in it, base64,
// minisign public keys and signature files.
// First byte % 5: 0 manifest, 1 two versions, 2 base64, 3 a public key and a signature
// file against it, 4 a real signature (made here with a fixed key) damaged by the input.
#include <boost/json/object.hpp>
#include <fmt/format.h>
#include <sodium.h>

#include "fuzz/fuzz_support.hpp"
#include "update/manifest.hpp"
#include "update/minisign.hpp"
#include "update/version.hpp"
#include "util/strict_json.hpp"

namespace {

using namespace zelbra;
using namespace zelbra::update;

// Both the parse and the manifest written back use this one key, so the round trip looks up the
// same platform entry.
constexpr std::string_view kPlatform = "linux-x86_64";

void manifest(std::string_view body) {
  auto release = parse_manifest(body, kPlatform);
  if (!release) {
    FUZZ_CHECK(release.error().size() <= 400, release.error().substr(0, 500));
    return;
  }
  FUZZ_CHECK(parse_version(release->version).ok(), release->version);
  FUZZ_CHECK(!release->signature.empty(), body);
  FUZZ_CHECK(release->url.starts_with("http:") || release->url.starts_with("https:"), release->url);
  // Written back, the manifest reads as the same release.
  boost::json::object written{
      {"version", release->version},
      {"notes", release->notes},
      {"pub_date", release->pub_date},
      {"platforms",
       boost::json::object{{kPlatform, boost::json::object{{"url", release->url},
                                                           {"signature", encode_base64(release->signature)}}}}}};
  // The release holds its signature decoded, so it was encoded again above. Without that step the
  // second parse would not give back the same bytes.
  const std::string text = json::serialize(written);
  auto again = parse_manifest(text, kPlatform);
  FUZZ_CHECK(again && again->version == release->version && again->notes == release->notes &&
                 again->pub_date == release->pub_date && again->url == release->url &&
                 again->signature == release->signature,
             text);
}

// Spells a version from its parts: 1, 2, 3 with pre-release parts rc and 1 and build 5 gives
// 1.2.3-rc.1+5. The first pre-release part gets a dash, later ones a dot, and an empty build adds
// no plus sign.
std::string render(const Version& v) {
  std::string out = fmt::format("{}.{}.{}", v.major, v.minor, v.patch);
  for (std::size_t i = 0; i < v.pre_release.size(); ++i) out += (i == 0 ? "-" : ".") + v.pre_release[i];
  if (!v.build.empty()) out += "+" + v.build;
  return out;
}

// Reduces a comparison result to -1, 0 or 1, so that two results can be compared by direction
// whatever their size.
int sign(int n) { return (n > 0) - (n < 0); }

void versions(fuzz::Input& in) {
  const std::string_view a_text = in.text(64);
  const std::string_view b_text = in.rest();
  auto a = parse_version(a_text);
  auto b = parse_version(b_text);
  if (a) {
    // Strict: the text is exactly what the parts spell.
    FUZZ_CHECK(render(*a) == a_text, render(*a));
    FUZZ_CHECK(compare_versions(*a, *a) == 0, a_text);
  }
  if (a && b) {
    const int ab = sign(compare_versions(*a, *b));
    // Swapping the arguments must flip the order, and equal versions must give 0 both ways.
    FUZZ_CHECK(ab == -sign(compare_versions(*b, *a)), b_text);
    auto newer = is_newer(a_text, b_text);
    // Equal versions are not newer: ab is 0 then, and the answer must be a plain false.
    FUZZ_CHECK(newer && *newer == (ab > 0), b_text);
  } else {
    auto newer = is_newer(a_text, b_text);
    // If either text is not a version, the call must fail, not answer false.
    FUZZ_CHECK(!newer, b_text);
  }
}

void base64(std::string_view text) {
  auto decoded = decode_base64(text);
  // Only the canonical spelling is accepted: it is what encoding gives back.
  if (decoded) FUZZ_CHECK(encode_base64(*decoded) == text, text);
  // The other direction takes the raw input as bytes to encode, so it runs even when the input is
  // not base64 itself.
  auto round = decode_base64(encode_base64(text));
  FUZZ_CHECK(round && *round == text, text);
}

void key_and_signature(fuzz::Input& in) {
  const std::string_view key_text = in.text(255);
  const std::string_view data = in.text(64);
  const std::string_view signature = in.rest();
  // The same text goes through both ways of reading a key, and each may refuse it independently.
  for (auto key : {MinisignKey::parse(key_text), MinisignKey::from_setting(key_text)}) {
    if (!key) continue;
    // A key id is 8 bytes, so at most 16 hex digits.
    FUZZ_CHECK(key->key_id_hex().size() <= 16, key->key_id_hex());
    (void)key->verify(data, signature);
  }
}

// One key pair for the whole run, from a fixed seed: the harness signs with it.
struct TestKey {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  // The same id goes into the key text and into each signature line, so the two name the same key.
  unsigned char id[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  std::string key_text;
  TestKey() {
    // Must run before other libsodium calls. It returns 1 when already initialised, so only a
    // negative result is a failure.
    if (sodium_init() < 0) std::abort();
    unsigned char seed[crypto_sign_SEEDBYTES] = {42};
    crypto_sign_seed_keypair(pk, sk, seed);
    // The encoded key is 2 bytes of algorithm tag, 8 of id and 32 of public key, 42 in all.
    std::string raw = "Ed";
    raw.append(reinterpret_cast<const char*>(id), 8);
    raw.append(reinterpret_cast<const char*>(pk), sizeof pk);
    key_text = "untrusted comment: fuzz key\n" + encode_base64(raw) + "\n";
  }
};

void damaged_signature(fuzz::Input& in) {
  static const TestKey test_key;
  const std::string data(in.text(64));
  const std::string comment(in.text(64));
  // A line break would split the trusted comment line, and the file would be malformed before any
  // damage.
  if (comment.find('\n') != std::string::npos || comment.find('\r') != std::string::npos) return;
  const bool prehashed = in.byte() & 1;

  unsigned char signature[crypto_sign_BYTES];
  if (prehashed) {
    unsigned char hash[crypto_generichash_BYTES_MAX];
    // The prehashed form signs the 64-byte BLAKE2b hash of the data instead of the data itself.
    crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
    crypto_sign_detached(signature, nullptr, hash, sizeof hash, test_key.sk);
  } else {
    crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                         test_key.sk);
  }
  // The second signature covers the first one followed by the comment, which ties the comment to
  // this signature.
  std::string global_input(reinterpret_cast<const char*>(signature), sizeof signature);
  global_input += comment;
  unsigned char global[crypto_sign_BYTES];
  crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(global_input.data()),
                       global_input.size(), test_key.sk);
  // The tag tells the verifier which form was signed, so it must follow the same choice as the
  // branch above.
  std::string sig_line = prehashed ? "ED" : "Ed";
  sig_line.append(reinterpret_cast<const char*>(test_key.id), 8);
  sig_line.append(reinterpret_cast<const char*>(signature), sizeof signature);
  const std::string file = "untrusted comment: signature\n" + encode_base64(sig_line) + "\ntrusted comment: " +
                           comment + "\n" + encode_base64(std::string(reinterpret_cast<const char*>(global), sizeof global)) +
                           "\n";

  auto key = MinisignKey::parse(test_key.key_text);
  FUZZ_CHECK(key.ok(), test_key.key_text);
  auto whole = key->verify(data, file);
  // The undamaged file has to verify first and return its comment; otherwise the checks on the
  // damaged one would prove little.
  FUZZ_CHECK(whole && *whole == comment, file);

  // Uses up the rest of the input. The damage may also leave the file whole, so the check with
  // other data below meets intact signatures too.
  const std::string damaged = fuzz::damage(file, in);
  auto checked = key->verify(data, damaged);
  // A signature file that still verifies vouches for the same comment.
  if (checked) FUZZ_CHECK(*checked == comment, damaged);
  // Other data never verifies.
  if (!data.empty()) {
    std::string other = data;
    // Flips the lowest bit of the first byte, so the data has the same length but always differs;
    // empty data has no byte to flip.
    other[0] = static_cast<char>(other[0] ^ 1);
    FUZZ_CHECK(!key->verify(other, damaged), damaged);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  // A first byte of 7 gives 2, the base64 check. An empty input reads as 0 and tests an empty
  // manifest.
  switch (in.byte() % 5) {
    case 0:
      manifest(in.rest());
      break;
    case 1:
      versions(in);
      break;
    case 2:
      base64(in.rest());
      break;
    case 3:
      key_and_signature(in);
      break;
    default:
      damaged_signature(in);
      break;
  }
  return 0;
}
