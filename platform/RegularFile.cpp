/*
 * A single stat decides without opening the path, so a FIFO cannot block the check itself.
 */
#include "platform/RegularFile.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

std::string WhyNotARegularFile(const std::string& path) {
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) return std::strerror(errno);
  if (S_ISDIR(status.st_mode)) return std::strerror(EISDIR);
  return S_ISREG(status.st_mode) ? std::string() : std::string("not a regular file");
}
