/*
 * Polls the back end for active sessions, compares them with the ids the coordinator has cached
 * and turns the differences into events. run_loop drives run_once, which holds run_lock_ while
 * run_locked fetches and parses the answer, passes it with miss_counts_ to reconcile, prunes the
 * cache and then emits. The outcome sets the pause before the next run. A run that stops before
 * reconcile leaves cache and miss counts alone, so a failed fetch never counts as a miss.
 */
#include "coordinator/session_snapshot.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/array.hpp>
#include <fmt/format.h>

#include <algorithm>

#include "coordinator/events.hpp"
#include "logging/log.hpp"
#include "util/strict_json.hpp"

namespace zelbra {
namespace {
constexpr std::string_view kTarget = "zelbra_desktop_lib::snapshot";
}  // namespace

// One bad element rejects the whole answer, because a shortened list would make the sessions left
// out look missing. An empty array is valid and counts as a miss for every cached id.
Result<std::vector<coordinator::SessionRecord>> parse_active_sessions(std::string_view body) {
  auto parsed = json::parse_strict(body);
  if (!parsed) return fail(parsed.error());
  if (!parsed->is_array()) return fail("invalid type: expected a sequence");
  std::vector<coordinator::SessionRecord> sessions;
  for (const auto& element : parsed->get_array()) {
    auto session = coordinator::session_from_json(element);
    if (!session) return fail(session.error());
    sessions.push_back(std::move(*session));
  }
  return sessions;
}

// Expects each cached id once: a repeated one would collect two misses from a single answer and
// end at once.
ReconcileResult reconcile(const std::vector<std::string>& cached_ids,
                          const std::vector<coordinator::SessionRecord>& answer,
                          std::map<std::string, unsigned>& miss_counts) {
  ReconcileResult result;
  for (const auto& id : cached_ids) {
    const bool listed =
        std::any_of(answer.begin(), answer.end(), [&](const auto& session) { return session.session_id == id; });
    if (listed) {
      miss_counts.erase(id);
      ++result.ensured;
      continue;
    }
    // A new entry starts at 0, so an absent id goes to 1 and is kept, then to 2 at the next answer
    // and is ended. Being listed in between erases the count and starts it over.
    const unsigned misses = ++miss_counts[id];
    if (misses == 1) {
      result.first_misses.push_back(id);
    } else {
      miss_counts.erase(id);
      result.ended.push_back(id);
    }
  }
  // Forgets ids that are no longer cached; a leftover count of 1 would end such a session at its
  // first miss if it came back.
  std::erase_if(miss_counts, [&](const auto& entry) {
    return std::find(cached_ids.begin(), cached_ids.end(), entry.first) == cached_ids.end();
  });
  return result;
}

std::chrono::milliseconds next_snapshot_wait(SnapshotOutcome outcome, std::chrono::milliseconds current,
                                             const SnapshotSettings& settings) {
  if (outcome == SnapshotOutcome::done) return settings.interval;
  // With the default settings, repeated failures wait 30000, 60000, then 120000 ms and stay there
  // until a run is done.
  return std::min(current * 2, settings.max_interval);
}

SessionSnapshot::SessionSnapshot(SnapshotDeps deps, SnapshotSettings settings)
    : deps_(std::move(deps)), settings_(settings) {}

boost::asio::awaitable<SnapshotOutcome> SessionSnapshot::run_once() {
  auto guard = co_await run_lock_.lock();
  co_return co_await run_locked();
}

// Being signed out, having no device id or no coordinator counts as done, so the loop keeps its
// normal interval instead of backing off.
boost::asio::awaitable<SnapshotOutcome> SessionSnapshot::run_locked() {
  if (!co_await deps_.auth->is_signed_in()) co_return SnapshotOutcome::done;

  auto call = co_await deps_.backend->prepare("GET", "/api/live-sessions/active-for-desktop");
  if (!call) {
    log::warn(kTarget, "snapshot: get_access_token failed", {log::field("e", call.error())});
    co_return SnapshotOutcome::failed;
  }
  auto device_id = deps_.device_id->text();
  if (!device_id) {
    log::debug(kTarget, "snapshot: no device_id yet");
    co_return SnapshotOutcome::done;
  }
  call->for_device(*device_id);
  auto response = co_await deps_.backend->send(*call);
  if (!response) {
    log::warn(kTarget, "snapshot: request failed", {log::field("e", response.error())});
    co_return SnapshotOutcome::failed;
  }
  if (!response->is_success()) {
    log::warn(kTarget, "snapshot: non-2xx", {log::field("status", std::to_string(response->status))});
    co_return SnapshotOutcome::failed;
  }
  auto answer = parse_active_sessions(response->body);
  if (!answer) {
    log::warn(kTarget, "snapshot: parse failed", {log::field("e", answer.error())});
    co_return SnapshotOutcome::failed;
  }

  auto coordinator = co_await deps_.slot->client();
  if (!coordinator) {
    log::debug(kTarget, "snapshot: coordinator not started");
    co_return SnapshotOutcome::done;
  }

  // One synchronous step: the cache and the miss counts change together.
  auto& cache = coordinator->sessions();
  std::vector<std::string> cached_ids;
  for (const auto& session : cache.all()) cached_ids.push_back(session.session_id);
  const ReconcileResult result = reconcile(cached_ids, *answer, miss_counts_);
  for (const auto& id : result.first_misses) {
    log::info(kTarget, "snapshot: brak sesji na liscie — czekam na potwierdzenie", {log::field("session_id", id)});
  }
  // Removed before any event goes out, since emit runs its listeners before it returns and they
  // may look at the cache.
  for (const auto& id : result.ended) cache.remove(id);

  log::debug(kTarget, "snapshot: applied",
             {log::field("count", std::to_string(answer->size())), log::field("ensured", std::to_string(result.ensured)),
              log::field("ended", std::to_string(result.ended.size()))});

  // Emitted for every listed session on every run, not just new ones, so listeners must cope with
  // repeats.
  for (const auto& session : *answer) {
    deps_.events->emit(coordinator::JoinSessionRequested{session});
    log::debug(kTarget, "snapshot: pilnuję obecności w pokoju", {log::field("session_id", session.session_id)});
  }
  for (const auto& id : result.ended) {
    deps_.events->emit(coordinator::SessionEnded{id});
    deps_.events->emit(coordinator::LeaveSessionRequested{id});
    log::info(kTarget, "snapshot reconcile: session ended", {log::field("session_id", id)});
  }
  co_return SnapshotOutcome::done;
}

boost::asio::awaitable<void> SessionSnapshot::run_loop() {
  // Starting from the interval makes a failed first run wait twice that long.
  auto wait = settings_.interval;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    const SnapshotOutcome outcome = co_await run_once();
    wait = next_snapshot_wait(outcome, wait, settings_);
    // Counted from the end of the run, so a slow request pushes the next one back.
    timer.expires_after(wait);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

}  // namespace zelbra
