// The back end's REST answers and the control requests it pushes: the session
// snapshot's list (and the reconcile over it), a control request as the consent
// window receives it, and the answer to a grant.
// First byte % 3: 0 snapshot answer, 1 control request, 2 grant answer.
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <algorithm>
#include <map>

#include "consent/consent_state.hpp"
#include "coordinator/server_msg.hpp"
#include "coordinator/session_snapshot.hpp"
#include "fuzz/fuzz_support.hpp"
#include "util/strict_json.hpp"

namespace {

using namespace zelbra;

// Takes one byte as a mask of cached ids and the rest as the answer's text. A list that parses is
// written out and parsed again, then reconcile runs over it twice with one misses map, since an id
// ends only after two misses.
void snapshot_answer(fuzz::Input& in) {
  const std::uint8_t cached_mask = in.byte();
  const std::string_view body = in.rest();
  auto sessions = parse_active_sessions(body);
  if (!sessions) {
    FUZZ_CHECK(!sessions.error().empty(), body);
    return;
  }
  // Written back as objects, the list reads the same.
  boost::json::array written;
  for (const auto& session : *sessions) written.push_back(coordinator::to_json(session));
  const std::string text = json::serialize(written);
  auto again = parse_active_sessions(text);
  // The sizes are compared before the loop, which indexes both lists with the same i.
  FUZZ_CHECK(again && again->size() == sessions->size(), text);
  for (std::size_t i = 0; i < sessions->size(); ++i) {
    FUZZ_CHECK(coordinator::to_json((*sessions)[i]) == coordinator::to_json((*again)[i]), text);
  }

  // Cached ids: some of the answer's, plus two it never lists.
  std::vector<std::string> cached;
  // The mask has eight bits, so only the first eight sessions can be picked: mask 5 (binary 101)
  // caches sessions 0 and 2.
  for (std::size_t i = 0; i < sessions->size() && i < 8; ++i) {
    if (cached_mask & (1u << i)) cached.push_back((*sessions)[i].session_id);
  }
  // unique drops only neighbouring equals, so the sort must come first or a repeated id could stay
  // in the list twice.
  std::sort(cached.begin(), cached.end());
  cached.erase(std::unique(cached.begin(), cached.end()), cached.end());
  cached.push_back("\x01gone-a");
  cached.push_back("\x01gone-b");
  auto listed = [&](const std::string& id) {
    return std::any_of(sessions->begin(), sessions->end(), [&](const auto& s) { return s.session_id == id; });
  };
  // Carries the misses from the first call to the second; a fresh map for each call would never
  // confirm one.
  std::map<std::string, unsigned> misses;
  auto first = reconcile(cached, *sessions, misses);
  // One miss ends nothing. With one listed id cached beside the two absent ones, ensured is 1 and
  // first_misses holds 2, which together make the 3 cached ids.
  FUZZ_CHECK(first.ended.empty(), text);
  FUZZ_CHECK(first.ensured + first.first_misses.size() == cached.size(), text);
  for (const auto& id : first.first_misses) FUZZ_CHECK(!listed(id), id);
  // The same answer again: every miss is now confirmed, nothing else ends.
  auto second = reconcile(cached, *sessions, misses);
  FUZZ_CHECK(second.ended == first.first_misses, text);
  // A confirmed miss must also leave the map, so nothing is left to count after the second call.
  FUZZ_CHECK(second.first_misses.empty() && misses.empty(), text);
}

void control_request(fuzz::Input& in) {
  // One byte lands in the top eight bits, so now runs from 0 to near the 64-bit limit and not just
  // over likely clock times.
  const std::uint64_t now = std::uint64_t(in.byte()) << 56 | std::uint64_t(in.byte()) << 20 | in.byte();
  const std::string_view text = in.rest();
  auto parsed = coordinator::parse_server_msg(text);
  if (!parsed) return;
  // Other kinds of server message parse too, but are not checked here.
  const auto* request = std::get_if<coordinator::ControlRequest>(&*parsed);
  if (!request) return;
  // What the consent window gets: the same fields under the keys it reads, in order.
  const auto payload = consent::request_payload(*request).as_object();
  static constexpr std::string_view kKeys[] = {"requestId", "controllerUserId", "controllerName", "sessionId",
                                               "timeoutSec"};
  FUZZ_CHECK(payload.size() == 5, text);
  for (std::size_t i = 0; i < 5; ++i) FUZZ_CHECK((payload.begin() + i)->key() == kKeys[i], text);
  FUZZ_CHECK(payload.at("requestId").as_string() == request->request_id, text);
  FUZZ_CHECK(payload.at("sessionId").as_string() == request->session_id, text);
  FUZZ_CHECK(payload.at("timeoutSec").to_number<std::uint64_t>() == request->timeout_sec, text);

  const std::uint64_t deadline = consent::deadline_ms(now, request->timeout_sec);
  // A sum that wrapped round would land before now.
  FUZZ_CHECK(deadline >= now, text);
  const std::uint32_t left = consent::seconds_left(deadline, now);
  // A deadline at the 64-bit maximum may leave less than the full timeout, so equality is asked
  // only below it; the upper bound on the next line holds for both.
  if (deadline != std::numeric_limits<std::uint64_t>::max()) FUZZ_CHECK(left == request->timeout_sec, text);
  FUZZ_CHECK(left <= request->timeout_sec, text);
  FUZZ_CHECK(consent::seconds_left(deadline, deadline) == 0, text);

  consent::ConsentState state = consent::Requested{request->request_id, request->controller_user_id,
                                                   request->controller_name, request->session_id, deadline};
  FUZZ_CHECK(consent::is_requested(state, request->request_id), text);
  // The same id must not match as active while the state is still Requested.
  FUZZ_CHECK(!consent::is_active(state, request->request_id), text);
  (void)consent::render(state);
}

void grant_answer(fuzz::Input& in) {
  const std::string_view body = in.rest();
  auto grant = consent::parse_grant_response(body);
  if (!grant) return;
  boost::json::object written{{"controlSessionId", grant->control_session_id}};
  // The key is written only when a start time was read, so an absent one must come back absent.
  if (grant->started_at) written["startedAt"] = *grant->started_at;
  const std::string text = json::serialize(written);
  auto again = consent::parse_grant_response(text);
  FUZZ_CHECK(again && again->control_session_id == grant->control_session_id &&
                 again->started_at == grant->started_at,
             text);
  // Only the control session id matters to the check; the one-letter texts are fillers.
  consent::ConsentState state = consent::Active{grant->control_session_id, "r", "u", "s"};
  FUZZ_CHECK(consent::is_active(state, grant->control_session_id), text);
}

}  // namespace

// Keeps no state between inputs. A first byte of 7 gives 7 % 3 = 1, a control request. Text the
// parsers refuse returns 0 as well, so libFuzzer may still keep it in its corpus.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  switch (in.byte() % 3) {
    case 0:
      snapshot_answer(in);
      break;
    case 1:
      control_request(in);
      break;
    default:
      grant_answer(in);
      break;
  }
  return 0;
}
