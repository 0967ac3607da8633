#pragma once

#include <string>

// A certificate and its key in PEM files of a temporary folder, made for one
// test and removed with it: self-signed, EC P-256, for localhost and
// 127.0.0.1.
class TTestCertificate {
 public:
  // valid: the validity holds now; otherwise it ended a day ago.
  explicit TTestCertificate(const std::string& commonName = "localhost", bool valid = true);
  ~TTestCertificate();
  TTestCertificate(const TTestCertificate&) = delete;
  TTestCertificate& operator=(const TTestCertificate&) = delete;

  const std::string& CertFile() const { return certFile_; }
  const std::string& KeyFile() const { return keyFile_; }
  // A file of the folder, for a test's own contents.
  std::string Path(const std::string& name) const { return folder_ + "/" + name; }

 private:
  std::string folder_;
  std::string certFile_;
  std::string keyFile_;
};
