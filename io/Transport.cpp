/*
 * Maps a close cause to the short words used for it in a log line. Some differ from the
 * enumerator: Failed reads "reset" and Flooding "throttled sender". The results are string
 * literals, so a caller may keep the pointer.
 */
#include "io/Transport.h"

const char* CloseCauseName(TCloseCause cause) {
  switch (cause) {
    case TCloseCause::Normal:
      return "logout";
    case TCloseCause::Displaced:
      return "displaced";
    case TCloseCause::Idle:
      return "idle";
    case TCloseCause::PeerClosed:
      return "peer close";
    case TCloseCause::Failed:
      return "reset";
    case TCloseCause::ReceiveCap:
      return "receive cap";
    case TCloseCause::QueueCap:
      return "queue cap";
    case TCloseCause::OutputCap:
      return "output cap";
    case TCloseCause::Flooding:
      return "throttled sender";
    case TCloseCause::Evicted:
      return "evicted";
    case TCloseCause::ProtocolError:
      return "protocol error";
    case TCloseCause::ServerError:
      return "server error";
    case TCloseCause::ClusterLost:
      return "cluster lost";
    case TCloseCause::Shutdown:
      return "shutdown";
  }
  // Each enumerator returns above, so only a value outside the enumeration gets here.
  return "closed";
}
