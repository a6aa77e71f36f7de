#pragma once

#include <string>

namespace norl::google {

// Every Google address the program talks to. The defaults are Google's public hosts; tests point
// each at a local server.
struct GoogleEndpoints {
  std::string auth = "https://accounts.google.com/o/oauth2/v2/auth";
  std::string token = "https://oauth2.googleapis.com/token";
  std::string userInfo = "https://openidconnect.googleapis.com/v1/userinfo";
  std::string gmail = "https://gmail.googleapis.com/gmail/v1/users/me";
  std::string calendar = "https://www.googleapis.com/calendar/v3";

  // All five under one base address (a local test server): the same paths as Google's.
  [[nodiscard]] static GoogleEndpoints at(const std::string& base) {
    GoogleEndpoints e;
    e.auth = base + "/o/oauth2/v2/auth";
    e.token = base + "/token";
    e.userInfo = base + "/v1/userinfo";
    e.gmail = base + "/gmail/v1/users/me";
    e.calendar = base + "/calendar/v3";
    return e;
  }
};

}  // namespace norl::google
