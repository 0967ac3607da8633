#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

// Why path cannot be read as a file of settings, keys or accounts: the
// system's reason when it cannot be looked up or is a folder, "not a
// regular file" for a FIFO or a device, whose reading could block the loop
// or never end; empty when it is a regular file (a link is followed).
std::string WhyNotARegularFile(const std::string& path);

// Reads the regular file at path, handing its bytes to take piece by
// piece, unless it holds more than most: the reason it could not, in the
// words of WhyNotARegularFile or "larger than 1 MiB" (most's size), whether
// the file was so large when looked at or grew while it was read (what was
// taken of it then is to be dropped); empty once all of it was taken. The
// buffer the pieces pass through is wiped.
std::string ReadRegularFile(const std::string& path, std::size_t most,
                            const std::function<void(std::string_view)>& take);
