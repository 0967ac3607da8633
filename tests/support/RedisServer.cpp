/*
 * Runs a private redis-server as a child process with a temporary folder as its working directory.
 * The constructor finds the binary, makes the folder and tries ports until Launch succeeds. Port,
 * folder and extra arguments are kept as members, so Restart brings the server back under the same
 * Url with its saved data.
 */
#include "tests/support/RedisServer.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string_view>

#include "tests/support/Ports.h"

namespace support {
namespace {

// ServerProcess takes a path, not a name to look up.
std::string FindRedisServer() {
  const char* path = std::getenv("PATH");
  std::string_view folders = path ? path : "/usr/bin:/bin";
  while (!folders.empty()) {
    const std::size_t colon = folders.find(':');
    const std::filesystem::path candidate = std::filesystem::path(folders.substr(0, colon)) / "redis-server";
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    // With "/a:/b" the first pass tries /a/redis-server and drops three characters, leaving "/b";
    // the last entry has no colon, so everything is dropped and the loop ends.
    folders.remove_prefix(colon == std::string_view::npos ? folders.size() : colon + 1);
  }
  throw std::runtime_error("no redis-server on the PATH");
}

}  // namespace

RedisServer::RedisServer(std::vector<std::string> extra, std::optional<TlsFiles> tls)
    : extra_(std::move(extra)), tls_(std::move(tls)), binary_(FindRedisServer()) {
  std::string pattern = (std::filesystem::temp_directory_path() / "relay-redis-XXXXXX").string();
  // mkdtemp replaces the X's in place, so pattern then holds the real folder name.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  folder_ = pattern;
  // Another process may take the free port first; redis-server then exits.
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = FindFreePort();
    if (Launch()) return;
  }
  // The output is fetched before the process object goes. The folder is removed by hand because a
  // throwing constructor gets no destructor call.
  const std::string output = process_->StandardOutput();
  process_.reset();
  std::filesystem::remove_all(folder_);
  throw std::runtime_error("redis-server did not listen: " + output);
}

RedisServer::~RedisServer() {
  // The process goes first so that it cannot write into the folder during removal. The error_code
  // overload keeps a failed removal from throwing out of the destructor.
  process_.reset();
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

std::string RedisServer::Url(const std::string& userInfo, int db) const {
  std::string url = tls_ ? "rediss://" : "redis://";
  if (!userInfo.empty()) url.append(userInfo).append("@");
  url.append("127.0.0.1:").append(std::to_string(port_));
  if (db != 0) url.append("/").append(std::to_string(db));
  return url;
}

void RedisServer::Kill() {
  process_->Signal(SIGKILL);
  // Waiting for the exit lets the port come free before a Restart binds it again.
  process_->WaitExit();
}

void RedisServer::Restart() {
  if (!Launch()) throw std::runtime_error("redis-server did not start again: " + process_->StandardOutput());
}

void RedisServer::Pause() { process_->Signal(SIGSTOP); }

void RedisServer::Resume() { process_->Signal(SIGCONT); }

bool RedisServer::Launch() {
  // Without daemonizing, the server stays the direct child, so signals and captured output belong
  // to the right process.
  std::vector<std::string> args{"--bind", "127.0.0.1", "--save",     "",        "--appendonly", "no",
                                "--dir",  folder_,     "--loglevel", "warning", "--daemonize",  "no"};
  if (tls_) {
    args.insert(args.end(),
                {"--port", "0", "--tls-port", std::to_string(port_), "--tls-cert-file", tls_->certFile,
                 "--tls-key-file", tls_->keyFile, "--tls-ca-cert-file", tls_->caFile, "--tls-auth-clients", "no"});
  } else {
    args.insert(args.end(), {"--port", std::to_string(port_)});
  }
  args.insert(args.end(), extra_.begin(), extra_.end());
  process_ = std::make_unique<ServerProcess>(binary_, args);
  return process_->WaitListening(port_);
}

}  // namespace support
