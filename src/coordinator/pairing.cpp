/*
 * Returns the device id held in memory, or draws a new one, registers it with the back end, saves
 * it and only then publishes it in memory. Each step needs the one before it to succeed, so an
 * error on the way leaves the in-memory id as it was.
 */
#include "coordinator/pairing.hpp"

#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "config/build_info.hpp"
#include "logging/log.hpp"

namespace zelbra::coordinator {
namespace {
constexpr std::string_view kTarget = "zelbra_desktop_lib::coordinator::pairing";
}  // namespace

// Taking the pointer by value lets the coroutine frame keep the dependencies alive across every
// suspension.
boost::asio::awaitable<Result<auth::Uuid>> ensure_paired(std::shared_ptr<PairingDeps> deps) {
  if (auto known = deps->device_id->get()) co_return *known;

  auto device_id = auth::Uuid::new_v4();
  if (!device_id) co_return fail(device_id.error());

  auto call = co_await deps->backend->prepare("POST", "/api/desktop-devices");
  if (!call) co_return fail(fmt::format("access token unavailable: {}", call.error()));

  const std::string name = deps->device_name();
  const std::string id_text = device_id->to_string();
  log::info(kTarget, "pairing device", {log::field("device", id_text), log::field("name", name)});

  boost::json::object body;
  body["deviceId"] = id_text;
  body["deviceName"] = name;
  body["platform"] = deps->platform;
  body["appVersion"] = build::version();
  call->set_json_body(body);
  auto response = co_await deps->backend->send(*call);
  if (!response) {
    co_return fail(fmt::format("device pairing failed: desktop-devices request failed: {}", response.error()));
  }
  // A 409 is let through like a success, so this id is still saved and returned.
  if (!response->is_success() && response->status != 409) {
    co_return fail(fmt::format("device pairing failed: pair_device returned {}: {}", net::status_text(response->status),
                               call->quote(std::move(response->body))));
  }

  // The job holds its own copies of the store pointer and the text, so nothing in it refers to
  // this frame.
  auto save = [store = deps->store, id_text] { return store->save_device_id(id_text); };
  auto saved = co_await run_blocking(*deps->blocking, std::move(save));
  if (!saved) co_return fail(fmt::format("save device_id failed: {}", saved.error()));

  deps->device_id->set(*device_id);
  co_return *device_id;
}

}  // namespace zelbra::coordinator
