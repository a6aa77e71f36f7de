#pragma once

// A Slack source over a scripted Web API, a real store, a fixed clock and its own rate budget.

#include "sources/slack/SlackSource.h"
#include "sources/support/FakeHttpService.h"
#include "sources/support/SourceBed.h"

namespace norl::test {

struct SlackBed : SourceBed {
  FakeHttpService service;
  SlackRateBudget budget{SlackRateBudget::kInterval, monotonic};

  [[nodiscard]] SourceContext slackContext() {
    SourceContext c = context();
    c.hosts["slack.api"] = service.url("/api");
    c.hosts["slack.web"] = service.url();
    return c;
  }
  [[nodiscard]] SlackSource source(std::optional<std::string> clientId = std::nullopt) {
    return SlackSource(slackContext(), budget,
                       [clientId]() -> std::optional<std::string> { return clientId; });
  }
  // Answers every request to that method with the body.
  void answer(const std::string& method, const std::string& json) {
    service.route("/api/" + method,
                  [json](const auto&) { return FakeHttpService::Answer::json(json); });
  }
  [[nodiscard]] size_t calls(const std::string& method) const {
    return service.requests("/api/" + method).size();
  }
};

}  // namespace norl::test
