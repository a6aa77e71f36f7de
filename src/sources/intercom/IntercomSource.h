#pragma once

// Intercom conversations that wait for the owner's team (open, unassigned or assigned to the
// owner) become Today items, and mail conversations with the same customer carry a chip counting
// them.

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/sync/SourceProvider.h"
#include "sources/SourceCatalog.h"
#include "sources/SourceHTTP.h"
#include "sources/SourceText.h"

namespace norl {

class IntercomSource final : public SourceProvider {
 public:
  static constexpr double interval = 120;
  static constexpr double offInterval = 3600;
  static constexpr std::string_view icon = "intercom";
  static constexpr std::string_view apiVersion = "2.11";
  // The owner's own conversations are all read, in Intercom's largest search pages; the bound
  // only stops a listing that never ends.
  static constexpr int ownPageSize = 150;
  static constexpr size_t maxOwnPages = 100;
  // A team's unassigned queue can be thousands long: Today shows its newest 200.
  static constexpr int queuePageSize = 50;
  static constexpr size_t maxQueuePages = 4;
  // The assignee id of an unassigned conversation.
  static constexpr std::string_view unassigned = "0";

  struct Author {
    std::optional<std::string> type;
    LooseString id;
    std::optional<std::string> name;
    std::optional<std::string> email;
    [[nodiscard]] bool isCustomer() const;
    static Author read(const JsonIn& in);
  };
  struct Part {
    std::optional<std::string> body;
    std::optional<int64_t> createdAt;
    std::optional<Author> author;
    static Part read(const JsonIn& in);
  };
  // An Intercom conversation, as the search and the detail request give it.
  struct Conversation {
    std::string id;
    std::optional<int64_t> updatedAt;
    std::optional<int64_t> waitingSince;
    std::optional<std::string> state;
    LooseString adminAssigneeId;
    std::optional<std::string> sourceBody;
    std::optional<Author> sourceAuthor;
    std::vector<std::string> contactIds;
    std::optional<int64_t> lastContactReplyAt;
    std::optional<std::vector<Part>> parts;
    static Conversation read(const JsonIn& in);
  };
  struct Contact {
    std::optional<std::string> name;
    std::optional<std::string> email;
    static Contact read(const JsonIn& in);
    [[nodiscard]] std::string json() const;
  };
  // Who a token belongs to.
  struct Identity {
    std::string adminId;
    std::optional<std::string> name;
    std::optional<std::string> appId;
    std::string host;
    friend bool operator==(const Identity&, const Identity&) = default;
  };

  explicit IntercomSource(SourceContext context);

  [[nodiscard]] static SourceEntry entry();

  [[nodiscard]] SourceKind kind() const override { return SourceKind::intercom; }
  double poll(NorlStore& store, std::stop_token stop) override;
  // Records when the item was resolved; Intercom itself is not told.
  void markDone(const TodayItem& item, NorlStore& store) override;

  // Asks "/me" of the US, EU and AU regions in turn, going on only while the token is refused.
  static Identity validate(const std::string& token, const SourceContext& context);

  // The region's API base address ("intercom.us", "intercom.eu", "intercom.au" in the hosts).
  [[nodiscard]] static std::string host(const std::optional<std::string>& region,
                                        const SourceContext& context);
  // True for the configured region addresses and https addresses on Intercom's own domains: the
  // only places the token is sent.
  [[nodiscard]] static bool isIntercomHost(std::string_view url, const SourceContext& context);
  [[nodiscard]] static std::string inboxURL(const std::optional<std::string>& appId,
                                            const std::string& conversationId);
  // Open waiting conversations assigned to the admin (unassigned for "0"); newest first.
  [[nodiscard]] static std::string searchBody(std::string_view assignee, int perPage,
                                              const std::optional<std::string>& startingAfter);
  // The customer's newest line, without HTML, at most 140 characters; empty when none.
  [[nodiscard]] static std::string customerLine(const Conversation& conversation);

 private:
  void pollOnce(const std::string& token, const SourceSettings& settings, NorlStore& store);
  struct Listing;
  // One assignee's open waiting conversations, newest first, at most maxPages pages.
  Listing list(const std::string& host, const std::string& token, std::string_view assignee,
               int perPage, size_t maxPages);
  template <class T>
  T request(const std::string& method, const std::string& url, std::string_view endpoint,
            const std::string& token, const std::string& body = {});
  std::optional<Contact> contactInfo(const Conversation& conversation, const std::string& host,
                                     const std::string& token, NorlStore& store);
  // A 429 that names its wait only in X-RateLimit-Reset.
  void checkRateLimit(const HttpResponse& response, std::string_view endpoint) const;
  std::string latestCustomerLine(const Conversation& conversation, const std::string& host,
                                 const std::string& token, NorlStore& store);

  SourceContext context_;
  SourceHTTP http_;
  std::stop_token stop_;
};

}  // namespace norl
