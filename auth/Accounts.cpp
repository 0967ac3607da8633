#include "auth/Accounts.h"

#include <sodium.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "base/Log.h"
#include "base/RegularFile.h"
#include "base/StartupError.h"
#include "text/SettingLines.h"

namespace {

struct TArgon2Cost {
  std::uint32_t memoryKiB;
  std::uint32_t passes;
};

// OWASP's Password Storage Cheat Sheet: Argon2id configurations of equal
// strength, memory traded for passes. A hash must meet one of them.
constexpr TArgon2Cost kMinimumCosts[] = {{47104, 1}, {19456, 2}, {12288, 3}, {9216, 4}, {7168, 5}};

// New hashes take the least memory that needs no more than two passes: the
// pool that verifies logins runs many of them side by side.
constexpr TArgon2Cost kNewHashCost = kMinimumCosts[1];

bool MeetsMinimum(std::uint32_t memoryKiB, std::uint32_t passes) {
  for (const TArgon2Cost& cost : kMinimumCosts)
    if (memoryKiB >= cost.memoryKiB && passes >= cost.passes) return true;
  return false;
}

std::string MinimumText() {
  std::string text;
  for (const TArgon2Cost& cost : kMinimumCosts)
    text +=
        (text.empty() ? "" : " or ") + ("m=" + std::to_string(cost.memoryKiB)) + ",t=" + std::to_string(cost.passes);
  return text + ", p>=1";
}

bool TakeLiteral(std::string_view& text, std::string_view literal) {
  if (!text.starts_with(literal)) return false;
  text.remove_prefix(literal.size());
  return true;
}

// A decimal number without a leading zero that fits 32 bits.
bool TakeNumber(std::string_view& text, std::uint32_t& number) {
  std::size_t digits = 0;
  std::uint64_t value = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
    value = value * 10 + static_cast<std::uint64_t>(text[digits] - '0');
    if (value > UINT32_MAX) return false;
    ++digits;
  }
  if (digits == 0 || (digits > 1 && text[0] == '0')) return false;
  number = static_cast<std::uint32_t>(value);
  text.remove_prefix(digits);
  return true;
}

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64 without padding, whose last character carries no bits
// beyond the bytes it ends.
bool IsBase64(std::string_view text) {
  if (text.empty() || text.size() % 4 == 1) return false;
  for (const char c : text)
    if (Base64Value(c) < 0) return false;
  const int last = Base64Value(text.back());
  if (text.size() % 4 == 2) return (last & 0x0F) == 0;
  if (text.size() % 4 == 3) return (last & 0x03) == 0;
  return true;
}

enum class THashFault { kNone, kNotArgon2id, kBelowMinimum, kWeak };

struct THashCheck {
  THashFault fault = THashFault::kNotArgon2id;
  // "m=M,t=T,p=P", for a weak hash.
  std::string parameters;
};

THashCheck CheckHash(std::string_view hash) {
  std::string_view rest = hash;
  std::uint32_t memoryKiB = 0;
  std::uint32_t passes = 0;
  std::uint32_t lanes = 0;
  if (!TakeLiteral(rest, "$argon2id$v=19$m=") || !TakeNumber(rest, memoryKiB) || !TakeLiteral(rest, ",t=") ||
      !TakeNumber(rest, passes) || !TakeLiteral(rest, ",p=") || !TakeNumber(rest, lanes) || !TakeLiteral(rest, "$"))
    return {};
  const std::size_t dollar = rest.find('$');
  if (dollar == std::string_view::npos || !IsBase64(rest.substr(0, dollar)) || !IsBase64(rest.substr(dollar + 1)))
    return {};
  // libsodium reads no longer a string, to verify it or otherwise.
  if (hash.size() >= crypto_pwhash_STRBYTES) return {};
  // Argon2 has no run without a pass or a lane.
  if (lanes < 1 || passes < 1) return {THashFault::kBelowMinimum, {}};
  // What libsodium cannot decode it cannot verify either (a salt or a hash
  // too short, too little memory or too many lanes for it): -1. The costs
  // compared with are beside the point; 0 and 1 both mean it decoded.
  const TWipedString terminated(hash);
  if (crypto_pwhash_argon2id_str_needs_rehash(terminated.Str().c_str(), kNewHashCost.passes,
                                              std::size_t{kNewHashCost.memoryKiB} * 1024) < 0)
    return {};
  if (MeetsMinimum(memoryKiB, passes)) return {THashFault::kNone, {}};
  return {THashFault::kWeak,
          "m=" + std::to_string(memoryKiB) + ",t=" + std::to_string(passes) + ",p=" + std::to_string(lanes)};
}

}  // namespace

bool IsValidUserID(std::string_view userID) {
  if (userID.empty()) return false;
  for (const char c : userID) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return false;
  }
  return true;
}

TAccounts TAccounts::Parse(std::string_view text, const std::string& source, TWeakHashes weak) {
  TAccounts accounts;
  ForEachSettingLine(text, source, [&](std::string_view line, std::size_t number, const std::string& where) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) throw ConfigError(where + "expected UserID:HASH");
    const std::string_view userID = line.substr(0, colon);
    const std::string_view hash = line.substr(colon + 1);
    if (!IsValidUserID(userID)) throw ConfigError(where + "invalid user ID");
    const THashCheck check = CheckHash(hash);
    const bool refused = check.fault == THashFault::kBelowMinimum ||
                         (check.fault == THashFault::kWeak && weak == TWeakHashes::kRefuse);
    if (check.fault == THashFault::kNotArgon2id) throw ConfigError(where + "not an Argon2id hash");
    if (refused) throw ConfigError(where + "hash parameters below the minimum (" + MinimumText() + ")");
    const auto first = accounts.accounts_.find(userID);
    if (first != accounts.accounts_.end())
      throw ConfigError(where + "duplicate user ID: " + std::string(userID) + " (first on line " +
                        std::to_string(first->second.line) + ")");
    if (check.fault == THashFault::kWeak)
      accounts.warnings_.push_back(where + Log::Quote(userID) + ": hash parameters " + check.parameters +
                                   " below the minimum; verified as they are");
    accounts.accounts_.emplace(std::string(userID), TAccount{TWipedString(hash), number});
  });
  return accounts;
}

TAccounts TAccounts::Load(const std::string& path, TWeakHashes weak) {
  TWipedString text;
  const std::string why =
      ReadRegularFile(path, kMostFileBytes, [&text](std::string_view piece) { text.Append(piece); });
  if (!why.empty()) throw ConfigError(path + ": cannot read: " + why);
  return Parse(text.View(), path, weak);
}

const std::string* TAccounts::Find(std::string_view userID) const {
  const auto account = accounts_.find(userID);
  return account == accounts_.end() ? nullptr : &account->second.hash.Str();
}

std::size_t TAccounts::LineOf(std::string_view userID) const {
  const auto account = accounts_.find(userID);
  return account == accounts_.end() ? 0 : account->second.line;
}

void InitSodium() {
  // A static's initialisation runs once, and other threads wait for it.
  static const bool ready = sodium_init() >= 0;
  if (!ready) throw std::runtime_error("libsodium cannot be initialised");
}

std::string HashPassword(std::string_view password) {
  InitSodium();
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str_alg(out, password.empty() ? "" : password.data(), password.size(), kNewHashCost.passes,
                            std::size_t{kNewHashCost.memoryKiB} * 1024, crypto_pwhash_ALG_ARGON2ID13) != 0)
    throw std::runtime_error(std::string("cannot hash the password: ") + std::strerror(errno));
  std::string hash(out);
  sodium_memzero(out, sizeof out);
  return hash;
}

bool VerifyPassword(const std::string& hash, std::string_view password) {
  InitSodium();
  if (hash.size() >= crypto_pwhash_STRBYTES) return false;
  return crypto_pwhash_str_verify(hash.c_str(), password.empty() ? "" : password.data(), password.size()) == 0;
}
