#include "base/RegularFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "base/Descriptor.h"

namespace {

std::string WhyNot(const struct stat& status) {
  if (S_ISDIR(status.st_mode)) return std::strerror(EISDIR);
  return S_ISREG(status.st_mode) ? std::string() : std::string("not a regular file");
}

// "larger than 16 MiB", "larger than 256 KiB", "larger than 100 bytes".
std::string LargerThan(std::size_t most) {
  constexpr std::size_t kKiB = 1024;
  constexpr std::size_t kMiB = kKiB * kKiB;
  if (most >= kMiB && most % kMiB == 0) return "larger than " + std::to_string(most / kMiB) + " MiB";
  if (most >= kKiB && most % kKiB == 0) return "larger than " + std::to_string(most / kKiB) + " KiB";
  return "larger than " + std::to_string(most) + " bytes";
}

}  // namespace

std::string WhyNotARegularFile(const std::string& path) {
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) return std::strerror(errno);
  return WhyNot(status);
}

std::string ReadRegularFile(const std::string& path, std::size_t most,
                            const std::function<void(std::string_view)>& take) {
  if (std::string why = WhyNotARegularFile(path); !why.empty()) return why;
  // Without waiting: what was put in the file's place since it was looked
  // at is looked at again, and a FIFO refused instead of waited on.
  const TDescriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (file.Get() < 0) return std::strerror(errno);
  struct stat status {};
  if (fstat(file.Get(), &status) != 0) return std::strerror(errno);
  if (std::string why = WhyNot(status); !why.empty()) return why;
  if (static_cast<std::uintmax_t>(status.st_size) > most) return LargerThan(most);
  std::array<char, 4096> chunk;
  struct TWipe {
    std::array<char, 4096>& chunk;
    ~TWipe() { explicit_bzero(chunk.data(), chunk.size()); }
  } wipe{chunk};
  std::string why;
  // One byte past most tells a file that grew.
  for (std::size_t total = 0; why.empty();) {
    const ssize_t got = read(file.Get(), chunk.data(), std::min(chunk.size(), most + 1 - total));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) why = std::strerror(errno);
    if (got <= 0) break;
    total += static_cast<std::size_t>(got);
    if (total > most) {
      why = LargerThan(most);
      break;
    }
    take(std::string_view(chunk.data(), static_cast<std::size_t>(got)));
  }
  return why;
}
