#include "app/orchestration.hpp"

#include <boost/json/object.hpp>

#include "tray/tray_model.hpp"
#include "logging/log.hpp"
#include "util/strict_json.hpp"

namespace zelbra {
namespace {

constexpr std::string_view kTarget = "zelbra_desktop_lib::orchestration";
using Deps = std::shared_ptr<OrchestrationDeps>;

std::optional<std::string> string_key(const boost::json::value& payload, std::string_view key) {
  if (!payload.is_object()) return std::nullopt;
  const auto* value = payload.get_object().if_contains(key);
  if (!value || !value->is_string()) return std::nullopt;
  return std::string(value->get_string());
}

boost::asio::awaitable<void> control_request(Deps deps, boost::json::value payload) {
  auto handled = co_await deps->on_control_request(payload);
  if (handled) co_return;
  const std::string& error = handled.error();
  if (error.starts_with("parse:")) {
    log::warn(kTarget, "bad control_request payload",
              {log::field("error", error.substr(6)), log::json_field("payload", payload)});
  } else {
    log::error(kTarget, "on_control_request failed", {log::field("error", error)});
  }
}

boost::asio::awaitable<void> control_revoke(Deps deps, boost::json::value payload) {
  auto reason = string_key(payload, "reason").value_or("unknown");
  (void)co_await deps->revoke_consent(std::move(reason));
}

boost::asio::awaitable<void> join(Deps deps, boost::json::value payload) {
  auto session_id = string_key(payload, "sessionId");
  auto url = string_key(payload, "livekitUrl");
  auto token = string_key(payload, "livekitToken");
  if (!session_id || !url || !token) {
    const char* missing = !session_id ? "sessionId" : !url ? "livekitUrl" : "livekitToken";
    log::warn(kTarget, "bad join_session payload",
              {log::field("error", std::string("missing or invalid field `") + missing + "`")});
    co_return;
  }
  auto joined = co_await deps->room->join(std::move(*session_id), std::move(*url), std::move(*token));
  if (!joined) log::error(kTarget, "RoomManager::join failed", {log::field("error", joined.error())});
}

boost::asio::awaitable<void> leave(Deps deps, boost::json::value payload) {
  if (payload.is_string()) {
    co_await deps->room->leave_session(std::string(payload.get_string()));
    co_return;
  }
  log::warn(kTarget, "leave_session bez id — wychodzę bezwarunkowo");
  co_await deps->room->leave();
}

boost::asio::awaitable<void> share_after_consent(Deps deps) {
  auto started = co_await deps->room->start_screen_share();
  if (started) {
    deps->set_tray_sharing(true);
    co_return;
  }
  log::error(kTarget, "udostępnianie ekranu nie ruszyło mimo zgody ucznia", {log::field("error", started.error())});
  deps->set_tray_sharing(false);
  auto revoked = co_await deps->revoke_consent("screen_share_failed");
  if (!revoked) {
    log::warn(kTarget, "cofnięcie zgody po nieudanym starcie ekranu nieudane", {log::field("error", revoked.error())});
  }
}

boost::asio::awaitable<void> stop_sharing(Deps deps) { co_await deps->room->stop_screen_share(); }

boost::asio::awaitable<void> session_ended(Deps deps, boost::json::value payload) {
  auto ended = string_key(payload, "sessionId");
  if (!ended) {
    log::warn(kTarget, "session_ended bez czytelnego payloadu — ignoruje");
    co_return;
  }
  if (auto consent = co_await deps->consent_session_id(); consent && *consent == *ended) {
    (void)co_await deps->revoke_consent("session_ended");
  }
  auto joined = co_await deps->room->current_session_id();
  if (joined && *joined == *ended) {
    co_await deps->room->leave_session(*ended);
    log::info(kTarget, "session_ended: opuscilem pokoj lekcji", {log::field("session_id", *ended)});
  } else {
    log::info(kTarget, "session_ended dotyczy innej lekcji — z pokoju nie wychodze",
              {log::field("ended", *ended), log::field("joined", joined.value_or("none"))});
  }
}

}  // namespace

void register_listeners(EventBus& bus, TaskGroup& tasks, Deps deps) {
  // Each spawned task owns a copy of the payload: the emitter's value is gone by then.
  bus.listen("coordinator:control_request", [&tasks, deps](const boost::json::value& payload) {
    tasks.spawn("control_request", control_request(deps, payload));
  });
  bus.listen("coordinator:control_revoke", [&tasks, deps](const boost::json::value& payload) {
    tasks.spawn("control_revoke", control_revoke(deps, payload));
  });
  bus.listen("coordinator:session_active", [deps](const boost::json::value& payload) {
    if (auto emitted = deps->emit("desktop:join_session_requested", payload); emitted) {
      log::info(kTarget, "auto-join triggered by session_active push");
    } else {
      log::warn(kTarget, "auto-join emit failed", {log::field("error", emitted.error())});
    }
  });
  bus.listen("desktop:join_session_requested", [&tasks, deps](const boost::json::value& payload) {
    tasks.spawn("join", join(deps, payload));
  });
  bus.listen("desktop:leave_session_requested", [&tasks, deps](const boost::json::value& payload) {
    tasks.spawn("leave", leave(deps, payload));
  });
  bus.listen("consent:request", [deps](const boost::json::value& payload) {
    deps->set_tray_consent(tray::controller_name_from_request(payload));
  });
  bus.listen("consent:granted", [&tasks, deps](const boost::json::value&) {
    deps->set_tray_consent(std::nullopt);
    tasks.spawn("share after consent", share_after_consent(deps));
  });
  auto consent_ended = [&tasks, deps](const boost::json::value&) {
    tasks.spawn("stop sharing", stop_sharing(deps));
    deps->set_tray_consent(std::nullopt);
    deps->set_tray_sharing(false);
  };
  bus.listen("consent:revoked", consent_ended);
  bus.listen("consent:denied", consent_ended);
  bus.listen("coordinator:session_ended", [&tasks, deps](const boost::json::value& payload) {
    tasks.spawn("session_ended", session_ended(deps, payload));
  });
  bus.listen("screen:sharing", [deps](const boost::json::value& payload) {
    deps->set_tray_sharing(tray::look_for_sharing_payload(payload) == tray::Look::Sharing);
  });
}

}  // namespace zelbra
