/*
 * Runs redis-server on a free loopback port, with its files in a fresh temporary directory, and
 * builds the URL to reach it. The constructor settles port and directory, and Launch uses the same
 * ones for a Restart, so a client's URL holds across a Kill. A launch succeeds only once the
 * server listens.
 */
#include "tests/redis/RedisServer.h"

#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>

#include "tests/support/Ports.h"

namespace {

constexpr const char* kBinary = "/usr/bin/redis-server";

}  // namespace

RedisServer::RedisServer(std::vector<std::string> extra) : extra_(std::move(extra)) {
  std::string pattern = (std::filesystem::temp_directory_path() / "redis-test-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  directory_ = pattern;
  // The free port may be taken before the server binds it: then another.
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = support::FindFreePort();
    if (Launch()) return;
  }
  throw std::runtime_error("redis-server did not start: " + process_->StandardOutput());
}

RedisServer::~RedisServer() {
  // The server must end before its directory is removed. The error code keeps a failed removal
  // from throwing out of the destructor.
  process_.reset();
  std::error_code ignored;
  std::filesystem::remove_all(directory_, ignored);
}

std::string RedisServer::Url(const std::string& userInfo, int db) const {
  std::string url = "redis://";
  if (!userInfo.empty()) url.append(userInfo).append("@");
  url.append("127.0.0.1:").append(std::to_string(port_));
  if (db != 0) url.append("/").append(std::to_string(db));
  return url;
}

void RedisServer::Kill() {
  process_->Signal(SIGKILL);
  // Waiting for the exit lets a Restart bind the same port again.
  process_->WaitExit();
}

void RedisServer::Restart() {
  if (!Launch()) throw std::runtime_error("redis-server did not start again: " + process_->StandardOutput());
}

bool RedisServer::Launch() {
  std::vector<std::string> args{
      "--port",   std::to_string(port_), "--bind",  "127.0.0.1",   "--save", "", "--appendonly", "no", "--dir",
      directory_, "--loglevel",          "warning", "--daemonize", "no"};
  args.insert(args.end(), extra_.begin(), extra_.end());
  process_ = std::make_unique<support::ServerProcess>(kBinary, args);
  return process_->WaitListening(port_);
}
