// TLS set-up shared by the HTTP client and the push channel: the client context
// (TLS 1.2+, peer verification, system CAs plus an optional extra file) and the
// per-connection host-name check.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/verify_context.hpp>
#include <filesystem>
#include <optional>
#include <string>

#include "util/result.hpp"

namespace zelbra::net {

Result<void> configure_client_tls(boost::asio::ssl::context& tls,
                                  const std::optional<std::filesystem::path>& extra_ca_file);

// Host-name verification that names what failed: the bare check leaves the
// verification result at "ok", which would make the error text useless.
class PeerNameCheck {
 public:
  PeerNameCheck(const std::string& host, bool is_address) : check_(host), is_address_(is_address) {}
  bool operator()(bool preverified, boost::asio::ssl::verify_context& ctx) const;

 private:
  boost::asio::ssl::host_name_verification check_;
  bool is_address_;
};

}  // namespace zelbra::net
