#pragma once

#include <cstdint>

// Connections that the kernel dropped because a listener's accept queue was
// full, since boot, for every listener of this network namespace (the
// TcpExt ListenOverflows counter). Other programs' listeners count too.
std::uint64_t ListenOverflows();
