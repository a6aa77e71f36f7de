#pragma once

// A Slack source over a scripted Web API, a real store, a fixed clock and its own rate budget.
// The Web API keeps Slack's documented per-method limits on the bed's monotonic clock: a method
// called more often than its tier allows within a minute answers HTTP 429 with Retry-After.

#include <deque>
#include <map>
#include <mutex>

#include "sources/slack/SlackSource.h"
#include "sources/support/FakeHttpService.h"
#include "sources/support/SourceBed.h"

namespace norl::test {

struct SlackBed : SourceBed {
  // Declared before the service, whose thread reads them until it stops.
  std::mutex limitMutex;
  std::map<std::string, std::deque<double>> recent;
  size_t limited = 0;  // requests answered 429 by the limits
  // Calls a minute, by method (Slack's tiers: 2 is 20, 3 is 50, 4 is 100; history and replies
  // are one a minute for apps outside the Marketplace).
  std::map<std::string, size_t> perMinute{
      {"users.conversations", 50}, {"conversations.info", 50}, {"conversations.history", 1},
      {"conversations.replies", 1}, {"users.info", 100},       {"chat.getPermalink", 100},
      {"search.messages", 20},      {"assistant.search.context", 20}};
  FakeHttpService service;
  SlackRateBudget budget{SlackRateBudget::kInterval, monotonic};

  SlackBed() {
    service.gate([this](const FakeHttpService::Request& r)
                     -> std::optional<FakeHttpService::Answer> {
      const std::string method = r.path.substr(r.path.rfind('/') + 1);
      std::lock_guard lock(limitMutex);
      const auto limit = perMinute.find(method);
      if (limit == perMinute.end()) return std::nullopt;
      auto& calls = recent[method];
      const double now = monotonic.now();
      while (!calls.empty() && now - calls.front() >= 60) calls.pop_front();
      if (calls.size() >= limit->second) {
        ++limited;
        return FakeHttpService::Answer::json(R"({"ok":false,"error":"ratelimited"})", 429)
            .header("Retry-After", "30");
      }
      calls.push_back(now);
      return std::nullopt;
    });
  }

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
