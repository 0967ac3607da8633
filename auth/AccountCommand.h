#pragma once

// The commands that manage an accounts file (see app/Accounts.h):
//   PROGRAM --add-account FILE USERID     adds USERID, or gives it a new password
//   PROGRAM --remove-account FILE USERID  removes USERID
// The file is replaced whole and at once, or left as it was.

// Whether argv[1] names one of the commands.
bool IsAccountCommand(int argc, const char* const* argv);

// Runs the command argv[1] names and returns the exit status, having said
// on standard output what it did or on standard error why it failed: 65
// for an empty password or two that differ, 67 for a user to remove that
// the file does not have, 73 when the new file cannot be made, 74 when it
// cannot be written or put in place, 71 when the password cannot be hashed.
// It throws UsageError for a bad command line (64) and ConfigError for a file
// that cannot be read or is malformed (78), for the caller to report as it
// reports its options.
int RunAccountCommand(int argc, const char* const* argv);
