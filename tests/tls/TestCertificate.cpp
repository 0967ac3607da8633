/*
 * Makes a P-256 key and an X.509 certificate with OpenSSL and writes both as PEM files into a new
 * temporary folder, which the destructor removes. The constructors differ only in what they hand
 * to Make: hosts or none, an issuer or none, and whether the dates hold now. An issuer's
 * certificate and key are read back from its PEM files, so the issuer object must still exist
 * while the new certificate is made, though not afterwards. A step that fails under Check throws
 * std::runtime_error naming it.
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
  // Without a certificate the key is written, unencrypted, as no cipher is passed.
  const bool written = certificate ? PEM_write_X509(file, certificate) == 1
                                   : PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  // Closed before the result is checked, so that the throw does not leave the file open.
  std::fclose(file);
  Check(written, "cannot write PEM");
}

// The certificate or the key of a PEM file written before.
X509* ReadCertificate(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "r");
  Check(file != nullptr, "cannot read the issuer");
  X509* certificate = PEM_read_X509(file, nullptr, nullptr, nullptr);
  std::fclose(file);
  Check(certificate != nullptr, "cannot read the issuer's certificate");
  // The caller owns what is returned here, and frees it with X509_free.
  return certificate;
}

EVP_PKEY* ReadKey(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "r");
  Check(file != nullptr, "cannot read the issuer");
  EVP_PKEY* key = PEM_read_PrivateKey(file, nullptr, nullptr, nullptr);
  std::fclose(file);
  Check(key != nullptr, "cannot read the issuer's key");
  return key;
}

void AddExtension(X509* certificate, X509V3_CTX& context, int nid, const char* value) {
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  Check(extension != nullptr, "cannot make an extension");
  // Position -1 appends. The certificate takes a copy, so the extension made here still has to be
  // freed.
  X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
}

}  // namespace

TTestCertificate::TTestCertificate(const std::string& commonName, bool valid) {
  Make(commonName, valid, kLocalHost, nullptr);
}

TTestCertificate::TTestCertificate(Authority, const std::string& commonName) {
  Make(commonName, true, nullptr, nullptr);
}

TTestCertificate::TTestCertificate(const TTestCertificate& issuer, const std::string& commonName, bool valid,
                                   const std::string& hosts) {
  Make(commonName, valid, hosts.c_str(), &issuer);
}

// hosts: none for an authority.
void TTestCertificate::Make(const std::string& commonName, bool valid, const char* hosts,
                            const TTestCertificate* issuer) {
  // mkdtemp replaces the six X's in place, so it needs a writable string; folder_ is set only once
  // the folder exists.
  std::string folder = (std::filesystem::temp_directory_path() / "relay-tls-XXXXXX").string();
  Check(mkdtemp(folder.data()) != nullptr, "cannot make a folder");
  folder_ = folder;
  certFile_ = folder_ + "/cert.pem";
  keyFile_ = folder_ + "/key.pem";

  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* certificate = X509_new();
  Check(key && certificate, "cannot make a key");
  // A self-signed certificate is its own issuer: both issuer pointers then alias the objects made
  // above, which is why the end frees them separately only when there is an issuer.
  X509* issuerCertificate = issuer ? ReadCertificate(issuer->certFile_) : certificate;
  EVP_PKEY* issuerKey = issuer ? ReadKey(issuer->keyFile_) : key;
  X509_set_version(certificate, X509_VERSION_3);
  // Serials apart, so that a CA's and its certificates' never meet.
  static long serial = 0;
  ASN1_INTEGER_set(X509_get_serialNumber(certificate), ++serial);
  const long day = 24 * 3600;
  // A valid certificate runs from a day ago to 30 days ahead; an expired one from three days ago
  // to one day ago, so its dates are still in order.
  X509_gmtime_adj(X509_getm_notBefore(certificate), valid ? -day : -3 * day);
  X509_gmtime_adj(X509_getm_notAfter(certificate), valid ? 30 * day : -day);
  X509_set_pubkey(certificate, key);
  X509_NAME* name = X509_get_subject_name(certificate);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                             -1, 0);
  // Has to follow the subject name: when self-signed, the name copied here is the one just set.
  X509_set_issuer_name(certificate, X509_get_subject_name(issuerCertificate));
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuerCertificate, certificate, nullptr, nullptr, 0);
  if (hosts) {
    AddExtension(certificate, context, NID_subject_alt_name, hosts);
  } else {
    AddExtension(certificate, context, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(certificate, context, NID_key_usage, "critical,keyCertSign,cRLSign");
  }
  // Signing comes last, as the signature covers the names, dates, key and extensions. X509_sign
  // returns the signature's size, or 0 on failure.
  Check(X509_sign(certificate, issuerKey, EVP_sha256()) > 0, "cannot sign");
  WritePem(certFile_, certificate, nullptr);
  WritePem(keyFile_, nullptr, key);
  if (issuer) {
    X509_free(issuerCertificate);
    EVP_PKEY_free(issuerKey);
  }
  X509_free(certificate);
  EVP_PKEY_free(key);
}

TTestCertificate::~TTestCertificate() {
  std::error_code ignored;
  // The error_code overload reports a failed removal instead of throwing out of the destructor.
  std::filesystem::remove_all(folder_, ignored);
}
