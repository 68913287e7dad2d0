/*
 * Checks, repairs, decodes and shortens UTF-8 text. valid_sequence_length decides what is
 * well-formed for both is_valid_utf8 and to_utf8_lossy; where it returns 0, the latter skips what
 * invalid_subpart_length reports, which is at least one byte, so its loop always moves on.
 * decode_utf8 checks nothing itself and needs text that has passed is_valid_utf8.
 */
#include "util/text.hpp"

namespace zelbra::text {
namespace {

// Length of the well-formed UTF-8 sequence starting at s[i], or 0 when the bytes
// there do not start one. Follows the table of well-formed sequences in Unicode 15, 3.9.
std::size_t valid_sequence_length(std::string_view s, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) return 1;
  std::size_t len = 0;
  // Bounds for the second byte only. After E0 and F0 the raised `lo` keeps out overlong forms,
  // after ED the lowered `hi` keeps out surrogates, and after F4 it keeps out values above
  // U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // Has to come before the reads below, which would otherwise run past the end of a sequence that
  // breaks off.
  if (i + len > s.size()) return 0;
  if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < len; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return len;
}

// How many bytes of an ill-formed sequence at s[i] form one maximal subpart: the lead
// byte plus the continuation bytes that could still have completed it.
std::size_t invalid_subpart_length(std::string_view s, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  // E2 82 41 stops at k = 2, so two bytes become one U+FFFD and the 41 is read afresh. ED A0 80
  // stops at k = 1, and each of its three bytes gets its own.
  std::size_t k = 1;
  for (; k < len && i + k < s.size(); ++k) {
    const unsigned char b = byte(i + k);
    const unsigned char l = k == 1 ? lo : 0x80;
    const unsigned char h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) break;
  }
  return k;
}

}  // namespace

std::u32string decode_utf8(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    const std::size_t len = b < 0x80 ? 1 : b < 0xe0 ? 2 : b < 0xf0 ? 3 : 4;
    // The lead byte gives its low bits, each continuation byte six more: E2 82 AC goes 0x2, 0x82,
    // 0x20AC.
    char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1f) : len == 3 ? (b & 0x0f) : (b & 0x07);
    for (std::size_t k = 1; k < len && i + k < text.size(); ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3f);
    out.push_back(cp);
    i += len;
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t n = valid_sequence_length(bytes, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string to_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t n = valid_sequence_length(bytes, i);
    if (n > 0) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      i += invalid_subpart_length(bytes, i);
    }
  }
  return out;
}

std::string cut(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  // text[end] is the first byte left out. Cutting 61 C5 BC to 2 bytes finds BC there, steps back
  // to C5 and keeps only 61.
  std::size_t end = max_bytes;
  // Step back over continuation bytes so no character is split.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  std::string out(text.substr(0, end));
  out.append("…");
  return out;
}

std::string redact(std::string_view secret) {
  constexpr std::size_t kShown = 8;
  // Up to 8 bytes, half is shown: 8 gives 4, and 1 gives none.
  const std::size_t shown = secret.size() > kShown ? kShown : secret.size() / 2;
  std::string out(secret.substr(0, shown));
  out.append("…");
  return out;
}

std::string quote_body(std::string body, std::initializer_list<std::string_view> secrets) {
  constexpr std::size_t kQuotedBodyBytes = 256;
  for (std::string_view secret : secrets) {
    // An empty secret matches at every position, and as each insertion lengthens the body, the
    // loop would not end.
    if (secret.empty()) continue;
    const std::string replacement = redact(secret);
    for (auto at = body.find(secret); at != std::string::npos; at = body.find(secret, at + replacement.size())) {
      body.replace(at, secret.size(), replacement);
    }
  }
  // Cut last: cutting first could split a secret at the limit and leave a piece that the search no
  // longer finds.
  return cut(body, kQuotedBodyBytes);
}

}  // namespace zelbra::text
