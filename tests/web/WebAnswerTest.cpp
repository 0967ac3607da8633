/*
 * Checks which status, head and body a request head is answered with. A test builds the text of a
 * request with Head or Handshake, has Answer parse it and pass it to AnswerRequest with a site,
 * then looks at the resulting TWebAnswer. Two tables cover statuses and origins row by row, while
 * the single tests compare whole heads byte for byte, so the order of fields counts there.
 * AnswerError and WebSocketAccept are also called directly, without a parsed request. The tests
 * share constants alone, since each site is built anew.
 */
#include "web/WebAnswer.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The tests below write the lengths of these two bodies out as numbers, 35 for the page and 11 for
// the script, each counting the newline as one byte. A change to either text has to change those
// numbers too.
constexpr std::string_view kPage = "<!doctype html><title>Chat</title>\n";
constexpr std::string_view kScript = "connect();\n";

// Leaves scheme and socketPath at their defaults. The tables rely on both: handshakes to /ws
// upgrade, and an http origin equal to the Host is let in.
TWebSite Site() {
  TWebSite site;
  // The page flag is what sets the two resources apart beyond path, type and body: the first is
  // expected to carry the policy fields, the second is not.
  site.resources = {{.path = "/", .contentType = "text/html; charset=utf-8", .body = kPage, .page = true},
                    {.path = "/chat.js", .contentType = "text/javascript; charset=utf-8", .body = kScript}};
  site.allowedOrigins = {"https://chat.example.org"};
  return site;
}

// Splits at each CRLF and drops the line ends. "A\r\nB\r\n\r\n" gives "A", "B" and an empty string
// for the blank line; text after the last CRLF would be left out.
std::vector<std::string> HeadLines(std::string_view head) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  // end is set in the condition before the body or the step reads it, and the step moves past the
  // two bytes of the CRLF.
  for (std::size_t end; (end = head.find("\r\n", at)) != std::string_view::npos; at = end + 2) {
    lines.emplace_back(head.substr(at, end - at));
  }
  return lines;
}

// Compares whole lines with exact case, so "Content-Length: 1" is not found in a head that says
// "Content-Length: 10", as a plain substring search would have it.
bool HasLine(const TWebAnswer& answer, std::string_view line) {
  for (const std::string& each : HeadLines(answer.head)) {
    if (each == line) return true;
  }
  return false;
}

// What holds for every answer: one blank line, at the end; a response says
// its body's size and closes; only a 101 upgrades, and it has no body.
void ExpectWellFormed(const TWebAnswer& answer) {
  // This one is an ASSERT because the next line subtracts 4 from the size, which would wrap around
  // on a shorter head. It leaves this function alone; the calling test goes on.
  ASSERT_TRUE(answer.head.ends_with("\r\n\r\n")) << answer.head;
  // find gives the first blank line, so its being at size - 4 means that none comes earlier and
  // cuts the head short.
  EXPECT_EQ(answer.head.find("\r\n\r\n"), answer.head.size() - 4) << answer.head;
  EXPECT_TRUE(answer.head.starts_with("HTTP/1.1 " + std::to_string(answer.status) + " ")) << answer.head;
  // An upgrade carries none of the fields checked further down, so it has to return before them.
  if (answer.status == 101) {
    EXPECT_EQ(answer.kind, TWebAnswer::TKind::Upgrade);
    EXPECT_TRUE(answer.body.empty());
    return;
  }
  EXPECT_EQ(answer.kind, TWebAnswer::TKind::Response);
  EXPECT_TRUE(HasLine(answer, "Cache-Control: no-cache")) << answer.head;
  EXPECT_TRUE(HasLine(answer, "X-Content-Type-Options: nosniff")) << answer.head;
  EXPECT_TRUE(HasLine(answer, "Connection: close")) << answer.head;
  // The type differs by answer, so the name alone is looked for. The leading CRLF ties it to the
  // start of a line.
  EXPECT_NE(answer.head.find("\r\nContent-Type: "), std::string::npos) << answer.head;
}

// Takes a complete head, blank line included, through the parser and on to the answer. The default
// site is built for each call and lasts until the end of the full expression making it.
TWebAnswer Answer(const std::string& head, const TWebSite& site = Site()) {
  THttpRequestHead request;
  // An ASSERT can't be used in a function that returns a value. After a failed parse the answer is
  // still computed, so further failures of the same test may just follow from this one.
  EXPECT_TRUE(request.Parse(head)) << head;
  return AnswerRequest(request, site);
}

// Puts a CRLF after the request line and each field, then one more for the blank line: with no
// fields, "GET / HTTP/1.1" becomes "GET / HTTP/1.1\r\n\r\n". Fields are written as given, so
// callers can pass duplicates or malformed values.
std::string Head(std::string_view requestLine, const std::vector<std::string>& fields) {
  std::string head(requestLine);
  head += "\r\n";
  for (const std::string& field : fields) head += field + "\r\n";
  return head + "\r\n";
}

// A complete handshake that is answered with 101 as it stands, so a row that edits one field tests
// that field alone. The key is the sample one of RFC 6455, which makes the accept value expected
// for it checkable against the standard.
const std::vector<std::string> kHandshake = {
    "Host: localhost:8080", "Upgrade: websocket", "Connection: Upgrade", "Sec-WebSocket-Version: 13",
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="};

// The handshake with edits: "Name: value" replaces the field of that name
// (or is added), "-Name" removes it, "+Name: value" adds one more.
std::string Handshake(const std::vector<std::string>& edits, std::string_view requestLine = "GET /ws HTTP/1.1") {
  // Edits work on a copy and in the order given. A replaced field moves to the end of the list.
  std::vector<std::string> fields = kHandshake;
  auto nameOf = [](std::string_view line) { return std::string(line.substr(0, line.find(':'))); };
  for (const std::string& edit : edits) {
    // A "+" edit skips the removal below, which is how duplicates arise. It has to follow a plain
    // edit of the same name, because the plain one erases all fields of that name: "Origin: x",
    // "+Origin: x" leaves two, the reverse order one.
    if (edit[0] == '+') {
      fields.push_back(edit.substr(1));
      continue;
    }
    const bool remove = edit[0] == '-';
    const std::string name = remove ? edit.substr(1) : nameOf(edit);
    // Names are compared up to the colon and with exact case. "-Upgrade" thus removes "Upgrade:
    // websocket" but keeps "Connection: Upgrade", where the word is the value.
    std::erase_if(fields, [&](const std::string& field) { return nameOf(field) == name; });
    if (!remove) fields.push_back(edit);
  }
  return Head(requestLine, fields);
}

// One row of the status table: a whole request head and what its answer must show.
struct AnswerCase {
  // Becomes part of the test's name, so it must be unique within the table and made of characters
  // GoogleTest accepts there, such as letters and digits.
  const char* name;
  std::string head;
  int status;
  // Field lines the answer must carry.
  std::vector<std::string> lines = {};
};

class AnswerCases : public ::testing::TestWithParam<AnswerCase> {};

// The checks don't stop at the first failure, so a row with a wrong status still reports what its
// head looks like and which lines it lacks.
TEST_P(AnswerCases, AnswersWithTheStatusAndFields) {
  const AnswerCase& c = GetParam();
  const TWebAnswer answer = Answer(c.head);
  EXPECT_EQ(answer.status, c.status) << c.head;
  ExpectWellFormed(answer);
  for (const std::string& line : c.lines) EXPECT_TRUE(HasLine(answer, line)) << line << "\n" << answer.head;
}

// 24 base64 characters, two of them padding, stand for 24 / 4 * 3 - 2 = 16 bytes, the length a
// handshake key must have. The rows for 15 and 17 bytes sit just beside it, with 20 characters and
// no padding, and 24 with one.
const std::string kSixteenBytes = "MDEyMzQ1Njc4OWFiY2RlZg==";

INSTANTIATE_TEST_SUITE_P(
    Table, AnswerCases,
    ::testing::Values(
        // Resources.
        AnswerCase{"Page", Head("GET / HTTP/1.1", {"Host: a"}), 200},
        AnswerCase{"PageWithQuery", Head("GET /?room=1 HTTP/1.1", {"Host: a"}), 200},
        AnswerCase{"Http10WithoutHost", Head("GET /chat.js HTTP/1.0", {}), 200},
        AnswerCase{"ZeroContentLength", Head("GET / HTTP/1.1", {"Host: a", "Content-Length: 0"}), 200},
        AnswerCase{"NotFound", Head("GET /nope HTTP/1.1", {"Host: a"}), 404},
        AnswerCase{"UnderTheSocketPath", Head("GET /ws/x HTTP/1.1", {"Host: a"}), 404},
        AnswerCase{"PostToPage", Head("POST / HTTP/1.1", {"Host: a", "Content-Length: 0"}), 405,
                   {"Allow: GET, HEAD"}},
        AnswerCase{"LowerCaseMethod", Head("get / HTTP/1.1", {"Host: a"}), 405, {"Allow: GET, HEAD"}},
        // Any request.
        AnswerCase{"Http11WithoutHost", Head("GET / HTTP/1.1", {}), 400},
        AnswerCase{"TwoHosts", Head("GET / HTTP/1.1", {"Host: a", "Host: a"}), 400},
        AnswerCase{"TwoHostsOnHttp10", Head("GET / HTTP/1.0", {"Host: a", "host: b"}), 400},
        AnswerCase{"TransferEncoding", Head("GET / HTTP/1.1", {"Host: a", "Transfer-Encoding: chunked"}), 400},
        AnswerCase{"ContentLength", Head("POST / HTTP/1.1", {"Host: a", "Content-Length: 5"}), 400},
        AnswerCase{"SecondContentLength", Head("GET / HTTP/1.1", {"Host: a", "Content-Length: 0", "Content-Length: 1"}),
                   400},
        AnswerCase{"BodyOnTheSocketPath", Handshake({"Content-Length: 2"}), 400},
        // The handshake.
        AnswerCase{"Upgrade", Handshake({}), 101, {"Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo="}},
        AnswerCase{"UpgradeWithQuery", Handshake({}, "GET /ws?room=1 HTTP/1.1"), 101},
        AnswerCase{"TokensInLists", Handshake({"Connection: keep-alive, upgrade", "Upgrade: h2c, WebSocket"}), 101},
        AnswerCase{"OtherKey", Handshake({"Sec-WebSocket-Key: " + kSixteenBytes}), 101,
                   {"Sec-WebSocket-Accept: BACScCJPNqyz+UBoqMH89VmURoA="}},
        AnswerCase{"PostToSocket", Handshake({}, "POST /ws HTTP/1.1"), 405, {"Allow: GET"}},
        AnswerCase{"HeadToSocket", Handshake({}, "HEAD /ws HTTP/1.1"), 405, {"Allow: GET"}},
        AnswerCase{"Http10ToSocket", Handshake({}, "GET /ws HTTP/1.0"), 400},
        AnswerCase{"NoUpgrade", Handshake({"-Upgrade"}), 400},
        AnswerCase{"UpgradeToOther", Handshake({"Upgrade: h2c"}), 400},
        AnswerCase{"NoConnection", Handshake({"-Connection"}), 400},
        AnswerCase{"ConnectionWithoutUpgrade", Handshake({"Connection: keep-alive"}), 400},
        AnswerCase{"Version8", Handshake({"Sec-WebSocket-Version: 8"}), 426,
                   {"Sec-WebSocket-Version: 13", "Upgrade: websocket", "Connection: close"}},
        AnswerCase{"NoVersion", Handshake({"-Sec-WebSocket-Version"}), 426, {"Sec-WebSocket-Version: 13"}},
        AnswerCase{"VersionList", Handshake({"Sec-WebSocket-Version: 13, 8"}), 426},
        AnswerCase{"TwoVersions", Handshake({"+Sec-WebSocket-Version: 13"}), 426},
        AnswerCase{"NoKey", Handshake({"-Sec-WebSocket-Key"}), 400},
        AnswerCase{"TwoKeys", Handshake({"+Sec-WebSocket-Key: " + kSixteenBytes}), 400},
        AnswerCase{"KeyNotBase64", Handshake({"Sec-WebSocket-Key: not*base64*at*all*here!"}), 400},
        AnswerCase{"Key15Bytes", Handshake({"Sec-WebSocket-Key: MDEyMzQ1Njc4OWFiY2Rl"}), 400},
        AnswerCase{"Key17Bytes", Handshake({"Sec-WebSocket-Key: MDEyMzQ1Njc4OWFiY2RlZmc="}), 400},
        AnswerCase{"KeyWithoutPadding", Handshake({"Sec-WebSocket-Key: MDEyMzQ1Njc4OWFiY2RlZg"}), 400},
        AnswerCase{"KeyPaddingInside", Handshake({"Sec-WebSocket-Key: MDEyMzQ1Njc4OWFiY2Rl==Zg"}), 400},
        AnswerCase{"KeyAllPadding", Handshake({"Sec-WebSocket-Key: ========================"}), 400},
        AnswerCase{"EmptyKey", Handshake({"Sec-WebSocket-Key:"}), 400},
        // Origins.
        AnswerCase{"OriginOfHost", Handshake({"Origin: http://localhost:8080"}), 101},
        AnswerCase{"OriginOfHostInOtherCase", Handshake({"Origin: HTTP://LocalHost:8080"}), 101},
        AnswerCase{"OriginOfOtherHost", Handshake({"Origin: http://evil.example"}), 403},
        AnswerCase{"OriginOfOtherPort", Handshake({"Origin: http://localhost:9090"}), 403},
        AnswerCase{"OriginWithoutPort", Handshake({"Origin: http://localhost"}), 403},
        AnswerCase{"OriginWithPath", Handshake({"Origin: http://localhost:8080/"}), 403},
        AnswerCase{"OriginOfOtherScheme", Handshake({"Origin: ftp://localhost:8080"}), 403},
        AnswerCase{"NullOrigin", Handshake({"Origin: null"}), 403},
        AnswerCase{"TwoOrigins", Handshake({"Origin: http://localhost:8080", "+Origin: http://localhost:8080"}), 403},
        AnswerCase{"DefaultPortOnOrigin", Handshake({"Host: chat.example.net", "Origin: http://chat.example.net:80"}),
                   101},
        AnswerCase{"DefaultPortOfOtherScheme",
                   Handshake({"Host: chat.example.net:443", "Origin: http://chat.example.net"}), 403},
        AnswerCase{"HttpsPortOnHttpOrigin",
                   Handshake({"Host: chat.example.net", "Origin: http://chat.example.net:443"}), 403},
        AnswerCase{"Ipv6Host", Handshake({"Host: [::1]:8080", "Origin: http://[::1]:8080"}), 101},
        AnswerCase{"ListedOrigin", Handshake({"Origin: https://chat.example.org"}), 101},
        AnswerCase{"ListedOriginWithDefaultPort", Handshake({"Origin: https://CHAT.example.org:443"}), 101},
        AnswerCase{"ListedOriginOtherScheme", Handshake({"Origin: http://chat.example.org"}), 403},
        AnswerCase{"ListedOriginOtherPort", Handshake({"Origin: https://chat.example.org:8443"}), 403}),
    [](const ::testing::TestParamInfo<AnswerCase>& info) { return std::string(info.param.name); });

// A listener's own origin is its own scheme with the request's Host: a page
// of the other scheme on the same host and port is another site. Listed
// origins match by scheme, host and port on either listener.
struct OriginCase {
  const char* name;
  std::string_view scheme;  // the listener's
  // Sent as the Host field, with or without a port; a missing port counts as the default of the
  // listener's scheme.
  std::string host;
  std::string origin;
  // Either 101 or 403, since the rest of the handshake is valid and the origin alone decides.
  int status;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// OriginCase. Without it, a parameter would be printed as the raw bytes of the struct.
void PrintTo(const OriginCase& c, std::ostream* os) { *os << c.name; }

class OriginCases : public ::testing::TestWithParam<OriginCase> {};

// Sets the scheme on the site rather than in the request, as nothing in the request head says
// which kind of listener it came in on.
TEST_P(OriginCases, AreLetInByTheListenersScheme) {
  const OriginCase& c = GetParam();
  TWebSite site = Site();
  site.scheme = c.scheme;
  const TWebAnswer answer = Answer(Handshake({"Host: " + c.host, "Origin: " + c.origin}), site);
  EXPECT_EQ(answer.status, c.status) << c.scheme << " listener, Host " << c.host << ", Origin " << c.origin;
  ExpectWellFormed(answer);
}

INSTANTIATE_TEST_SUITE_P(
    Table, OriginCases,
    ::testing::Values(
        OriginCase{"PlainOwn", "http", "localhost:8080", "http://localhost:8080", 101},
        OriginCase{"PlainHttpsOfItsHostAndPort", "http", "localhost:8080", "https://localhost:8080", 403},
        OriginCase{"PlainHttpsOfItsDefaultPort", "http", "chat.example.net", "https://chat.example.net", 403},
        OriginCase{"PlainHttpsNamingPort80", "http", "chat.example.net", "https://chat.example.net:80", 403},
        OriginCase{"TlsOwn", "https", "localhost:8443", "https://localhost:8443", 101},
        OriginCase{"TlsOwnInOtherCase", "https", "LocalHost:8443", "HTTPS://localhost:8443", 101},
        OriginCase{"TlsHttpOfItsHostAndPort", "https", "localhost:8443", "http://localhost:8443", 403},
        OriginCase{"TlsHttpOfItsDefaultPort", "https", "chat.example.net", "http://chat.example.net", 403},
        OriginCase{"TlsDefaultPortOnHost", "https", "chat.example.net:443", "https://chat.example.net", 101},
        OriginCase{"TlsDefaultPortOnOrigin", "https", "chat.example.net", "https://chat.example.net:443", 101},
        OriginCase{"TlsPort80OnHost", "https", "chat.example.net:80", "https://chat.example.net", 403},
        OriginCase{"TlsOtherPort", "https", "localhost:8443", "https://localhost:9443", 403},
        OriginCase{"TlsListed", "https", "localhost:8443", "https://chat.example.org", 101},
        OriginCase{"TlsListedOtherScheme", "https", "localhost:8443", "http://chat.example.org", 403},
        OriginCase{"PlainListedHttps", "http", "localhost:8080", "https://chat.example.org", 101}),
    [](const ::testing::TestParamInfo<OriginCase>& info) { return std::string(info.param.name); });

// Comparing the whole head catches an extra field as well as a missing one, which looking for
// single lines would not.
TEST(WebAnswer, UpgradesWithExactlyTheHandshakeFieldsAndNothingAsked) {
  const std::string expected =
      "HTTP/1.1 101 Switching Protocols\r\n"
      "Upgrade: websocket\r\n"
      "Connection: Upgrade\r\n"
      "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"
      "\r\n";
  EXPECT_EQ(Answer(Handshake({})).head, expected);
  // Subprotocols and extensions a client asks for are not taken up.
  const TWebAnswer asking = Answer(
      Handshake({"Sec-WebSocket-Protocol: chat", "Sec-WebSocket-Extensions: permessage-deflate"}));
  EXPECT_EQ(asking.kind, TWebAnswer::TKind::Upgrade);
  EXPECT_EQ(asking.head, expected);
  EXPECT_TRUE(asking.body.empty());
}

// The exact text covers the fields that the page flag adds, the content policy and the referrer
// policy, and their place before Connection.
TEST(WebAnswer, ServesThePageWithItsPolicy) {
  const TWebAnswer answer = Answer(Head("GET / HTTP/1.1", {"Host: a"}));
  EXPECT_EQ(answer.head,
            "HTTP/1.1 200 OK\r\n"
            "Content-Type: text/html; charset=utf-8\r\n"
            "Content-Length: 35\r\n"
            "Cache-Control: no-cache\r\n"
            "X-Content-Type-Options: nosniff\r\n"
            "Content-Security-Policy: default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
            "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'\r\n"
            "Referrer-Policy: no-referrer\r\n"
            "Connection: close\r\n"
            "\r\n");
  EXPECT_EQ(answer.body, kPage);
}

// HEAD must give the same head as GET, Content-Length included, so the expected length is that of
// the body GET would send and not of the empty one.
TEST(WebAnswer, AnswersHeadWithTheHeadOfGetAndNoBody) {
  const TWebAnswer get = Answer(Head("GET / HTTP/1.1", {"Host: a"}));
  const TWebAnswer head = Answer(Head("HEAD / HTTP/1.1", {"Host: a"}));
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.head, get.head);
  EXPECT_TRUE(HasLine(head, "Content-Length: " + std::to_string(kPage.size())));
  EXPECT_TRUE(head.body.empty());

  // Errors too: the head says how long the body left out is.
  const struct {
    std::string target;
    std::vector<std::string> fields;
    int status;
  } errors[] = {
      {"/nope", {"Host: a"}, 404},
      {"/ws/x", {"Host: a"}, 404},
      {"/", {"Host: a", "Host: b"}, 400},
      {"/chat.js", {"Host: a", "Transfer-Encoding: chunked"}, 400},
  };
  for (const auto& error : errors) {
    const TWebAnswer got = Answer(Head("GET " + error.target + " HTTP/1.1", error.fields));
    const TWebAnswer headOnly = Answer(Head("HEAD " + error.target + " HTTP/1.1", error.fields));
    EXPECT_EQ(headOnly.status, error.status) << error.target;
    EXPECT_EQ(headOnly.head, got.head) << error.target;
    // Without a body on the GET side, the empty body expected for HEAD would prove nothing.
    EXPECT_FALSE(got.body.empty()) << error.target;
    EXPECT_TRUE(headOnly.body.empty()) << error.target << ": " << headOnly.body;
  }
  // The socket path upgrades GET alone, and refuses HEAD with a head alone.
  const TWebAnswer socket = Answer(Handshake({}, "HEAD /ws HTTP/1.1"));
  EXPECT_EQ(socket.status, 405);
  // Error bodies are the reason phrase and a newline: "Method Not Allowed" has 18 characters, and
  // the newline makes 19.
  EXPECT_TRUE(HasLine(socket, "Content-Length: 19")) << socket.head;
  EXPECT_TRUE(socket.body.empty()) << socket.body;
}

// The counterpart of the page test: the same fields in the same order, without the two policies.
TEST(WebAnswer, ServesAScriptWithoutThePagePolicy) {
  const TWebAnswer answer = Answer(Head("GET /chat.js HTTP/1.1", {"Host: a"}));
  EXPECT_EQ(answer.head,
            "HTTP/1.1 200 OK\r\n"
            "Content-Type: text/javascript; charset=utf-8\r\n"
            "Content-Length: 11\r\n"
            "Cache-Control: no-cache\r\n"
            "X-Content-Type-Options: nosniff\r\n"
            "Connection: close\r\n"
            "\r\n");
  EXPECT_EQ(answer.body, kScript);
}

TEST(WebAnswer, AnswersErrorsWithAShortText) {
  const TWebAnswer notFound = Answer(Head("GET /nope HTTP/1.1", {"Host: a"}));
  EXPECT_EQ(notFound.head,
            "HTTP/1.1 404 Not Found\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "Content-Length: 10\r\n"
            "Cache-Control: no-cache\r\n"
            "X-Content-Type-Options: nosniff\r\n"
            "Connection: close\r\n"
            "\r\n");
  EXPECT_EQ(notFound.body, "Not Found\n");

  // The 426 names the version and protocol to use in fields of its own, placed before Connection.
  // It is still an ordinary response that closes, so Connection says close and not Upgrade. The
  // length 17 is "Upgrade Required" and its newline.
  const TWebAnswer upgradeRequired = Answer(Handshake({"Sec-WebSocket-Version: 8"}));
  EXPECT_EQ(upgradeRequired.head,
            "HTTP/1.1 426 Upgrade Required\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "Content-Length: 17\r\n"
            "Cache-Control: no-cache\r\n"
            "X-Content-Type-Options: nosniff\r\n"
            "Sec-WebSocket-Version: 13\r\n"
            "Upgrade: websocket\r\n"
            "Connection: close\r\n"
            "\r\n");
}

TEST(WebAnswer, AnswersHeadsThatCouldNotBeParsed) {
  // AnswerError gets the raw bytes, as there is no parsed request to hand over. These stop in the
  // middle of a field, without a blank line, and the answer must be complete all the same.
  const TWebAnswer tooLarge = AnswerError(431, "GET / HTTP/1.1\r\nX-Pad: ppp");
  EXPECT_EQ(tooLarge.status, 431);
  EXPECT_TRUE(tooLarge.head.starts_with("HTTP/1.1 431 Request Header Fields Too Large\r\n"));
  EXPECT_EQ(tooLarge.body, "Request Header Fields Too Large\n");
  ExpectWellFormed(tooLarge);
  EXPECT_TRUE(HasLine(tooLarge, "Content-Length: 32"));

  const TWebAnswer bad = AnswerError(400, "GARBAGE\r\n\r\n");
  EXPECT_TRUE(bad.head.starts_with("HTTP/1.1 400 Bad Request\r\n"));
  EXPECT_EQ(bad.body, "Bad Request\n");
  ExpectWellFormed(bad);

  // A HEAD whose fields are broken is still answered with a head alone.
  for (const int status : {400, 431}) {
    // The line without a colon keeps this head from parsing, so whether to leave the body out has
    // to be told from the raw text. The GET twin on the next line supplies the head to match.
    const TWebAnswer head = AnswerError(status, "HEAD / HTTP/1.1\r\nNoColon\r\n\r\n");
    EXPECT_EQ(head.head, AnswerError(status, "GET / HTTP/1.1\r\nNoColon\r\n\r\n").head);
    EXPECT_TRUE(head.body.empty()) << head.body;
  }
}

TEST(WebAnswer, ComputesTheAcceptValue) {
  // The same pair as in the Upgrade row, computed without a request. If this passes and that row
  // fails, the value itself is not the cause.
  EXPECT_EQ(WebSocketAccept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  EXPECT_EQ(WebSocketAccept(""), "Kfh9QIsMVZcl6xEPYxPHzW8SZ8w=");
}

}  // namespace

// A body made at each request (the metrics): its own status and bytes, made
// anew every time, and none for HEAD; a site without a socket path upgrades
// nothing.
TEST(WebAnswer, ServesAMadeBodyWithItsStatus) {
  // The resource's function refers to both of these variables, so they have to outlive the site's
  // last use; being declared before it, they are destroyed after it.
  int made = 0;
  bool up = true;
  TWebSite site;
  // With the path cleared, /ws is a target like any other, which the last check of this test shows
  // by getting 404 for a full handshake.
  site.socketPath.clear();
  site.resources.push_back({.path = "/healthz", .contentType = "text/plain; charset=utf-8", .make = [&] {
                              ++made;
                              return up ? TWebContent{200, "ok\n"} : TWebContent{503, "not listening\n"};
                            }});
  const std::string get = Head("GET /healthz HTTP/1.1", {"Host: localhost"});

  TWebAnswer answer = Answer(get, site);
  ExpectWellFormed(answer);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "ok\n");
  EXPECT_TRUE(HasLine(answer, "Content-Length: 3")) << answer.head;

  // The site itself is left alone. The next answer can turn to 503 only if the function is run
  // again and its earlier result isn't kept.
  up = false;
  answer = Answer(get, site);
  ExpectWellFormed(answer);
  EXPECT_EQ(answer.status, 503);
  EXPECT_TRUE(answer.head.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << answer.head;
  EXPECT_EQ(answer.body, "not listening\n");

  answer = Answer(Head("HEAD /healthz HTTP/1.1", {"Host: localhost"}), site);
  EXPECT_EQ(answer.status, 503);
  // The body is made for HEAD too, since its size is needed: "not listening" and a newline are 14
  // bytes.
  EXPECT_TRUE(HasLine(answer, "Content-Length: 14")) << answer.head;
  EXPECT_TRUE(answer.body.empty());
  // Three requests so far, GET twice and HEAD once, and one call for each. A second call within a
  // request, say one for the size and one for the bytes, would show here.
  EXPECT_EQ(made, 3);

  EXPECT_EQ(Answer(Handshake({}), site).status, 404);
}
