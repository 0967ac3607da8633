/*
 * Runs the main form and its packet server inside the test and steps their event loop by hand
 * while loopback clients talk to it. Both constructors end in Start, which hooks failures and
 * packets before the form opens its listeners. Connecting, exchanging and reading all wait through
 * PumpUntil, whose condition also moves the client's bytes between loop steps. What a call takes
 * leaves the client's received bytes, so the next call starts at whatever follows.
 */
#include "tests/chat/ChatServer.h"

#include <gtest/gtest.h>

#include <limits>

#include "tests/chat/ChatWire.h"
#include "tests/support/LoopDriver.h"
#include "tests/web/ClientFrames.h"
#include "text/StringList.h"

// The initialisers rely on the order of the members in the class: application_ points at what
// ownApplication_ holds, and main_ is built on it and destroyed before it.
ChatServer::ChatServer(std::unique_ptr<TAccountCheck> accounts, const TEasyServerSocket::RouterFactory& makeRouter)
    : leakCheck_(std::in_place),
      ownApplication_(std::make_unique<TApplication>("Server")),
      application_(ownApplication_.get()),
      main_(std::make_unique<TfmMain>(*application_, std::move(accounts), makeRouter)) {
  Start();
}

// The leak check and ownApplication_ stay empty here. The caller's application must outlive this
// object, since the destructor still shuts down a form built on it.
ChatServer::ChatServer(TApplication& application, const TEasyServerSocket::RouterFactory& makeRouter)
    : application_(&application), main_(std::make_unique<TfmMain>(application, nullptr, makeRouter)) {
  Start();
}

void ChatServer::Start() {
  application_->SetReporter([](const std::string&, const std::string& text) {
    ADD_FAILURE() << "a failure reached the application: " << text;
  });
  // Watches what the window's dispatcher is handed, and still hands it on.
  auto dispatch = Packets().OnReceivePacket;
  // The old handler was copied out first, as the wrapper would otherwise call itself. The lines
  // are recorded before it runs, so a handler that changes the packet does not alter the record.
  Packets().OnReceivePacket = [this, dispatch](TEasyServerSocket& sender, TCustomWinSocket& socket,
                                               TEasySocketInfo& info, TStringList& packet) {
    raised_.push_back(packet.Lines());
    dispatch(sender, socket, info, packet);
  };
  // Must come before FormCreate, which opens the listener; with port 0 the system picks a free
  // one, and BoundPort tells which.
  Packets().SetPort(0);
  main_->FormCreate();
}

// Done while all members still exist: raised_ is destroyed before main_, and the packet hook
// writes to it.
ChatServer::~ChatServer() { main_->FormDestroy(); }

TServerLimits ChatServer::WithoutPacing() {
  TServerLimits limits;
  // No queue size can exceed the largest size_t, so the soft limit is never passed; fields not set
  // here keep their defaults.
  limits.queueSoftLimit = std::numeric_limits<std::size_t>::max();
  limits.senderBytesPerSecond = 0;
  return limits;
}

support::LoopbackClient ChatServer::Connect(support::LoopbackClient::Options options) {
  // Counted by accepts: a connection that leaves meanwhile shortens the list.
  const auto accepted = [this] {
    std::uint64_t count = 0;
    for (const auto& listener : Packets().Sockets().Counters().listeners) count += listener.accepted;
    return count;
  };
  // Read before the client connects, so that its own accept raises the sum: after 3 accepts, the
  // wait needs a fourth.
  const std::uint64_t before = accepted();
  support::LoopbackClient client(Packets().BoundPort(), options);
  EXPECT_TRUE(support::PumpUntil(Loop(), [&] {
    return accepted() > before && client.Available() >= support::kGreeting.size();
  })) << "the server did not accept and greet a new client";
  EXPECT_EQ(client.Take(support::kGreeting.size()), support::kGreeting);
  return client;
}

// The poll sent behind the login closes the answer, so the comparison also fails if anything else
// was queued for this client.
void ChatServer::LogIn(support::LoopbackClient& client, std::string_view userID) {
  EXPECT_EQ(Exchange(client, chatwire::Login(userID) + chatwire::kPoll),
            chatwire::OkLogin(userID) + chatwire::kEnd)
      << "logging in as " << userID;
}

support::LoopbackClient ChatServer::ConnectAs(std::string_view userID, support::LoopbackClient::Options options) {
  support::LoopbackClient client = Connect(options);
  LogIn(client, userID);
  return client;
}

// The web listener is set while the form is down, for FormCreate to open. The chat listener is
// reopened too, so ask for its port again afterwards.
void ChatServer::OpenWebListener() {
  main_->FormDestroy();
  main_->SetWebListener(0, {});
  main_->FormCreate();
}

// OpenWebListener must have run, or there is no web port to dereference. The login frame goes out
// right behind the upgrade request, without waiting for the 101 answer.
support::LoopbackClient ChatServer::ConnectWeb(std::string_view userID, support::LoopbackClient::Options options) {
  support::LoopbackClient client(*main_->WebPort(), options);
  client.Send(webwire::kUpgrade + ClientFrames::Text("Code=Login\r\nUserID=" + std::string(userID)));
  EXPECT_TRUE(support::PumpUntil(Loop(), [&] {
    client.Available();
    return client.Received().find("\r\n\r\n") != std::string::npos ||
           client.Ending() != support::LoopbackClient::End::Open;
  })) << "no answer to the upgrade";
  // The 4 covers the CR LF CR LF itself, so that what stays behind begins with the first frame.
  const std::string head = client.Take(client.Received().find("\r\n\r\n") + 4);
  EXPECT_TRUE(head.starts_with("HTTP/1.1 101 ")) << head;
  // The notice comes as a message: the packet without its terminator.
  std::string okLogin = chatwire::OkLogin(userID);
  okLogin.pop_back();
  const std::vector<webwire::Frame> ok = ReadFrames(client, 1);
  // The size is tested first because ReadFrames may come back short, and ok[0] would then not
  // exist.
  EXPECT_TRUE(ok.size() == 1 && ok[0].payload == okLogin) << "logging in as " << userID;
  return client;
}

std::vector<webwire::Frame> ChatServer::ReadFrames(support::LoopbackClient& client, std::size_t count) {
  std::vector<webwire::Frame> frames;
  const bool complete = support::PumpUntil(Loop(), [&] {
    client.FlushOutput();
    client.Available();
    // Several frames may arrive in one step, or only part of one. Stopping at count leaves later
    // frames with the client for the next call.
    while (frames.size() < count) {
      std::optional<webwire::Frame> frame = webwire::FirstFrame(client.Received());
      if (!frame) break;
      client.Take(frame->size);
      frames.push_back(std::move(*frame));
    }
    return frames.size() == count || client.Ending() != support::LoopbackClient::End::Open;
  });
  // The wait also succeeds when the connection ends early, so the number of frames is checked as
  // well.
  EXPECT_TRUE(complete && frames.size() == count) << frames.size() << " of " << count << " frames";
  return frames;
}

std::string ChatServer::Exchange(support::LoopbackClient& client, std::string_view bytes) {
  client.Send(bytes);
  std::optional<std::size_t> length;
  const bool answered = support::PumpUntil(Loop(), [&] {
    // Sends what the client still holds; without it, a large request that did not go out at once
    // would never reach its poll.
    client.FlushOutput();
    client.Available();
    // For example, "A", CR LF and two 0x07 bytes give a length of 5: the pair is found at 3, and
    // both its bytes count.
    length = chatwire::PollAnswerLength(client.Received());
    return length.has_value() || client.Ending() != support::LoopbackClient::End::Open;
  });
  if (!length) {
    ADD_FAILURE() << (answered ? "the connection ended before a poll answer" : "no poll answer")
                  << "; what arrived: " << testing::PrintToString(client.Received());
    // Takes everything that came, so that the leftovers of a failed exchange do not pass for the
    // next answer.
    return client.Take(client.Received().size());
  }
  return client.Take(*length);
}

// With nothing queued for the client, the answer is the single byte 0x07.
std::string ChatServer::Poll(support::LoopbackClient& client) { return Exchange(client, chatwire::kPoll); }

std::vector<std::string> ChatServer::ReadAnswers(support::LoopbackClient& client, std::size_t count) {
  std::vector<std::string> answers;
  const bool complete = support::PumpUntil(Loop(), [&] {
    client.FlushOutput();
    client.Available();
    // One step may bring several answers: "A", CR LF and three 0x07 bytes are two of them, 5 bytes
    // and then 1.
    while (answers.size() < count) {
      const std::optional<std::size_t> length = chatwire::PollAnswerLength(client.Received());
      if (!length) break;
      answers.push_back(client.Take(*length));
    }
    return answers.size() == count || client.Ending() != support::LoopbackClient::End::Open;
  });
  EXPECT_TRUE(complete && answers.size() == count)
      << answers.size() << " of " << count << " answers; then: " << testing::PrintToString(client.Received());
  return answers;
}

std::string ChatServer::ReadUntilEnd(support::LoopbackClient& client) {
  EXPECT_TRUE(support::PumpUntil(Loop(), [&] {
    client.FlushOutput();
    client.Available();
    return client.Ending() != support::LoopbackClient::End::Open;
  })) << "the server kept the connection open";
  // Includes bytes that had arrived before this call and were not yet taken, and returns them even
  // if the wait failed.
  return client.Take(client.Received().size());
}

// Counts every entry in the list, logged in or not, and waits for exactly this number.
void ChatServer::AwaitClientCount(int count) {
  EXPECT_TRUE(support::PumpUntil(Loop(), [&] { return Packets().ClientCount() == count; }))
      << "the server holds " << Packets().ClientCount() << " connections, not " << count;
}

std::vector<std::string> ChatServer::LoggedInUsers() {
  std::vector<std::string> users;
  for (int i = 0; i < Packets().ClientCount(); ++i) {
    const TEasySocketInfo* info = TEasyServerSocket::InfoOf(*Packets().Clients(i));
    if (info && info->LoggedIn()) users.push_back(info->UserID());
  }
  return users;
}
