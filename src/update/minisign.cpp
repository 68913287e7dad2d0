/*
 * Checks Ed25519 signatures in minisign's text format through libsodium and converts base64 both
 * ways. A key is parsed once from its text and can then verify any number of files. Verification
 * moves from the layout to the key id, then to the signature over the data, then to the one over
 * the comment, and returns the comment only when all of them hold. Decoding and verifying first
 * make sure that libsodium is initialised.
 */
#include "update/minisign.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <cstring>
#include <mutex>
#include <vector>

namespace zelbra::update {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
// The final space belongs to the prefix: verify cuts off exactly this much, and the rest must
// match the signed bytes exactly.
constexpr std::string_view kTrusted = "trusted comment: ";
// Both blobs start with a two-byte algorithm and an eight-byte key id, so the key or the signature
// begins at offset 10.
constexpr std::size_t kKeyBytes = 2 + 8 + crypto_sign_PUBLICKEYBYTES;  // 42
constexpr std::size_t kSigBytes = 2 + 8 + crypto_sign_BYTES;           // 74

// call_once makes threads that arrive together wait for one initialisation. Its outcome is kept,
// so a failure is not retried. sodium_init returns 1 when the library was already set up, hence
// the >= 0.
bool sodium_ready() {
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] { ready = sodium_init() >= 0; });
  return ready;
}

// The lines are views into `text`, which must outlive them. Both "\n" and "\r\n" endings work.
// Blank lines at the end are dropped, but those elsewhere stay and count towards the number of
// lines the callers demand.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    auto line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

std::string hex_id(const unsigned char* id) {
  // minisign reads the id as a little-endian number and prints it in hex without
  // leading zeros; so do we, so the ids in our errors match its key files.
  std::uint64_t value = 0;
  // Runs from the last byte to the first: an id of 01 02 followed by six zero bytes becomes 0x0201
  // and prints as "201".
  for (int i = 7; i >= 0; --i) value = (value << 8) | id[i];
  return fmt::format("{:X}", value);
}

// libsodium's decoder takes some bytes outside the alphabet for letters, so the text is
// checked first: letters, digits, '+' and '/', then at most two '=' at the end.
bool is_base64_text(std::string_view text) {
  // Without '=' the position is npos and the body is the whole text. Whether the padding fits the
  // length is left to the decoder: "QQ=" passes here and fails there.
  const auto padding = text.find('=');
  const std::string_view body = text.substr(0, padding);
  if (padding != std::string_view::npos) {
    const std::string_view tail = text.substr(padding);
    if (tail != "=" && tail != "==") return false;
  }
  for (const char c : body) {
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (!letter) return false;
  }
  return true;
}

}  // namespace

Result<std::string> decode_base64(std::string_view text) {
  if (!sodium_ready()) return fail("libsodium could not be initialised");
  if (!is_base64_text(text)) return fail("not valid base64");
  // Four characters carry three bytes, and the extra three leave room for an incomplete last
  // group. A key line of 56 characters gets 45 bytes, of which 42 are used.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  // Since `end` is passed, libsodium does not report leftover characters as an error; comparing it
  // with the end of the text does.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                        nullptr, &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return fail("not valid base64");
  }
  out.resize(length);
  return out;
}

std::string encode_base64(std::string_view bytes) {
  // The macro's length includes a terminating null, which the resize below cuts off: one byte
  // needs 5 here and ends as 4 characters.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

// The comment line is optional, so a bare key line is accepted too.
Result<MinisignKey> MinisignKey::parse(std::string_view text) {
  auto lines = lines_of(text);
  if (!lines.empty() && lines.front().starts_with(kUntrusted)) lines.erase(lines.begin());
  if (lines.size() != 1) return fail("invalid minisign public key: expected one key line");
  auto raw = decode_base64(lines.front());
  if (!raw) return fail("invalid minisign public key: " + raw.error());
  // The size test comes first because both copies below read fixed lengths from the blob.
  if (raw->size() != kKeyBytes || raw->compare(0, 2, "Ed") != 0) {
    return fail("invalid minisign public key: not an Ed25519 key");
  }
  MinisignKey key;
  std::memcpy(key.key_id_.data(), raw->data() + 2, 8);
  std::memcpy(key.public_key_.data(), raw->data() + 10, crypto_sign_PUBLICKEYBYTES);
  return key;
}

// Undoes two layers: the setting is base64 of the whole key text, and the key line inside that
// text is base64 again.
Result<MinisignKey> MinisignKey::from_setting(std::string_view base64_text) {
  // Tolerate the line break `base64` adds at the end.
  while (!base64_text.empty() && (base64_text.back() == '\n' || base64_text.back() == '\r' || base64_text.back() == ' ')) {
    base64_text.remove_suffix(1);
  }
  auto text = decode_base64(base64_text);
  if (!text) return fail("invalid update public key setting: " + text.error());
  return parse(*text);
}

std::string MinisignKey::key_id_hex() const { return hex_id(key_id_.data()); }

Result<std::string> MinisignKey::verify(std::string_view data, std::string_view signature_text) const {
  if (!sodium_ready()) return fail("libsodium could not be initialised");
  const auto lines = lines_of(signature_text);
  // Fixes the layout at four lines, so the indexing below stays in range.
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
    return fail("invalid signature file: expected untrusted comment, signature, trusted comment, global signature");
  }
  auto sig = decode_base64(lines[1]);
  if (!sig || sig->size() != kSigBytes) return fail("invalid signature file: malformed signature line");
  const std::string_view algorithm(sig->data(), 2);
  // "ED" means that the signature covers a 64-byte BLAKE2b hash of the data, "Ed" that it covers
  // the data itself.
  const bool prehashed = algorithm == "ED";
  if (!prehashed && algorithm != "Ed") return fail("invalid signature file: unknown signature algorithm");
  const auto* sig_bytes = reinterpret_cast<const unsigned char*>(sig->data());
  // Compared before the signature so that a wrong key is reported as such, not as a damaged file.
  // The id is only a label; a match proves nothing by itself.
  if (std::memcmp(sig_bytes + 2, key_id_.data(), 8) != 0) {
    return fail(fmt::format("signature made with key {}, expected key {}", hex_id(sig_bytes + 2), key_id_hex()));
  }
  auto global = decode_base64(lines[3]);
  if (!global || global->size() != crypto_sign_BYTES) {
    return fail("invalid signature file: malformed global signature line");
  }

  const unsigned char* signature = sig_bytes + 10;
  int verified = -1;
  if (prehashed) {
    unsigned char hash[crypto_generichash_BYTES_MAX];
    crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
    verified = crypto_sign_verify_detached(signature, hash, sizeof hash, public_key_.data());
  } else {
    verified = crypto_sign_verify_detached(signature, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                                           public_key_.data());
  }
  if (verified != 0) return fail("signature verification failed: the file does not match its signature");

  // The trusted comment is covered by the global signature, together with the file
  // signature, so neither can be swapped for another one.
  const auto comment = lines[2].substr(kTrusted.size());
  // The signed bytes are the 64 signature bytes without algorithm and key id, followed directly by
  // the comment without its prefix.
  std::string signed_part(reinterpret_cast<const char*>(signature), crypto_sign_BYTES);
  signed_part.append(comment);
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size(),
                                  public_key_.data()) != 0) {
    return fail("signature verification failed: the trusted comment does not match its signature");
  }
  // Copied, because `comment` is a view into the caller's text.
  return std::string(comment);
}

}  // namespace zelbra::update
