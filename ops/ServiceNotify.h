#pragma once

#include <string>

// Tells systemd how the service stands, for a unit of Type=notify
// (libsystemd's sd_notify). Each does nothing when the process was not
// started that way (no NOTIFY_SOCKET).
namespace ServiceNotify {

// The server listens: the service is up. Status is a line for
// `systemctl status`.
void Ready(const std::string& status);
void Status(const std::string& status);
// The server is shutting down.
void Stopping();

}  // namespace ServiceNotify
