/*
 * Gives tests a redis-server process of their own and a plain hiredis client to reach it. The
 * constructor makes the folder, then starts the binary found on the PATH until one attempt
 * listens; the destructor ends the process before removing its folder. RedisConnection knows the
 * server only by port and turns hiredis failures into exceptions.
 */
#include "tests/cluster/RedisServer.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string_view>

#include "tests/support/Ports.h"

namespace cluster_test {
namespace {

// ServerProcess takes a path, not a name to look up.
std::string FindRedisServer() {
  const char* path = std::getenv("PATH");
  std::string_view folders = path ? path : "/usr/bin:/bin";
  while (!folders.empty()) {
    const std::size_t colon = folders.find(':');
    const std::filesystem::path candidate = std::filesystem::path(folders.substr(0, colon)) / "redis-server";
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    // Drops the folder and its colon: "/a:/b" has the colon at 2, so 3 characters go and "/b"
    // stays. Without a colon everything goes and the loop ends.
    folders.remove_prefix(colon == std::string_view::npos ? folders.size() : colon + 1);
  }
  throw std::runtime_error("no redis-server on the PATH");
}

}  // namespace

RedisServer::RedisServer() {
  std::string pattern = std::filesystem::temp_directory_path() / "relay-redis-XXXXXX";
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  folder_ = pattern;
  const std::string binary = FindRedisServer();
  // Another process may take the free port first; redis-server then exits.
  constexpr int kAttempts = 5;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    port_ = support::FindFreePort();
    // On a retry the assignment destroys the process of the failed attempt.
    process_ = std::make_unique<support::ServerProcess>(
        binary, std::vector<std::string>{"--port", std::to_string(port_), "--bind", "127.0.0.1", "--save", "",
                                         "--appendonly", "no", "--dir", folder_, "--loglevel", "warning"});
    if (process_->WaitListening(port_)) return;
  }
  const std::string output = process_->StandardOutput();
  process_.reset();
  std::filesystem::remove_all(folder_);
  throw std::runtime_error("redis-server did not listen: " + output);
}

RedisServer::~RedisServer() {
  process_.reset();
  // With an error code remove_all reports instead of throwing; an exception leaving a destructor
  // would end the program.
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

RedisConnection::RedisConnection(int port) : context_(redisConnect("127.0.0.1", port)) {
  if (!context_ || context_->err) {
    // Copied first, since redisFree releases the context that holds the text.
    const std::string error = context_ ? context_->errstr : "no memory";
    redisFree(context_);
    throw std::runtime_error("redis connection: " + error);
  }
}

RedisConnection::~RedisConnection() { redisFree(context_); }

Reply RedisConnection::Command(const std::vector<std::string>& args) {
  std::vector<const char*> argv;
  std::vector<std::size_t> lengths;
  for (const std::string& arg : args) {
    // Borrows from args, which outlives the call; the lengths let an argument contain zero bytes.
    argv.push_back(arg.data());
    lengths.push_back(arg.size());
  }
  Reply reply(static_cast<redisReply*>(
      redisCommandArgv(context_, static_cast<int>(args.size()), argv.data(), lengths.data())));
  if (!reply) throw std::runtime_error(std::string("redis command: ") + context_->errstr);
  return reply;
}

}  // namespace cluster_test
