// minisign signatures checked with libsodium. A signature file holds an untrusted
// comment, the signature of the file (Ed25519 over the bytes, "Ed", or over their
// BLAKE2b-512 hash, "ED", minisign's default), a trusted comment and a global
// signature over the file signature followed by the trusted comment. Both signatures
// must verify and the key ids must match.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace zelbra::update {

// Standard base64 with padding, as minisign and the manifest write it.
Result<std::string> decode_base64(std::string_view text);
std::string encode_base64(std::string_view bytes);

class MinisignKey {
 public:
  // The public-key file's text: an optional "untrusted comment:" line and the key line.
  static Result<MinisignKey> parse(std::string_view text);
  // The key as the application's setting holds it: base64 of that text.
  static Result<MinisignKey> from_setting(std::string_view base64_text);

  // As minisign prints it: 16 upper-case hex digits.
  std::string key_id_hex() const;

  // `signature_text` is the whole .minisig text. Answers the trusted comment, which
  // only the key's holder can have written; errors say what did not match.
  Result<std::string> verify(std::string_view data, std::string_view signature_text) const;

 private:
  std::array<unsigned char, 8> key_id_{};
  std::array<unsigned char, 32> public_key_{};
};

}  // namespace zelbra::update
