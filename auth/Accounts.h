#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "auth/WipedString.h"

// What reading an accounts file makes of a hash below OWASP's minimum cost,
// such as the default of a command-line hashing tool: it carries its own
// parameters and is verified at them, with a warning; or it stops the file.
enum class TWeakHashes { kWarn, kRefuse };

// The accounts file: one `UserID:HASH` line per account, split at the first
// colon, HASH an Argon2id hash string that libsodium can verify. Blank lines
// and lines starting with # are skipped; blanks (space, tab, CR) around a
// line are not part of it. A user ID is any bytes but the control bytes
// (0x00-0x1F, 0x7F), and not empty.
//
// Every hash string it holds is wiped when it is dropped.
class TAccounts {
 public:
  TAccounts() = default;
  TAccounts(TAccounts&&) noexcept = default;
  TAccounts& operator=(TAccounts&&) noexcept = default;
  TAccounts(const TAccounts&) = delete;
  TAccounts& operator=(const TAccounts&) = delete;
  ~TAccounts() = default;

  // Throws ConfigError "SOURCE:LINE: what" for the first bad line; the
  // message never holds the line's hash.
  // A hash below the minimum is such a line when weak is kRefuse.
  static TAccounts Parse(std::string_view text, const std::string& source, TWeakHashes weak = TWeakHashes::kWarn);
  // Parse of the file at path; ConfigError "PATH: cannot read: ..." when it
  // cannot be read or holds more than kMostFileBytes.
  static TAccounts Load(const std::string& path, TWeakHashes weak = TWeakHashes::kWarn);
  // A line takes some 120 bytes: room for over a hundred thousand accounts,
  // where staff are a few dozen, and reading and checking them all takes
  // the loop a fraction of a second at a reload.
  static constexpr std::size_t kMostFileBytes = 16 * 1024 * 1024;

  // The hash of userID, compared byte for byte; null when it has none.
  const std::string* Find(std::string_view userID) const;
  // The line of the parsed text that holds userID; 0 when none does.
  std::size_t LineOf(std::string_view userID) const;
  std::size_t Size() const { return accounts_.size(); }
  // One line for each hash kept below the minimum, in the file's order:
  // "SOURCE:LINE: USERID: hash parameters m=M,t=T,p=P below the minimum; ...".
  const std::vector<std::string>& Warnings() const { return warnings_; }

 private:
  struct TAccount {
    TWipedString hash;
    std::size_t line;
  };
  std::map<std::string, TAccount, std::less<>> accounts_;
  std::vector<std::string> warnings_;
};

// Not empty and free of control bytes: what the file takes as a user ID.
bool IsValidUserID(std::string_view userID);

// Initialises libsodium once, whichever thread calls first; every function
// here calls it. Throws std::runtime_error when libsodium cannot start.
void InitSodium();

// An Argon2id hash string of password at OWASP's minimum cost (19456 KiB,
// 2 passes, 1 lane) with a fresh salt. Throws std::runtime_error when the
// memory cannot be had.
std::string HashPassword(std::string_view password);

// Whether password matches hash. Safe to call from any thread at once.
bool VerifyPassword(const std::string& hash, std::string_view password);
