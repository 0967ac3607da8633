#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auth/AccountCheck.h"

// An account check whose answers the test decides. Every request it is
// asked is appended to a list that the test keeps, since the check itself
// goes to the window that uses it.
class ScriptedAccounts final : public TAccountCheck {
 public:
  using Request = std::pair<std::string, std::string>;  // user ID, password
  using Rule = std::function<bool(std::string_view userID, std::string_view password)>;

  ScriptedAccounts(Rule rule, std::vector<Request>& requests) : rule_(std::move(rule)), requests_(requests) {}

  bool CheckLogin(std::string_view UserID, std::string_view Password) override {
    requests_.emplace_back(UserID, Password);
    return rule_(UserID, Password);
  }

 private:
  Rule rule_;
  std::vector<Request>& requests_;
};
