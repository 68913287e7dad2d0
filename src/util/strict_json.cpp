/*
 * Reads the same text twice. The first pass runs basic_parser with a handler that builds nothing
 * and only notes a repeated key or a number that is not finite; the second lets Boost.JSON build
 * the value. The handler can stop the parser only with a general syntax error, so parse_strict
 * looks at the handler's flags before it looks at the error code.
 */
#include "util/strict_json.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cmath>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "util/text.hpp"

namespace zelbra::json {
namespace {

// A validating pass that only watches object keys; Boost.JSON builds the value afterwards.
struct DuplicateKeyFinder {
  // basic_parser requires these four limits of its handler. The largest size_t means that this
  // pass sets no limit of its own.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  // One set for each object still open, the innermost last. The same key at another depth or in a
  // sibling object is no repeat: {"a":{"a":1}} passes.
  std::vector<std::set<std::string>> open_objects;
  std::string key;
  std::string duplicate;
  bool found_duplicate = false;
  bool found_infinite = false;

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_object_begin(boost::system::error_code&) {
    open_objects.emplace_back();
    return true;
  }
  bool on_object_end(std::size_t, boost::system::error_code&) {
    open_objects.pop_back();
    return true;
  }
  bool on_array_begin(boost::system::error_code&) { return true; }
  bool on_array_end(std::size_t, boost::system::error_code&) { return true; }
  // The parser may deliver a key in pieces. They collect in `key` until on_key brings the last
  // one, so `key` must be empty again before the next key starts.
  bool on_key_part(std::string_view s, std::size_t, boost::system::error_code&) {
    key.append(s);
    return true;
  }
  bool on_key(std::string_view s, std::size_t, boost::system::error_code& ec) {
    key.append(s);
    if (!open_objects.back().insert(key).second) {
      duplicate = std::move(key);
      found_duplicate = true;
      key.clear();
      ec = boost::json::error::syntax;  // stops the parser; the caller reports `duplicate`
      return false;
    }
    key.clear();
    return true;
  }
  bool on_string_part(std::string_view, std::size_t, boost::system::error_code&) { return true; }
  bool on_string(std::string_view, std::size_t, boost::system::error_code&) { return true; }
  bool on_number_part(std::string_view, boost::system::error_code&) { return true; }
  bool on_int64(std::int64_t, std::string_view, boost::system::error_code&) { return true; }
  bool on_uint64(std::uint64_t, std::string_view, boost::system::error_code&) { return true; }
  // A number past the double range reads as infinity, which JSON cannot write back:
  // passed on, it would turn into text that nobody can read.
  bool on_double(double value, std::string_view, boost::system::error_code& ec) {
    if (std::isfinite(value)) return true;
    found_infinite = true;
    ec = boost::json::error::syntax;
    return false;
  }
  bool on_bool(bool, boost::system::error_code&) { return true; }
  bool on_null(boost::system::error_code&) { return true; }
  bool on_comment_part(std::string_view, boost::system::error_code&) { return true; }
  bool on_comment(std::string_view, boost::system::error_code&) { return true; }
};

}  // namespace

Result<boost::json::value> parse_strict(std::string_view text) {
  // Default options, the same that boost::json::parse uses below, so both passes accept the same
  // syntax.
  boost::json::basic_parser<DuplicateKeyFinder> checker{boost::json::parse_options{}};
  boost::system::error_code ec;
  // The `false` says that no more input follows, which makes a text that breaks off an error
  // instead of a wait for the rest.
  const std::size_t used = checker.write_some(false, text.data(), text.size(), ec);
  if (checker.handler().found_duplicate) {
    // The key is the sender's text: quoted, but cut, as errors end up in logs.
    return fail(fmt::format("duplicate field `{}`", text::cut(checker.handler().duplicate, 64)));
  }
  if (checker.handler().found_infinite) return fail("invalid JSON: number out of range");
  // The parser can stop after the first value without raising an error, so unread bytes are
  // checked too: for `{}{}`, `used` is 2.
  if (ec == boost::json::error::extra_data || (!ec && used < text.size())) {
    return fail(fmt::format("trailing characters at byte {}", used));
  }
  if (ec) return fail(fmt::format("invalid JSON: {}", ec.message()));
  boost::json::value value = boost::json::parse(text, ec);
  if (ec) return fail(fmt::format("invalid JSON: {}", ec.message()));
  return value;
}

std::string serialize(const boost::json::value& value) { return boost::json::serialize(value); }

}  // namespace zelbra::json
