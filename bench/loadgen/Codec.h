#pragma once

#include <memory>
#include <string>
#include <string_view>

// What a client hears from a server, in terms that every shape understands.
struct Event {
  enum class Kind {
    Greeting,   // the server has taken the connection (our policy greeting;
                // on Redis, the answer to a PING sent on connecting)
    Joined,     // the login or subscription took effect
    Refused,    // the login was refused (our LoginFailed)
    Message,    // a relayed message; text holds it
    Notice,     // a notice about another user (UserIn, or its Redis stand-in)
    AnswerEnd,  // the end of a poll answer (our extra 0x07; a Redis PONG)
    Ack,        // Redis's count of receivers of a PUBLISH
    Other,      // anything else the shapes need not tell apart
    Error,      // bytes that make no sense: the client gives up the connection
  };
  Kind kind = Kind::Other;
  std::string_view text;
};

// The peer is the WebSocket broadcast server that the ws- shapes compare
// ours with.
enum class Target { Ours, Redis, Peer };

// One of the protocols behind one interface: how a client joins, speaks and
// listens. Joining is a login on our server and a SUBSCRIBE on Redis.
// A codec keeps the decoding state of one connection.
class Codec {
 public:
  virtual ~Codec() = default;

  // Takes the next event off the front of in; false when in holds no whole one.
  virtual bool Next(std::string_view& in, Event& event) = 0;
  // Forgets the state of the last connection before a new one.
  virtual void Reset() = 0;
  // What a client sends as soon as it is connected, so that the server's
  // first answer shows it was accepted.
  virtual void Hello(std::string& out) const = 0;
  // Whether deliveries wait until the client asks for them.
  virtual bool NeedsPoll() const = 0;

  virtual void Join(std::string& out, std::string_view user, std::string_view channel) const = 0;
  // A login that tells every user already in: our UserIn notice, and on Redis
  // a PUBLISH of the same notice on the shared notice channel before the
  // SUBSCRIBE to it.
  virtual void Announce(std::string& out, std::string_view user) const = 0;
  virtual void Broadcast(std::string& out, std::string_view channel, std::string_view message) const = 0;
  virtual void SendToUser(std::string& out, std::string_view user, std::string_view message) const = 0;
  virtual void Poll(std::string& out) const = 0;
  virtual void Leave(std::string& out, std::string_view channel) const = 0;
};

// The codec of our 0x07 stream or of Redis. resp3 makes a Redis client
// switch to RESP3 as it joins, so that one connection can both subscribe and
// publish.
std::unique_ptr<Codec> MakeCodec(Target target, bool resp3 = false);

// The channel on which the Redis stand-in of our login notices travels.
inline constexpr std::string_view kNoticeChannel = "users";
