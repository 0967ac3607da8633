/*
 * Encodes a command as one Redis protocol string through hiredis: GET and k become an array header
 * and two length-prefixed strings, 20 bytes in all.
 */
#include "redis/RespCommand.h"

#include <hiredis/hiredis.h>

#include <climits>
#include <memory>
#include <new>
#include <stdexcept>

namespace {

struct TFreeCommand {
  void operator()(char* command) const { redisFreeCommand(command); }
};

}  // namespace

std::string RespCommand(const std::vector<std::string>& args) {
  if (args.empty()) throw std::invalid_argument("a Redis command needs its name");
  if (args.size() > INT_MAX) throw std::length_error("too many arguments for one Redis command");
  std::vector<const char*> values;
  std::vector<std::size_t> lengths;
  values.reserve(args.size());
  lengths.reserve(args.size());
  for (const std::string& arg : args) {
    // Only pointers into args, with lengths beside them so that zero bytes survive.
    values.push_back(arg.data());
    lengths.push_back(arg.size());
  }
  char* encoded = nullptr;
  const int length = redisFormatCommandArgv(&encoded, static_cast<int>(args.size()), values.data(), lengths.data());
  // Owned before the length check, so the buffer is freed even if copying it throws.
  const std::unique_ptr<char, TFreeCommand> owned(encoded);
  if (length < 0) throw std::bad_alloc();
  return std::string(encoded, static_cast<std::size_t>(length));
}
