// The TLS side of the loopback server, for the Linux build only (it needs libssl).
#include "net/loopback_server.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <stdexcept>

namespace brackwen::testing {

// httplib reports an unusable certificate or key through is_valid() instead of throwing, so it is
// checked here, before routes are added.
LoopbackServer::LoopbackServer(const std::filesystem::path& certificate,
                               const std::filesystem::path& key)
    : server_(std::make_unique<httplib::SSLServer>(certificate.c_str(), key.c_str())),
      scheme_("https") {
  if (!server_->is_valid()) throw std::runtime_error("TLS server could not load its certificate");
}

namespace {

// The free function is part of the type, so the smart pointers need no stored deleter: KeyPtr
// calls EVP_PKEY_free by itself.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* pointer) const { Free(pointer); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;

// Turns OpenSSL's return codes into exceptions; `what` names the step that failed.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("certificate setup failed: ") + what);
}

KeyPtr make_key() {
  KeyPtr key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key");
  return key;
}

// The context supplies the certificates from which "hash" and "keyid" values are computed, so the
// subject's public key must already be set. X509_add_ext stores a copy, which is why the extension
// is freed here.
void add_extension(X509* certificate, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  check(extension != nullptr, value);
  check(X509_add_ext(certificate, extension, -1) == 1, value);
  X509_EXTENSION_free(extension);
}

// A self-signed CA when `issuer` is null, else a server certificate for `subject_alt_name`.
CertPtr make_certificate(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key,
                         long serial, const std::string& subject_alt_name = {}) {
  CertPtr certificate(X509_new());
  check(certificate != nullptr, "certificate");
  // The field counts from zero: 2 means X.509 version 3, which extensions require.
  X509_set_version(certificate.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), serial);
  // Valid from one hour ago until one day ahead, in seconds; the early start tolerates small clock
  // differences.
  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 86400);
  X509_set_pubkey(certificate.get(), key);
  X509_NAME* name = X509_get_subject_name(certificate.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  // A self-signed certificate names itself as issuer, so its subject must be filled in first.
  X509_set_issuer_name(certificate.get(),
                       issuer ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer ? issuer : certificate.get();
  add_extension(certificate.get(), signer, NID_subject_key_identifier, "hash");
  if (issuer == nullptr) {
    add_extension(certificate.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(certificate.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_extension(certificate.get(), signer, NID_authority_key_identifier, "keyid:always");
    add_extension(certificate.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(certificate.get(), signer, NID_key_usage, "critical,digitalSignature");
    add_extension(certificate.get(), signer, NID_ext_key_usage, "serverAuth");
    // Clients match the host against this entry; the common name "loopback" plays no part.
    add_extension(certificate.get(), signer, NID_subject_alt_name, subject_alt_name.c_str());
  }
  // Signing comes last because the signature covers everything set above. Success returns the
  // signature's length, hence > 0 and not == 1.
  check(X509_sign(certificate.get(), issuer_key, EVP_sha256()) > 0, "sign");
  return certificate;
}

// Writes the certificate if there is one, else the key, unencrypted.
void write_pem(const std::filesystem::path& path, X509* certificate, EVP_PKEY* key) {
  FILE* file = std::fopen(path.c_str(), "wb");
  check(file != nullptr, "open");
  bool ok = certificate ? PEM_write_X509(file, certificate) == 1
                        : PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  // fclose stands first so that the file is closed even after a failed write, and its own flush
  // errors count too.
  ok = std::fclose(file) == 0 && ok;
  check(ok, "write");
}

}  // namespace

TestCertificates make_test_certificates(const std::filesystem::path& directory,
                                        const std::string& subject_alt_name) {
  std::filesystem::create_directories(directory);
  KeyPtr ca_key = make_key();
  // The authority signs itself with its own key, then signs the server's certificate. Serials 1
  // and 2 keep the two distinct under one issuer.
  CertPtr ca = make_certificate(ca_key.get(), "Brackwen Test CA", nullptr, ca_key.get(), 1);
  KeyPtr server_key = make_key();
  CertPtr server =
      make_certificate(server_key.get(), "loopback", ca.get(), ca_key.get(), 2, subject_alt_name);

  TestCertificates files{directory / "ca.pem", directory / "server.pem", directory / "server.key"};
  // The authority's private key is not written out, so it is gone once this function returns.
  write_pem(files.ca_file, ca.get(), nullptr);
  write_pem(files.server_certificate, server.get(), nullptr);
  write_pem(files.server_key, nullptr, server_key.get());
  return files;
}

}  // namespace brackwen::testing
