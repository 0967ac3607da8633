/*
 * Turns the command line into a checked Options, throwing UsageError at the first problem it
 * meets. The first argument is the shape, which is split into its prefixes; the arguments after it
 * are consumed as pairs of flag and value, and a flag given twice keeps its last value. Checks
 * that weigh one option against another wait until the loop is over, so the order of the flags
 * does not matter. The shape's name is not compared with the list in the usage text, so an unknown
 * one passes through to the caller.
 */
#include "Options.h"

#include <charconv>
#include <string_view>

namespace {

template <typename Number>
Number ParseNumber(std::string_view flag, std::string_view text, Number low) {
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be the number. For "10x" from_chars succeeds but stops at the x, so end
  // falls short and the value is refused; an empty text, a leading blank or plus sign, and a
  // number too large for the type are refused too.
  if (error != std::errc() || end != text.data() + text.size() || value < low)
    throw UsageError(std::string(flag) + ": not a number >= " + std::to_string(low) + ": " + std::string(text));
  return value;
}

// The match is exact and case counts, so "Redis" is refused.
Target ParseTarget(std::string_view text) {
  if (text == "ours") return Target::Ours;
  if (text == "redis") return Target::Redis;
  if (text == "peer") return Target::Peer;
  throw UsageError("--target: ours, redis or peer, not " + std::string(text));
}

}  // namespace

Options ParseOptions(int argc, const char* const* argv) {
  Options options;
  if (argc < 2) throw UsageError("no shape given");
  options.shape = argv[1];
  // The order matters: tls- comes off first and ws- is looked for in what remains. "tls-ws-fanout"
  // gives tls, the base "ws-fanout" and webSocket, while shape keeps the full name for messages
  // and results.
  options.tls = options.shape.starts_with("tls-");
  options.base = options.tls ? options.shape.substr(4) : options.shape;
  options.webSocket = options.base.starts_with("ws-");
  for (int i = 2; i < argc; ++i) {
    const std::string_view flag = argv[i];
    // Checked before the flag is looked up, so a last argument without a value gets this message
    // even if the flag is unknown.
    if (i + 1 >= argc) throw UsageError(std::string(flag) + " needs a value");
    // Moves i past the value, so the loop's own step lands on the next flag. The value is taken as
    // it stands, even if it starts with a dash.
    const std::string_view value = argv[++i];
    // The last argument of ParseNumber is the smallest value allowed: 1 where a run needs at least
    // one, 0 where none is a valid choice, such as -L 0 for no logins or --connect-window 0 for no
    // limit.
    if (flag == "--target") options.target = ParseTarget(value);
    else if (flag == "--port") options.port = ParseNumber(flag, value, 1);
    else if (flag == "--pid") options.pid = ParseNumber(flag, value, 1);
    else if (flag == "-T" || flag == "--threads") options.threads = ParseNumber(flag, value, 1);
    else if (flag == "-S") options.receivers = ParseNumber(flag, value, 1);
    else if (flag == "-P") options.senders = ParseNumber(flag, value, 1);
    else if (flag == "-B") options.bytes = ParseNumber(flag, value, 0);
    else if (flag == "-M") options.messages = ParseNumber(flag, value, 0);
    else if (flag == "-W") options.window = ParseNumber(flag, value, 1);
    else if (flag == "-C") options.connections = ParseNumber(flag, value, 1);
    else if (flag == "-L") options.logins = ParseNumber(flag, value, 0);
    else if (flag == "-K") options.concurrency = ParseNumber(flag, value, 1);
    else if (flag == "-R") options.refusals = ParseNumber(flag, value, 0);
    else if (flag == "-D") options.seconds = ParseNumber(flag, value, 0.0);
    else if (flag == "--connect-window") options.connectWindow = ParseNumber(flag, value, 0);
    else if (flag == "--settle-ms") options.settleMs = ParseNumber(flag, value, 0);
    else if (flag == "--timeout") options.timeout = ParseNumber(flag, value, 1.0);
    else if (flag == "--tls-ca") options.tlsCa = value;
    else if (flag == "--poll") {
      // Both words are checked first, so that the comparison below can take false to mean
      // continuous.
      if (value != "continuous" && value != "after-sends") throw UsageError("--poll: continuous or after-sends");
      options.pollAfterSends = value == "after-sends";
    } else {
      throw UsageError("unknown flag: " + std::string(flag));
    }
  }
  // 0 is the default and --port accepts nothing below 1, so 0 can only mean that the flag was not
  // given. The wakeups shape only watches a process and needs no port.
  if (options.port == 0 && options.base != "wakeups") throw UsageError("--port is required");
  if (options.tls && options.base == "wakeups") throw UsageError("tls-wakeups: wakeups makes no connection");
  // The CA file and the tls- prefix come together or not at all: without the file the server's
  // certificate could not be verified, and without the prefix the file would be silently ignored.
  if (options.tls && options.tlsCa.empty()) throw UsageError(options.shape + ": --tls-ca FILE is required");
  if (!options.tls && !options.tlsCa.empty()) throw UsageError("--tls-ca: only the tls- shapes speak TLS");
  if (options.webSocket && options.target == Target::Redis) throw UsageError(options.shape + ": ours or peer");
  // Compares base, so the tls- variant of the shape falls under the same rule.
  if (options.base == "logins-with-accounts" && options.target != Target::Ours)
    throw UsageError(options.shape + ": ours only; the accounts are our server's");
  // Together with the rule for Redis above, this leaves Ours as the one target that takes both
  // kinds of shape. "tls-ws-idle" passes for the peer, "tls-fanout" does not.
  if (!options.webSocket && options.target == Target::Peer)
    throw UsageError("--target peer: only the ws- shapes speak WebSocket");
  // Needed for every shape, wakeups included; as with the port, 0 means not given.
  if (options.pid == 0) throw UsageError("--pid is required: the server's processor time and memory come from /proc");
  return options;
}

// Only the program's name is filled in. The defaults in the text are written by hand, so a changed
// default in Options must be changed here as well.
std::string UsageText(const char* program) {
  return std::string("Usage: ") + program +
         " SHAPE --target ours|redis|peer --port N --pid PID [flags]\n"
         "Drives a server on 127.0.0.1 with one workload shape and prints one line of\n"
         "key=value results. The ws- shapes speak WebSocket (GET /ws) to our web\n"
         "listener or to the peer, a server that broadcasts every message it gets.\n"
         "Shapes:\n"
         "  fanout   S receivers joined and listening, P senders broadcasting M messages\n"
         "           of B bytes each, at most W per sender in flight\n"
         "  direct   S clients in pairs, each sending M messages of B bytes to its partner\n"
         "  idle     C connections that poll every 20 s, L of them logged in, one probe\n"
         "           polling every 10 ms; held for D seconds\n"
         "  logins   L users logging in one after another, each polling once a second\n"
         "  churn    K clients that connect, log in and log out, over and over, for D s\n"
         "  wakeups  no clients: counts how often the server process runs in D seconds\n"
         "  ws-fanout  S receivers and P senders, all joined and hearing every message;\n"
         "           the senders broadcast M messages of B bytes each, at most W each in\n"
         "           flight; deliveries are pushed\n"
         "  ws-idle  idle as above over WebSocket\n"
         "  logins-with-accounts  ours only, started with --accounts FILE\n"
         "           --login-failures-per-minute 0, FILE holding a0 .. a(C-1), p0 and k0,\n"
         "           each with the password pw-ID: R wrong logins of k0 and R of unknown\n"
         "           IDs, one at a time, timed to their LoginFailed; then C users log in\n"
         "           at once while p0, logged in before, polls every 1 ms\n"
         "  handshakes  K clients that connect, wait for the server's first answer and\n"
         "           leave, over and over, for D s (tls-handshakes: full TLS handshakes)\n"
         "  tls-SHAPE  any shape but wakeups over TLS (TLS 1.2 or 1.3), to a TLS port\n"
         "Flags:\n"
         "  -S -P -B -M -W -C -L -K -D -R  as above (defaults 1000 10 64 1000 8 1000 100 4\n"
         "                       10 100)\n"
         "  -T N                 worker threads (4)\n"
         "  --connect-window N   connects in flight while setting up (4; 0 = no limit)\n"
         "  --poll continuous|after-sends\n"
         "                       fanout on our server: receivers poll all the time, or\n"
         "                       only once every message was sent (a repeatable workload\n"
         "                       for instruction counts)\n"
         "  --settle-ms N        after-sends: wait before polling (500)\n"
         "  --tls-ca FILE        tls- shapes: the server's certificate must chain to FILE\n"
         "                       and name 127.0.0.1\n"
         "  --timeout S          give up a phase after S seconds (300)\n";
}
