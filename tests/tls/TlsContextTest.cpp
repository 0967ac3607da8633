#include "tls/TlsContext.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <functional>
#include <string>

#include "tests/tls/TestCertificate.h"

namespace {

TEST(TlsContextTest, TellsTheCertificateItServes) {
  const TTestCertificate certificate("chat.example.org");
  const TTlsContext context(certificate.CertFile(), certificate.KeyFile());
  EXPECT_EQ(context.Subject(), "CN=chat.example.org");
  // "2027-01-20 16:26:42 UTC": digits where the pattern has 9.
  const std::string pattern = "9999-99-99 99:99:99 UTC";
  // The size is asserted first because the loop below indexes Expiry by positions of the pattern.
  ASSERT_EQ(context.Expiry().size(), pattern.size()) << context.Expiry();
  for (std::size_t i = 0; i < pattern.size(); ++i)
    EXPECT_TRUE(pattern[i] == '9' ? std::isdigit(static_cast<unsigned char>(context.Expiry()[i])) != 0
                                  : context.Expiry()[i] == pattern[i])
        << context.Expiry();
  EXPECT_FALSE(context.OutsideValidity());
  EXPECT_EQ(TTlsContext::DescribeCertificateFile(certificate.CertFile()),
            "subject CN=chat.example.org, expires " + context.Expiry());

  // The period of this certificate ended a day ago. It must still load, and only OutsideValidity
  // tells.
  const TTestCertificate expired("old.example.org", false);
  EXPECT_TRUE(TTlsContext(expired.CertFile(), expired.KeyFile()).OutsideValidity());
}

void Write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// Files that cannot serve, and the message that names the file and says
// why.
struct BadFilesCase {
  const char* name;
  // Makes the cert and key file names to load, from a good pair and another.
  std::function<std::pair<std::string, std::string>(const TTestCertificate& good, const TTestCertificate& other)> files;
  // CERT and KEY stand for the files; a message ending in "..." may go on
  // with OpenSSL's words.
  const char* message;
};

// The search resumes behind the inserted value, so a value that contains the name is not replaced
// again and the loop ends: KEY replaced by aKEY gives aKEY once.
std::string Replaced(std::string text, const std::string& name, const std::string& value) {
  for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + value.size()))
    text.replace(at, name.size(), value);
  return text;
}

void PrintTo(const BadFilesCase& c, std::ostream* os) { *os << c.name; }

class TlsContextBadFiles : public testing::TestWithParam<BadFilesCase> {};

TEST_P(TlsContextBadFiles, AreRefusedByName) {
  const TTestCertificate good;
  const TTestCertificate other("other");
  // Both pairs live until the test ends, since their destructors delete the files the paths point
  // to.
  const auto [cert, key] = GetParam().files(good, other);
  try {
    TTlsContext context(cert, key);
    // Reaching this line means that no exception came, which is a failure too.
    ADD_FAILURE() << "loaded";
  } catch (const ETlsError& error) {
    std::string expected = Replaced(Replaced(GetParam().message, "CERT", cert), "KEY", key);
    const std::string message = error.what();
    if (expected.ends_with("...")) {
      // Cuts the three dots off and then asks for a longer message, so that OpenSSL's reason must
      // follow the prefix.
      expected.resize(expected.size() - 3);
      EXPECT_TRUE(message.starts_with(expected) && message.size() > expected.size()) << message;
    } else {
      EXPECT_EQ(message, expected);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TlsContextBadFiles,
    testing::Values(
        BadFilesCase{"MissingCert",
                     [](const TTestCertificate& g, const TTestCertificate&) {
                       return std::pair{g.Path("absent.pem"), g.KeyFile()};
                     },
                     "tls-cert CERT: cannot read: No such file or directory"},
        BadFilesCase{"CertIsAFifo",
                     [](const TTestCertificate& g, const TTestCertificate&) {
                       mkfifo(g.Path("fifo.pem").c_str(), 0600);
                       return std::pair{g.Path("fifo.pem"), g.KeyFile()};
                     },
                     "tls-cert CERT: cannot read: not a regular file"},
        BadFilesCase{"KeyIsAFolder",
                     [](const TTestCertificate& g, const TTestCertificate&) {
                       return std::pair{g.CertFile(), g.Path(".")};
                     },
                     "tls-key KEY: cannot read: Is a directory"},
        BadFilesCase{"CertNotPem",
                     [](const TTestCertificate& g, const TTestCertificate&) {
                       Write(g.Path("text.pem"), "not a certificate\n");
                       return std::pair{g.Path("text.pem"), g.KeyFile()};
                     },
                     "tls-cert CERT: not PEM (no -----BEGIN line)"},
        BadFilesCase{"KeyInPlaceOfCert",
                     [](const TTestCertificate& g, const TTestCertificate&) {
                       return std::pair{g.KeyFile(), g.KeyFile()};
                     },
                     "tls-cert CERT: no usable certificate: ..."},
        BadFilesCase{"MissingKey",
                     [](const TTestCertificate& g, const TTestCertificate&) {
                       return std::pair{g.CertFile(), g.Path("absent.key")};
                     },
                     "tls-key KEY: cannot read: No such file or directory"},
        BadFilesCase{"CertInPlaceOfKey",
                     [](const TTestCertificate& g, const TTestCertificate&) {
                       return std::pair{g.CertFile(), g.CertFile()};
                     },
                     "tls-key KEY: no usable private key: ..."},
        // Sparse, past the cap: refused before OpenSSL reads any of it.
        BadFilesCase{"HugeCert",
                     [](const TTestCertificate& g, const TTestCertificate&) {
                       Write(g.Path("huge.pem"), "-----BEGIN CERTIFICATE-----\n");
                       truncate(g.Path("huge.pem").c_str(), off_t{1} << 30);
                       return std::pair{g.Path("huge.pem"), g.KeyFile()};
                     },
                     "tls-cert CERT: cannot read: larger than 256 KiB"},
        BadFilesCase{"HugeKey",
                     [](const TTestCertificate& g, const TTestCertificate&) {
                       Write(g.Path("huge.key"), "-----BEGIN PRIVATE KEY-----\n");
                       truncate(g.Path("huge.key").c_str(), off_t{1} << 30);
                       return std::pair{g.CertFile(), g.Path("huge.key")};
                     },
                     "tls-key KEY: cannot read: larger than 256 KiB"},
        BadFilesCase{"KeyOfAnotherCertificate",
                     [](const TTestCertificate& g, const TTestCertificate& o) {
                       return std::pair{g.CertFile(), o.KeyFile()};
                     },
                     "tls-key KEY: does not match the certificate in CERT"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
