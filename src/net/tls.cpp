#include "net/tls.hpp"

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

namespace zelbra::net {

namespace ssl = boost::asio::ssl;

Result<void> configure_client_tls(ssl::context& tls, const std::optional<std::filesystem::path>& extra_ca_file) {
  if (SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_2_VERSION) != 1) {
    return fail("could not require TLS 1.2 or later");
  }
  boost::system::error_code ec;
  tls.set_verify_mode(ssl::verify_peer, ec);
  if (ec) return fail(fmt::format("could not enable TLS peer verification: {}", ec.message()));
  tls.set_default_verify_paths(ec);
  if (ec) return fail(fmt::format("could not load the system CA certificates: {}", ec.message()));
  if (extra_ca_file) {
    const std::string path = extra_ca_file->string();
    std::error_code fs_ec;
    if (!std::filesystem::is_regular_file(*extra_ca_file, fs_ec)) {
      return fail(fmt::format("CA file \"{}\" does not exist or is not a file", path));
    }
    tls.load_verify_file(path, ec);
    if (ec) return fail(fmt::format("could not load CA file \"{}\": {}", path, ec.message()));
  }
  return {};
}

bool PeerNameCheck::operator()(bool preverified, ssl::verify_context& ctx) const {
  if (!preverified) return false;
  if (X509_STORE_CTX_get_error_depth(ctx.native_handle()) > 0) return true;
  if (check_(preverified, ctx)) return true;
  X509_STORE_CTX_set_error(ctx.native_handle(),
                           is_address_ ? X509_V_ERR_IP_ADDRESS_MISMATCH : X509_V_ERR_HOSTNAME_MISMATCH);
  return false;
}

}  // namespace zelbra::net
