#include "web/WebAnswer.h"

#include <openssl/evp.h>

#include <optional>

#include "text/AsciiCase.h"

namespace {

// Whole field lines, each with its CRLF, because Respond puts them between other fields as they
// are.
constexpr std::string_view kPagePolicy =
    "Content-Security-Policy: default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'\r\n"
    "Referrer-Policy: no-referrer\r\n";

constexpr std::string_view kTextType = "text/plain; charset=utf-8";

struct TStatusText {
  int status;
  std::string_view reason;
  std::string_view body;
};

constexpr TStatusText kStatusTexts[] = {
    {200, "OK", ""},
    {400, "Bad Request", "Bad Request\n"},
    {403, "Forbidden", "Forbidden\n"},
    {404, "Not Found", "Not Found\n"},
    {405, "Method Not Allowed", "Method Not Allowed\n"},
    {426, "Upgrade Required", "Upgrade Required\n"},
    {431, "Request Header Fields Too Large", "Request Header Fields Too Large\n"},
    {500, "Internal Server Error", "Internal Server Error\n"},
    {503, "Service Unavailable", "Service Unavailable\n"},
};

// A status without a text here is its caller's fault, answered as 500.
const TStatusText& StatusText(int status) {
  for (const TStatusText& text : kStatusTexts) {
    if (text.status == status) return text;
  }
  // The recursion ends because 500 has a row in the table; without that row it would not.
  return StatusText(500);
}

// extraFields: whole field lines, each ending in CRLF.
TWebAnswer Respond(int status, std::string_view contentType, std::string_view body, bool page,
                   std::string_view extraFields = {}) {
  const TStatusText& text = StatusText(status);
  TWebAnswer answer;
  // Taken from the table row, not the argument, so that an unlisted status such as 418 is both
  // reported and sent as 500.
  answer.status = text.status;
  answer.body = body;
  std::string& head = answer.head;
  head = "HTTP/1.1 " + std::to_string(text.status) + " ";
  head += text.reason;
  head += "\r\nContent-Type: ";
  head += contentType;
  head += "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  head += "Cache-Control: no-cache\r\nX-Content-Type-Options: nosniff\r\n";
  if (page) head += kPagePolicy;
  head += extraFields;
  head += "Connection: close\r\n\r\n";
  return answer;
}

TWebAnswer RespondError(int status, std::string_view extraFields = {}) {
  return Respond(status, kTextType, StatusText(status).body, false, extraFields);
}

// An origin reduced to what two spellings of it share: the scheme and
// host[:port] in lower case, a default port left out.
struct TOrigin {
  std::string scheme;
  std::string authority;
};

std::string Lowered(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) c = AsciiLower(c);
  return lowered;
}

// Whatever is not https gets the http port; ParseOrigin lets only these two schemes through.
std::string_view DefaultPortSuffix(std::string_view scheme) { return scheme == "https" ? ":443" : ":80"; }

std::string_view WithoutDefaultPort(std::string_view authority, std::string_view scheme) {
  const std::string_view suffix = DefaultPortSuffix(scheme);
  // The size test keeps a bare ":443" from shrinking to an empty host. Under https "a.example:443"
  // becomes "a.example", while under http it stays whole, since 443 is not the default there.
  if (authority.size() > suffix.size() && authority.ends_with(suffix)) authority.remove_suffix(suffix.size());
  return authority;
}

// "scheme://host[:port]" with scheme http or https; "null" and anything
// else gives nothing, which matches no origin.
std::optional<TOrigin> ParseOrigin(std::string_view text) {
  const std::size_t separator = text.find("://");
  if (separator == std::string_view::npos) return std::nullopt;
  TOrigin origin{Lowered(text.substr(0, separator)), Lowered(text.substr(separator + 3))};
  if (origin.scheme != "http" && origin.scheme != "https") return std::nullopt;
  const std::string_view authority = origin.authority;
  // No path, query, user or blank; a bracketed IPv6 host keeps its colons.
  if (authority.find_first_of("/?#@ \t") != std::string_view::npos) return std::nullopt;
  const bool bracketed = authority.starts_with('[');
  // Without brackets or a port this is npos, and the substr below then takes the whole authority
  // as the host.
  const std::size_t hostEnd = bracketed ? authority.find(']') : authority.find(':');
  if (bracketed && hostEnd == std::string_view::npos) return std::nullopt;
  const std::string_view host = authority.substr(0, bracketed ? hostEnd + 1 : hostEnd);
  if (host.empty() || host == "[]") return std::nullopt;
  const std::string_view rest = authority.substr(host.size());
  if (!rest.empty()) {
    const std::string_view port = rest.substr(1);
    // For "[::1]:8443" the host is "[::1]", the rest ":8443" and the port "8443". A colon with no
    // digits after it is refused, as is text between the bracket and the colon.
    if (rest[0] != ':' || port.empty() || port.find_first_not_of("0123456789") != std::string_view::npos) {
      return std::nullopt;
    }
  }
  // The view points into origin.authority itself, so the shortened text is copied to a new string
  // before the old one is replaced.
  origin.authority = std::string(WithoutDefaultPort(authority, origin.scheme));
  return origin;
}

bool OriginAllowed(std::string_view originText, const THttpRequestHead& request, const TWebSite& site) {
  const std::optional<TOrigin> origin = ParseOrigin(originText);
  if (!origin) return false;
  const std::string host = Lowered(request.Field("Host").value_or(""));
  if (origin->scheme == site.scheme && !host.empty() && WithoutDefaultPort(host, site.scheme) == origin->authority)
    return true;
  for (const std::string& listed : site.allowedOrigins) {
    const std::optional<TOrigin> allowed = ParseOrigin(listed);
    if (allowed && allowed->scheme == origin->scheme && allowed->authority == origin->authority) return true;
  }
  return false;
}

// A key is 16 bytes in base64. EVP_DecodeBlock decodes '=' as a zero
// digit wherever it stands and counts padding in its length, so padding is
// counted here and allowed only at the end.
bool IsWebSocketKey(std::string_view key) {
  std::size_t padding = 0;
  while (padding < 2 && padding < key.size() && key[key.size() - 1 - padding] == '=') ++padding;
  if (key.substr(0, key.size() - padding).find('=') != std::string_view::npos) return false;
  unsigned char decoded[64];
  // EVP_DecodeBlock is not told the size of its output, so the key is bounded first: 64 / 3 * 4 is
  // 84 characters, which decode to 63 bytes.
  if (key.size() > sizeof decoded / 3 * 4) return false;
  const int length = EVP_DecodeBlock(decoded, reinterpret_cast<const unsigned char*>(key.data()),
                                     static_cast<int>(key.size()));
  // A usual key has 24 characters ending in "==": 18 bytes are reported, less 2 of padding gives
  // 16. A failed decode is negative and must be ruled out before the cast to an unsigned type.
  return length >= 0 && static_cast<std::size_t>(length) - padding == 16;
}

TWebAnswer AnswerSocket(const THttpRequestHead& request, const TWebSite& site) {
  if (request.Method() != "GET") return RespondError(405, "Allow: GET\r\n");
  if (request.Version() != "HTTP/1.1") return RespondError(400);
  if (!request.FieldHasToken("Upgrade", "websocket")) return RespondError(400);
  if (!request.FieldHasToken("Connection", "Upgrade")) return RespondError(400);
  // The count comes first, so the field is known to exist when it is dereferenced. A missing or
  // repeated version gets the same 426 as a wrong one, and the answer names the version that is
  // accepted.
  if (request.FieldCount("Sec-WebSocket-Version") != 1 || *request.Field("Sec-WebSocket-Version") != "13") {
    return RespondError(426, "Sec-WebSocket-Version: 13\r\nUpgrade: websocket\r\n");
  }
  if (request.FieldCount("Sec-WebSocket-Key") != 1 || !IsWebSocketKey(*request.Field("Sec-WebSocket-Key"))) {
    return RespondError(400);
  }
  // Pages of other sites may not open a socket with the user's cookies;
  // a client that sends no Origin is no browser and is let in.
  const std::size_t origins = request.FieldCount("Origin");
  // An Origin of "null" does not parse, so it gets 403 even if the site lists "null".
  if (origins > 1 || (origins == 1 && !OriginAllowed(*request.Field("Origin"), request, site))) {
    return RespondError(403);
  }

  TWebAnswer answer;
  answer.kind = TWebAnswer::TKind::Upgrade;
  answer.status = 101;
  answer.head = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n";
  // The accept value is computed from the key's base64 text as it was sent, not from the 16 bytes
  // it decodes to.
  answer.head += "Sec-WebSocket-Accept: " + WebSocketAccept(*request.Field("Sec-WebSocket-Key")) + "\r\n\r\n";
  return answer;
}

TWebAnswer AnswerParsed(const THttpRequestHead& request, const TWebSite& site) {
  // The listener reads no request body, so a request that has one is
  // refused rather than read as the next request.
  if (request.Version() == "HTTP/1.1" && request.FieldCount("Host") == 0) return RespondError(400);
  if (request.FieldCount("Host") > 1 || request.FieldCount("Transfer-Encoding") > 0) return RespondError(400);
  for (const THttpRequestHead::TField& field : request.Fields()) {
    if (EqualsIgnoringCase(field.name, "Content-Length") && field.value != "0") return RespondError(400);
  }

  const std::string_view path = request.Path();
  for (const TWebResource& resource : site.resources) {
    if (resource.path != path) continue;
    if (request.Method() != "GET" && request.Method() != "HEAD") return RespondError(405, "Allow: GET, HEAD\r\n");
    TWebContent made;
    if (resource.make) made = resource.make();
    return resource.make ? Respond(made.status, resource.contentType, made.body, resource.page)
                         : Respond(200, resource.contentType, resource.body, resource.page);
  }
  if (!site.socketPath.empty() && path == site.socketPath) return AnswerSocket(request, site);
  return RespondError(404);
}

// A client reads no body after the head it asked HEAD for: one sent anyway
// would be taken for the start of something else.
TWebAnswer WithoutBodyFor(TWebAnswer answer, bool head) {
  if (head) std::string().swap(answer.body);
  return answer;
}

}  // namespace

TWebAnswer AnswerRequest(const THttpRequestHead& request, const TWebSite& site) {
  return WithoutBodyFor(AnswerParsed(request, site), request.Method() == "HEAD");
}

TWebAnswer AnswerError(int status, std::string_view received) {
  return WithoutBodyFor(RespondError(status), received.starts_with("HEAD "));
}

// Hashes the key text followed by the protocol's fixed GUID with SHA-1 and encodes the digest in
// base64, which shows the client that its handshake was understood.
std::string WebSocketAccept(std::string_view key) {
  static constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::string input(key);
  input += kGuid;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  EVP_Digest(input.data(), input.size(), digest, &digestLength, EVP_sha1(), nullptr);
  // Base64 of 20 bytes is 28 characters, and EVP_EncodeBlock adds a NUL.
  char encoded[29];
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded), digest, static_cast<int>(digestLength));
  // The returned length leaves out the closing NUL, so the string holds just the 28 characters.
  return std::string(encoded, static_cast<std::size_t>(length));
}
