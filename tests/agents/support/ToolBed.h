#pragma once

// A seeded world for the agent tools: a real SQLite store in a throw-away folder, the workspace
// over it with a stand-in mail provider, a fixed clock (Monday 2026-11-30 10:00 in Amsterdam,
// +01:00) and the calling agent. Calls go through the real tool table.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agents/mcp/JSONValue.h"
#include "agents/support/AgentBed.h"
#include "agents/tools/NorlTool.h"
#include "agents/tools/SeenDrafts.h"
#include "core/models/Account.h"
#include "core/models/CalendarInfo.h"
#include "core/models/Conversation.h"
#include "core/models/Event.h"
#include "core/models/Message.h"
#include "core/sync/MailProvider.h"
#include "core/sync/ProviderRegistry.h"
#include "core/workspace/Workspace.h"

namespace norl::test {

// Loads bodies into stored messages and downloads attachments into files, or fails when told.
class StandInMail final : public MailProvider {
 public:
  StandInMail(std::string accountId, std::filesystem::path folder)
      : accountId_(std::move(accountId)), folder_(std::move(folder)) {}
  bool failing = false;
  // Attachment id -> the bytes a download writes.
  std::map<std::string, std::string> files;
  int downloads = 0;

  [[nodiscard]] std::string accountId() const override { return accountId_; }
  void sync(NorlStore&, bool, std::stop_token) override {}
  void loadMessages(const Conversation& conversation, NorlStore& store) override;
  Message send(const Draft& draft, NorlStore& store) override;
  void apply(const RemoteMailChange&, const Conversation&, NorlStore&,
             std::stop_token = {}) override {}
  std::vector<std::string> serverSearch(std::string_view, NorlStore&) override { return {}; }
  std::string downloadAttachment(std::string_view messageId, std::string_view attachmentId,
                                 NorlStore& store) override;

 private:
  std::string accountId_;
  std::filesystem::path folder_;
};

class ToolBed {
 public:
  // 2026-11-30T10:00:00+01:00, a Monday.
  static constexpr double kNow = 1796029200;

  ToolBed();
  ~ToolBed();

  // Seconds from now, as a date.
  [[nodiscard]] Date at(double seconds) const { return dateFromSeconds(kNow + seconds); }

  // The result of a call, which must succeed.
  JSONValue call(const std::string& tool, const std::string& argumentsJson = "{}");
  // The error text of a call, which must fail ("" when it succeeded).
  std::string fail(const std::string& tool, const std::string& argumentsJson = "{}");
  [[nodiscard]] ToolContext context() const;

  Account addAccount(const std::string& id, const std::string& email, const std::string& label,
                     bool withMail = true);
  CalendarInfo addCalendar(const std::string& id, const std::string& accountId,
                           const std::string& name, bool enabled = true);
  Conversation addConversation(const std::string& id, ConversationState state, double secondsAgo,
                               std::vector<Person> participants = {Person("Bo", "bo@example.com")});
  Message addMessage(const std::string& id, const std::string& conversationId, Person from,
                     double secondsAgo, std::string body = "Hello", bool fromMe = false);
  Event addEvent(const std::string& id, const std::string& calendarId, const std::string& title,
                 Date start, Date end, std::vector<Attendee> attendees = {});

  AgentBed bed;
  NorlStore& store;
  ProviderRegistry registry;
  std::unique_ptr<Workspace> workspace;
  std::map<std::string, std::shared_ptr<StandInMail>> mail;
  AgentRecord agent;
  std::string token;  // the agent's bearer token
  // The drafts the agents saved or were shown, as the server keeps them.
  mutable SeenDrafts seenDrafts;

 private:
  std::string oldTZ_;
  bool hadTZ_ = false;
};

}  // namespace norl::test
