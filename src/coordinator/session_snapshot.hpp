// The periodic session snapshot: asks the back end which live sessions are active
// for this computer and corrects the push channel's cache for messages it missed.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "auth/auth_service.hpp"
#include "auth/device_id.hpp"
#include "coordinator/backend_client.hpp"
#include "coordinator/coordinator_client.hpp"
#include "coordinator/server_msg.hpp"
#include "events/event_bus.hpp"
#include "runtime/async_mutex.hpp"

namespace zelbra {

// The answer of GET /api/live-sessions/active-for-desktop: an array of session records.
Result<std::vector<coordinator::SessionRecord>> parse_active_sessions(std::string_view body);

// One reconcile of the cached ids against an answer. A cached session leaves only
// after two consecutive answers without it.
struct ReconcileResult {
  std::vector<std::string> ended;          // to remove from the cache, in cache order
  std::vector<std::string> first_misses;   // missing once: kept, waiting for confirmation
  std::size_t ensured = 0;                 // cached sessions the answer confirms
};
ReconcileResult reconcile(const std::vector<std::string>& cached_ids,
                          const std::vector<coordinator::SessionRecord>& answer,
                          std::map<std::string, unsigned>& miss_counts);

enum class SnapshotOutcome { done, failed };

struct SnapshotSettings {
  std::chrono::milliseconds interval{15000};
  std::chrono::milliseconds max_interval{120000};
};

// The wait before the next run: the interval after success, doubling up to the cap after failure.
std::chrono::milliseconds next_snapshot_wait(SnapshotOutcome outcome, std::chrono::milliseconds current,
                                             const SnapshotSettings& settings);

struct SnapshotDeps {
  std::shared_ptr<auth::AuthService> auth;
  std::shared_ptr<auth::DeviceIdState> device_id;
  std::shared_ptr<coordinator::CoordinatorSlot> slot;
  std::shared_ptr<coordinator::BackendClient> backend;
  std::shared_ptr<EventBus> events;
};

class SessionSnapshot {
 public:
  SessionSnapshot(SnapshotDeps deps, SnapshotSettings settings = {});

  // One run at a time: a run that starts while another waits for its answer waits
  // for it to finish, so each miss is counted from its own, later answer.
  boost::asio::awaitable<SnapshotOutcome> run_once();
  // Runs at once, then after each wait, forever.
  boost::asio::awaitable<void> run_loop();

 private:
  boost::asio::awaitable<SnapshotOutcome> run_locked();

  SnapshotDeps deps_;
  SnapshotSettings settings_;
  AsyncMutex run_lock_;                           // held across one run
  std::map<std::string, unsigned> miss_counts_;  // touched only under run_lock_
};

}  // namespace zelbra
