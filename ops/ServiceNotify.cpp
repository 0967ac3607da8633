#include "ops/ServiceNotify.h"

#include <systemd/sd-daemon.h>

namespace ServiceNotify {
namespace {

void Send(const std::string& state) {
  // A failure to reach systemd changes nothing for the clients: it is
  // ignored, as sd_notify's own callers do.
  sd_notify(0, state.c_str());
}

}  // namespace

void Ready(const std::string& status) { Send("READY=1\nSTATUS=" + status); }
void Status(const std::string& status) { Send("STATUS=" + status); }
void Stopping() { Send("STOPPING=1"); }

}  // namespace ServiceNotify
