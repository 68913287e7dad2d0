// The strict JSON reader every outside message goes through, and the single-instance
// hand-over message a second launch sends over the local socket.
// First byte: even the strict reader, odd the hand-over message.
#include <boost/json/parse.hpp>
#include <algorithm>
#include <cmath>

#include "app/single_instance.hpp"
#include "fuzz/fuzz_support.hpp"
#include "util/strict_json.hpp"

namespace {

using namespace zelbra;

// Equal, with numbers that are not integers equal to the last few bits: Boost.JSON 1.81
// reads decimal text fast rather than exactly, so a double written out may read back a
// unit or two in the last place away.
bool same_value(const boost::json::value& a, const boost::json::value& b) {
  if (a.is_double() && b.is_double()) {
    const double x = a.get_double(), y = b.get_double();
    return x == y || std::fabs(x - y) <= 1e-14 * std::max(std::fabs(x), std::fabs(y));
  }
  if (a.kind() != b.kind()) return false;
  if (a.is_array()) {
    const auto &p = a.get_array(), &q = b.get_array();
    if (p.size() != q.size()) return false;
    for (std::size_t i = 0; i < p.size(); ++i) {
      if (!same_value(p[i], q[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    const auto &p = a.get_object(), &q = b.get_object();
    if (p.size() != q.size()) return false;
    for (std::size_t i = 0; i < p.size(); ++i) {
      const auto &l = *(p.begin() + i), &r = *(q.begin() + i);
      if (l.key() != r.key() || !same_value(l.value(), r.value())) return false;
    }
    return true;
  }
  return a == b;
}

void strict_json(std::string_view text) {
  auto strict = json::parse_strict(text);
  boost::system::error_code ec;
  const boost::json::value plain = boost::json::parse(text, ec);
  if (strict) {
    // What the strict reader accepts, the plain one reads alike; written out, it reads back.
    FUZZ_CHECK(!ec && plain == *strict, text);
    const std::string written = json::serialize(*strict);
    auto again = json::parse_strict(written);
    FUZZ_CHECK(again && same_value(*again, *strict), written);
    return;
  }
  // Errors are short whatever the input: they end up in logs and on pages.
  FUZZ_CHECK(strict.error().size() <= 300, strict.error().substr(0, 400));
  // Only a repeated key or a number past the double range (which Boost.JSON reads as
  // infinity) separates the two readers.
  if (!ec) {
    FUZZ_CHECK(strict.error().starts_with("duplicate field") || strict.error() == "invalid JSON: number out of range",
               strict.error());
  }
}

void hand_over(std::string_view text) {
  auto request = parse_launch_request(text);
  if (!request) {
    FUZZ_CHECK(request.error().size() <= 300, request.error().substr(0, 400));
    return;
  }
  const std::string written = serialize_launch_request(*request);
  auto again = parse_launch_request(written);
  FUZZ_CHECK(again && again->argv == request->argv && again->cwd == request->cwd, written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  if (in.byte() % 2 == 0) {
    strict_json(in.rest());
  } else {
    hand_over(in.rest());
  }
  return 0;
}
