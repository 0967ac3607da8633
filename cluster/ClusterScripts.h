#pragma once

#include <string_view>

// The Lua scripts that keep Redis's copy of the cluster directory in step
// with the stream, for EVAL or SCRIPT LOAD and EVALSHA. Redis holds the
// directory so that a node that joins can take it together with the stream
// position, which a trimmed stream could not give it by replay.
//
// The directory lives in two keys beside the stream, all three under one
// prefix (and one hash tag, for a Redis cluster):
//   the directory, a hash:
//     "s" + session  its session: node, connection order, user ID, user
//                    name, state (w, a, d), claim order, active order
//     "u" + user ID  the user's sessions in claim order
//     "n" + node     the node's name and its gone mark (0 or 1)
//     "#c", "#a"     the claims and activations counted so far
//   the sessions by node, a sorted set of session names, all of score 0,
//   so that a node's sessions are one range in connection order.
// A session's name is its node's id, ":", and its connection order padded
// to 20 digits. Records are packed with MessagePack; user IDs and names
// are bytes as they are.
namespace ClusterScripts {

// Appends a presence entry (claim, leave, up, gone) to the stream and
// applies it to the directory as TClusterDirectory does, in one step.
//   KEYS[1] the stream, KEYS[2] the directory, KEYS[3] the sessions by node
//   ARGV[1] the id to trim the stream to (XADD MINID ~), "0" for none
//   ARGV[2...] the entry's fields and values, as XADD takes them
// Returns the new entry's id, or nil for a gone of a node already gone,
// which adds nothing. A relay entry is refused with an error: relays go
// by plain XADD.
extern const std::string_view kAppend;
inline constexpr int kAppendKeys = 3;

// The stream's last entry id and the whole directory, in one step.
//   KEYS[1] the stream, KEYS[2] the directory
// Returns one array of strings, as TClusterSnapshot::Parse reads it.
extern const std::string_view kSnapshot;
inline constexpr int kSnapshotKeys = 2;

}  // namespace ClusterScripts
