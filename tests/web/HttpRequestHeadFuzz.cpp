// libFuzzer target for the request head and the answer to it. Any violated
// property aborts.
//
// Input: byte 0 picks how the rest is read. Its low two bits pick a start put
// in front of the rest (none, or a handshake to the socket path in part), so
// that the fields the fuzzer makes up reach the handshake's later checks.
// Bit 2 pads a start to just under the size limit, for the rest to cross or
// not. The whole byte also picks where the bytes are split for FindEnd.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "web/HttpRequestHead.h"
#include "web/WebAnswer.h"

namespace {

constexpr std::size_t npos = std::string_view::npos;

constexpr std::string_view kStarts[] = {
    "",
    "GET /ws HTTP/1.1\r\n",
    "GET /ws HTTP/1.1\r\nHost: localhost:8080\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Version: 13\r\n",
    "GET /ws HTTP/1.1\r\nHost: localhost:8080\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n",
};

void Require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "request head property violated: %s\n", what);
  std::abort();
}

bool Inside(std::string_view view, std::string_view buffer) {
  return view.data() >= buffer.data() && view.data() + view.size() <= buffer.data() + buffer.size();
}

// bodySize: what Content-Length must say; for HEAD the size of the body
// left out.
void CheckAnswer(const TWebAnswer& answer, std::size_t bodySize) {
  const std::string_view head = answer.head;
  Require(head.ends_with("\r\n\r\n"), "an answer head does not end in CRLF CRLF");
  Require(head.find("\r\n\r\n") == head.size() - 4, "an answer head has a blank line before its end");
  if (answer.status == 101) {
    Require(answer.kind == TWebAnswer::TKind::Upgrade, "a 101 is no upgrade");
    Require(answer.body.empty(), "a 101 has a body");
    return;
  }
  Require(answer.kind == TWebAnswer::TKind::Response, "an answer other than 101 upgrades");
  constexpr std::string_view kName = "\r\nContent-Length: ";
  const std::size_t at = head.find(kName);
  Require(at != npos, "a response has no Content-Length");
  Require(head.find(kName, at + 1) == npos, "a response has two Content-Length fields");
  const std::string_view value = head.substr(at + kName.size(), head.find('\r', at + 2) - at - kName.size());
  Require(value == std::to_string(bodySize), "Content-Length differs from the body's size");
}

// The body an error of this status has for GET.
std::string ErrorText(int status) { return AnswerError(status, "GET").body; }

TWebSite Site() {
  TWebSite site;
  site.resources = {{"/", "text/html; charset=utf-8", "<!doctype html>\n", true},
                    {"/chat.js", "text/javascript; charset=utf-8", "connect();\n", false}};
  site.allowedOrigins = {"https://chat.example.org", "http://[::1]:8080"};
  return site;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto mode = data[0];
  std::string bytes(kStarts[mode & 3]);
  if ((mode & 4) && !bytes.empty()) {
    const std::size_t pad = THttpRequestHead::kMaxHeadBytes - 64 - bytes.size();
    bytes += "X-Pad: " + std::string(pad - 9, 'p') + "\r\n";
  }
  bytes.append(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string_view input = bytes;

  const std::size_t end = THttpRequestHead::FindEnd(input, 0);
  Require(end == npos || (end >= 2 && end <= input.size()), "FindEnd passed the input");
  Require(end == npos || input[end - 1] == '\n', "FindEnd does not end on a line end");

  // The same end when the bytes arrive in two pieces.
  const std::size_t split = input.size() * mode / 255;
  const std::size_t first = THttpRequestHead::FindEnd(input.substr(0, split), 0);
  if (end != npos && end <= split) {
    Require(first == end, "FindEnd of the first piece differs");
  } else {
    Require(first == npos, "FindEnd found an end in the first piece that the whole has not");
    Require(THttpRequestHead::FindEnd(input, split) == end, "FindEnd resumed differs");
  }

  THttpRequestHead request;
  if (request.Parse(input)) {
    Require(input.size() <= THttpRequestHead::kMaxHeadBytes, "Parse accepted a head over the limit");
    Require(end == input.size(), "Parse accepted bytes after the head");
  }
  if (end == npos) return 0;

  const std::string_view head = input.substr(0, end);
  const TWebSite site = Site();
  if (!request.Parse(head)) {
    const TWebAnswer answer = AnswerError(head.size() > THttpRequestHead::kMaxHeadBytes ? 431 : 400, head);
    if (head.starts_with("HEAD ")) {
      Require(answer.body.empty(), "an answer to HEAD has a body");
      CheckAnswer(answer, ErrorText(answer.status).size());
    } else {
      CheckAnswer(answer, answer.body.size());
    }
    return 0;
  }
  Require(head.size() <= THttpRequestHead::kMaxHeadBytes, "Parse accepted a head over the limit");
  Require(Inside(request.Method(), head) && Inside(request.Target(), head) && Inside(request.Version(), head),
          "the request line is not a view into the head");
  Require(request.Target().starts_with(request.Path()) && request.Target().starts_with('/'),
          "the path is no start of the target");
  for (const THttpRequestHead::TField& field : request.Fields()) {
    Require(Inside(field.name, head) && Inside(field.value, head), "a field is not a view into the head");
    Require(!field.name.empty() && request.FieldCount(field.name) >= 1 && request.Field(field.name).has_value(),
            "a field is not found by its name");
  }
  const TWebAnswer answer = AnswerRequest(request, site);
  std::size_t bodySize = answer.body.size();
  if (request.Method() == "HEAD") {
    Require(answer.body.empty(), "an answer to HEAD has a body");
    bodySize = ErrorText(answer.status).size();
    for (const TWebResource& resource : site.resources) {
      if (answer.status == 200 && resource.path == request.Path()) bodySize = resource.body.size();
    }
  }
  CheckAnswer(answer, bodySize);
  return 0;
}
