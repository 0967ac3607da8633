#pragma once

#include <string_view>

// Decides whether a login may proceed. The password is handed over for the
// decision only: no implementation keeps, logs or shows it.
class TAccountCheck {
 public:
  virtual ~TAccountCheck() = default;
  virtual bool CheckLogin(std::string_view UserID, std::string_view Password) = 0;
};

// The server has no accounts: every login is accepted.
class TOpenAccounts final : public TAccountCheck {
 public:
  bool CheckLogin(std::string_view, std::string_view) override { return true; }
};
