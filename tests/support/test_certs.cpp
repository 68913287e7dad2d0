/*
 * Generates a fresh self-signed P-256 server certificate with its private key, both as PEM text,
 * and provides temporary directories and file writing for tests that need such material on disk.
 * Certificate building is a fixed sequence: key, serial, validity, names, extensions, signature,
 * export. Each OpenSSL result goes through check, which throws on failure while the owning
 * pointers free whatever was already built.
 */
#include "support/test_certs.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <cerrno>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <system_error>

namespace zelbra::testing {

namespace {

// Takes the OpenSSL free function as a template argument, so the deleter holds no state and one
// template serves every handle type below.
template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
using BignumPtr = std::unique_ptr<BIGNUM, Deleter<BN_free>>;
using ExtensionPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what + " failed");
}

void add_extension(X509* cert, X509V3_CTX* ctx, int nid, const std::string& value) {
  ExtensionPtr ext(X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str()));
  check(ext != nullptr, "X509V3_EXT_conf_nid");
  // X509_add_ext stores a copy, so ext still owns and frees its own object; -1 appends at the end.
  check(X509_add_ext(cert, ext.get(), -1) == 1, "X509_add_ext");
}

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  // The data pointer refers to memory inside the BIO and is not null-terminated, so it is copied
  // by length while the BIO is alive.
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

TestCertificate make_test_certificate(const std::vector<std::string>& subject_alt_names,
                                      std::string_view common_name) {
  KeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  check(key != nullptr, "EVP_PKEY_Q_keygen");

  CertPtr cert(X509_new());
  check(cert != nullptr, "X509_new");
  check(X509_set_version(cert.get(), X509_VERSION_3) == 1, "X509_set_version");

  // A random serial: clients may cache certificates by issuer and serial.
  unsigned char serial_bytes[16];
  check(RAND_bytes(serial_bytes, sizeof serial_bytes) == 1, "RAND_bytes");
  // Clears the top bit so the serial fits in 16 bytes as a positive ASN.1 integer; a first byte of
  // 0xff becomes 0x7f, where otherwise the encoding would need an extra leading zero byte.
  serial_bytes[0] &= 0x7f;
  BignumPtr serial(BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr));
  check(serial != nullptr, "BN_bin2bn");
  check(BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) != nullptr,
        "BN_to_ASN1_INTEGER");

  // Offsets are seconds from now: validity starts an hour back, which tolerates a slightly slow
  // clock, and ends 604800 seconds, or seven days, ahead.
  check(X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr, "notBefore");
  check(X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600) != nullptr, "notAfter");
  check(X509_set_pubkey(cert.get(), key.get()) == 1, "X509_set_pubkey");

  X509_NAME* name = X509_get_subject_name(cert.get());
  const std::string cn(common_name);
  check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                                   0) == 1,
        "X509_NAME_add_entry_by_txt");
  // Issuer equals subject, which together with signing by the certificate's own key makes it
  // self-signed.
  check(X509_set_issuer_name(cert.get(), name) == 1, "X509_set_issuer_name");

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate serves as both issuer and subject here. The "hash" key identifier below is
  // computed from the subject's public key, so X509_set_pubkey must come first.
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  add_extension(cert.get(), &ctx, NID_basic_constraints, "critical,CA:TRUE");
  add_extension(cert.get(), &ctx, NID_key_usage, "critical,digitalSignature,keyCertSign");
  add_extension(cert.get(), &ctx, NID_ext_key_usage, "serverAuth");
  add_extension(cert.get(), &ctx, NID_subject_key_identifier, "hash");
  // Entries need their OpenSSL type prefix: "DNS:a" and "DNS:b" join to "DNS:a,DNS:b". An empty
  // list leaves the extension out.
  if (!subject_alt_names.empty()) {
    std::string sans;
    for (const auto& san : subject_alt_names) {
      if (!sans.empty()) sans += ',';
      sans += san;
    }
    add_extension(cert.get(), &ctx, NID_subject_alt_name, sans);
  }
  // The signature covers all the fields set above, so any new field or extension must be added
  // before this call. Success returns the signature length, hence the test for more than zero.
  check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "X509_sign");

  TestCertificate out;
  BioPtr cert_bio(BIO_new(BIO_s_mem()));
  check(cert_bio && PEM_write_bio_X509(cert_bio.get(), cert.get()) == 1, "PEM_write_bio_X509");
  out.cert_pem = bio_text(cert_bio.get());
  BioPtr key_bio(BIO_new(BIO_s_mem()));
  // No cipher or passphrase is passed, so the key is written unencrypted.
  check(key_bio && PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                            nullptr) == 1,
        "PEM_write_bio_PrivateKey");
  out.key_pem = bio_text(key_bio.get());
  return out;
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "zelbra-test-XXXXXX").string();
  // mkdtemp replaces the six X characters in the buffer itself, so path_ can be taken from pattern
  // only afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp");
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path write_text_file(const std::filesystem::path& dir, std::string_view name,
                                 std::string_view contents) {
  const auto path = dir / name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  // Closing first flushes buffered bytes, so the check below also catches an error that appears
  // only at that point, such as a full disk.
  out.close();
  if (!out) throw std::runtime_error("could not write " + path.string());
  return path;
}

}  // namespace zelbra::testing
