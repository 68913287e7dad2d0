// TLS set-up shared by the HTTP client and the push channel: the client context
// (TLS 1.2+, peer verification, system CAs plus an optional extra file) and the
// per-connection host-name check.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/verify_context.hpp>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "util/result.hpp"

namespace zelbra::net {

// A client TLS context, built once and shared by every connection that trusts the same
// certificates: loading the system's CA store is slow, so no request builds its own.
// It is not changed after it is built; OpenSSL allows any number of connections to be
// made from it at the same time.
class ClientTls {
 public:
  // The process's context, trusting the system's CAs; built at the first call (a
  // failure is not remembered, so a later call tries again).
  static Result<std::shared_ptr<ClientTls>> system();
  // A context of its own that also trusts the PEM certificates in this file.
  static Result<std::shared_ptr<ClientTls>> with_extra_ca(const std::filesystem::path& ca_file);
  // How many contexts this process has built so far.
  static std::size_t built();

  ClientTls(const ClientTls&) = delete;
  ClientTls& operator=(const ClientTls&) = delete;

  boost::asio::ssl::context& context() { return context_; }

 private:
  ClientTls();
  static Result<std::shared_ptr<ClientTls>> build(const std::optional<std::filesystem::path>& extra_ca_file);

  boost::asio::ssl::context context_;
};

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
