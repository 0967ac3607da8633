#pragma once

#include <string>

// A certificate and its key in PEM files of a temporary folder, made for one
// test and removed with it: EC P-256, self-signed or issued by a test CA.
class TTestCertificate {
 public:
  // The hosts a certificate is for unless a test says otherwise, as a
  // subjectAltName value.
  static constexpr const char* kLocalHost = "DNS:localhost,IP:127.0.0.1";
  struct Authority {};

  // Self-signed, for localhost and 127.0.0.1. valid: the validity holds
  // now; otherwise it ended a day ago.
  explicit TTestCertificate(const std::string& commonName = "localhost", bool valid = true);
  // A certificate authority: self-signed, and allowed to sign others.
  TTestCertificate(Authority, const std::string& commonName);
  // Signed by issuer (an Authority) for hosts.
  TTestCertificate(const TTestCertificate& issuer, const std::string& commonName, bool valid = true,
                   const std::string& hosts = kLocalHost);
  ~TTestCertificate();
  TTestCertificate(const TTestCertificate&) = delete;
  TTestCertificate& operator=(const TTestCertificate&) = delete;

  const std::string& CertFile() const { return certFile_; }
  const std::string& KeyFile() const { return keyFile_; }
  // A file of the folder, for a test's own contents.
  std::string Path(const std::string& name) const { return folder_ + "/" + name; }

 private:
  void Make(const std::string& commonName, bool valid, const char* hosts, const TTestCertificate* issuer);

  std::string folder_;
  std::string certFile_;
  std::string keyFile_;
};
