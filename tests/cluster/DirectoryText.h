#pragma once

#include <string>

#include "cluster/ClusterDirectory.h"
#include "cluster/ClusterSnapshot.h"

namespace cluster_test {

// A session as "a1": its node in hex, then its connection order.
std::string SessionText(TSessionRef ref);
// "displaced a1* b2, activated c1, departed d4": the lists that are not
// empty, a displaced session starred when it had been active.
std::string ChangesText(const TClusterChanges& changes);
// The user list as "ann@a1 bob@b2".
std::string UsersText(const TClusterDirectory& directory);
// Every session and node, one a line, for a failure's message.
std::string DirectoryText(const TClusterDirectory& directory);
// What the snapshot script would answer for the directory, but for the
// stream position.
TClusterSnapshot SnapshotOf(const TClusterDirectory& directory);

}  // namespace cluster_test
