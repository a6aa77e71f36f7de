#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/models/Actor.h"
#include "core/models/Person.h"
#include "core/util/Clock.h"
#include "core/util/Json.h"

namespace norl {

// A reply or new message being written, before it leaves.
struct Draft {
  static constexpr std::string_view kind = "draft";

  std::string id;
  std::optional<std::string> conversationId;  // absent for a new message
  std::string accountId;
  std::vector<Person> to;
  std::vector<Person> cc;
  std::string subject;
  std::string body;
  std::vector<std::string> attachmentPaths;
  // Those of attachmentPaths that an agent gave: they keep the agent's checks (no link on the way,
  // only Norl's own folders) whoever saves the draft later.
  std::vector<std::string> agentAttachmentPaths;
  Actor author;  // who last saved it
  Date createdAt{};
  Date updatedAt{};
  // The Message-ID the sent message is to carry: chosen by the outbox before the first attempt so
  // a send cut short can be found in the sent mail. None on drafts being written.
  std::optional<std::string> messageIdHeader;

  Draft() = default;
  // Takes createdAt and updatedAt from the clock (two readings).
  Draft(std::string id, std::optional<std::string> conversationId, std::string accountId,
        std::vector<Person> to, std::vector<Person> cc, std::string subject, std::string body,
        std::vector<std::string> attachmentPaths, Actor author,
        const Clock& clock = SystemClock::shared());

  // Whether the path came from an agent (the draft's author, or an agent before the owner).
  [[nodiscard]] bool isAgentPath(std::string_view path) const;
  // A short text that changes whenever what the draft would send changes (its id, account,
  // recipients, subject, body or attachments), whoever saved it and when: a sender names the
  // version it means.
  [[nodiscard]] std::string version() const;

  [[nodiscard]] std::optional<std::string> parentId() const { return conversationId; }
  [[nodiscard]] double sortKey() const { return toSeconds(updatedAt); }
  [[nodiscard]] std::string searchText() const { return {}; }
};

void toJson(JsonOut& out, const Draft& d);
void fromJson(const JsonIn& in, Draft& d);

}  // namespace norl
