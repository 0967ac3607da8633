/*
 * Makes a throwaway TLS identity on disk. The constructor creates a fresh folder, builds a key and
 * a certificate in memory, signs the one with the other and writes both as PEM; a checked step
 * that fails throws. The destructor deletes the folder with whatever a test has added to it.
 */
#include "tests/tls/TestCertificate.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace {

void Check(bool done, const char* what) {
  if (!done) throw std::runtime_error(std::string("test certificate: ") + what);
}

void WritePem(const std::string& path, X509* certificate, EVP_PKEY* key) {
  std::FILE* file = std::fopen(path.c_str(), "w");
  Check(file != nullptr, "cannot write");
  // A certificate, when given, is what gets written; the key counts only without one, and goes out
  // unencrypted.
  const bool written = certificate ? PEM_write_X509(file, certificate) == 1
                                   : PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  std::fclose(file);
  Check(written, "cannot write PEM");
}

}  // namespace

TTestCertificate::TTestCertificate(const std::string& commonName, bool valid) {
  std::string folder = (std::filesystem::temp_directory_path() / "relay-tls-XXXXXX").string();
  // mkdtemp writes the real name over the X's, so it needs a writable string.
  Check(mkdtemp(folder.data()) != nullptr, "cannot make a folder");
  folder_ = folder;
  certFile_ = folder_ + "/cert.pem";
  keyFile_ = folder_ + "/key.pem";

  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* certificate = X509_new();
  Check(key && certificate, "cannot make a key");
  X509_set_version(certificate, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
  const long day = 24 * 3600;
  // Valid runs from a day ago to 30 days ahead, which tolerates some clock skew; otherwise from
  // three days ago to one day ago.
  X509_gmtime_adj(X509_getm_notBefore(certificate), valid ? -day : -3 * day);
  X509_gmtime_adj(X509_getm_notAfter(certificate), valid ? 30 * day : -day);
  X509_set_pubkey(certificate, key);
  X509_NAME* name = X509_get_subject_name(certificate);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                             -1, 0);
  // Issuer equal to subject makes it self-signed, so a client can load this same file as its CA.
  X509_set_issuer_name(certificate, name);
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* names = X509V3_EXT_conf_nid(nullptr, &context, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
  Check(names != nullptr, "cannot name the hosts");
  X509_add_ext(certificate, names, -1);
  X509_EXTENSION_free(names);
  Check(X509_sign(certificate, key, EVP_sha256()) > 0, "cannot sign");
  WritePem(certFile_, certificate, nullptr);
  WritePem(keyFile_, nullptr, key);
  X509_free(certificate);
  EVP_PKEY_free(key);
}

TTestCertificate::~TTestCertificate() {
  // The error code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}
