// Text helpers shared by every module: UTF-8 checks and repair, cutting quoted
// texts to a byte budget, and redaction of secrets before they reach a log line.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

namespace zelbra::text {

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates, at most U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The code points of text already checked with `is_valid_utf8`.
std::u32string decode_utf8(std::string_view valid_utf8);

// Replaces every ill-formed sequence with U+FFFD, one per maximal invalid subpart.
std::string to_utf8_lossy(std::string_view bytes);

// At most max_bytes of the text, cut on a character boundary; "…" is appended when
// anything was cut (so the result may be up to max_bytes + 3 bytes long).
std::string cut(std::string_view text, std::size_t max_bytes);

// The first 8 characters of a token followed by "…", so logs can tell tokens apart
// without holding them. Shorter tokens are still cut to hide their length.
std::string redact(std::string_view secret);

// An error answer's body as error texts and log lines quote it: each given secret
// (what the request sent, which a server may echo) redacted, then cut to 256 bytes.
std::string quote_body(std::string body, std::initializer_list<std::string_view> secrets = {});

}  // namespace zelbra::text
