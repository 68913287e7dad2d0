/*
 * Builds verifying client TLS contexts and checks the peer's name during the handshake. system and
 * with_extra_ca both go through build, and system keeps its result for the whole process behind a
 * mutex. PeerNameCheck runs as a verify callback after OpenSSL's own judgement of a certificate.
 */
#include "net/tls.hpp"

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <atomic>
#include <mutex>

namespace zelbra::net {

namespace ssl = boost::asio::ssl;

namespace {
std::atomic<std::size_t> contexts_built{0};
}  // namespace

// Counts at construction, so a context whose later set-up fails in build is counted too.
ClientTls::ClientTls() : context_(ssl::context::tls_client) { ++contexts_built; }

std::size_t ClientTls::built() { return contexts_built.load(); }

Result<std::shared_ptr<ClientTls>> ClientTls::build(const std::optional<std::filesystem::path>& extra_ca_file) {
  // The constructor is private, which std::make_shared could not reach.
  std::shared_ptr<ClientTls> tls(new ClientTls());
  ssl::context& context = tls->context_;
  if (SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION) != 1) {
    return fail("could not require TLS 1.2 or later");
  }
  boost::system::error_code ec;
  context.set_verify_mode(ssl::verify_peer, ec);
  if (ec) return fail(fmt::format("could not enable TLS peer verification: {}", ec.message()));
  context.set_default_verify_paths(ec);
  if (ec) return fail(fmt::format("could not load the system CA certificates: {}", ec.message()));
  if (extra_ca_file) {
    const std::string path = extra_ca_file->string();
    std::error_code fs_ec;
    if (!std::filesystem::is_regular_file(*extra_ca_file, fs_ec)) {
      return fail(fmt::format("CA file \"{}\" does not exist or is not a file", path));
    }
    // Adds to the store that already holds the default verify paths, so the extra file extends the
    // system's CAs instead of replacing them.
    context.load_verify_file(path, ec);
    if (ec) return fail(fmt::format("could not load CA file \"{}\": {}", path, ec.message()));
  }
  return tls;
}

Result<std::shared_ptr<ClientTls>> ClientTls::system() {
  static std::mutex mutex;
  static std::shared_ptr<ClientTls> shared;
  // Held while building, so simultaneous first callers wait for one context instead of each
  // loading the CA store.
  std::lock_guard lock(mutex);
  if (!shared) {
    auto built = build(std::nullopt);
    if (!built) return built;
    shared = std::move(built).value();
  }
  return shared;
}

Result<std::shared_ptr<ClientTls>> ClientTls::with_extra_ca(const std::filesystem::path& ca_file) {
  return build(ca_file);
}

bool PeerNameCheck::operator()(bool preverified, ssl::verify_context& ctx) const {
  if (!preverified) return false;
  // Depth 0 is the server's own certificate and higher depths are its issuers. Issuers do not
  // carry the host's name, so comparing them would reject valid chains.
  if (X509_STORE_CTX_get_error_depth(ctx.native_handle()) > 0) return true;
  if (check_(preverified, ctx)) return true;
  X509_STORE_CTX_set_error(ctx.native_handle(),
                           is_address_ ? X509_V_ERR_IP_ADDRESS_MISMATCH : X509_V_ERR_HOSTNAME_MISMATCH);
  return false;
}

}  // namespace zelbra::net
