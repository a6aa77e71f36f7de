/*
 * Turns mail threads into stored JSON and back, and answers questions about them: the label for a
 * state, the text to search, the other party and inbox visibility. The queries only read the
 * record and change nothing, so an expired snooze stays stored and is simply ignored. The JSON
 * pair also serves ConversationRevert, which reads its older stored form through this fromJson.
 */
#include "core/models/Conversation.h"

#include "core/models/Document.h"

namespace norl {

static_assert(Document<Conversation>);

// The switch has no default case, so a compiler can warn when a new state lacks a title. The empty
// view after it covers a value outside the enumeration.
std::string_view title(ConversationState s) {
  switch (s) {
    case ConversationState::needsYou:
      return "Your turn";
    case ConversationState::waiting:
      return "Their turn";
    case ConversationState::fyi:
      return "Nothing to do";
    case ConversationState::done:
      return "Done";
  }
  return {};
}

Conversation::Conversation(std::string id, std::string accountId, std::string providerThreadId,
                           std::string subject, std::vector<Person> participants,
                           std::string snippet, Date lastMessageAt, bool unread,
                           ConversationState state, Actor stateSetBy,
                           std::vector<std::string> labels, bool hasAttachments,
                           int64_t messageCount, bool lastFromMe)
    : id(std::move(id)),
      accountId(std::move(accountId)),
      providerThreadId(std::move(providerThreadId)),
      subject(std::move(subject)),
      participants(std::move(participants)),
      snippet(std::move(snippet)),
      lastMessageAt(lastMessageAt),
      unread(unread),
      state(state),
      stateSetBy(std::move(stateSetBy)),
      labels(std::move(labels)),
      hasAttachments(hasAttachments),
      messageCount(messageCount),
      lastFromMe(lastFromMe) {}

// Empty parts still leave their separating space: subject "Lunch" with no snippet and no
// participants gives "Lunch ".
std::string Conversation::searchText() const {
  std::string text = subject + " " + snippet;
  for (const Person& p : participants) text += " " + p.name + " " + p.email;
  return text;
}

// Returns a copy, so the result outlives the conversation. Since the comparison is exact, an
// owner's address that differs only in letter case counts as someone else's.
std::optional<Person> Conversation::counterpart(const std::set<std::string>& myEmails) const {
  if (participants.empty()) return std::nullopt;
  for (const Person& p : participants)
    if (!myEmails.contains(p.email)) return p;
  // Reached when every participant is the owner, as in a thread the owner wrote to themselves.
  return participants.front();
}

bool Conversation::isVisibleInInbox(Date now) const {
  if (trashed || archived) return false;
  // The end of a snooze is inclusive: one set until 9:00 hides the thread at 8:59 and shows it at
  // 9:00 exactly.
  return !snoozedUntil || *snoozedUntil <= now;
}

// Reads the system clock on each call. To judge many threads against the same moment, take the
// time once and use the other overload.
bool Conversation::isVisibleInInbox() const {
  return isVisibleInInbox(SystemClock::shared().now());
}

void toJson(JsonOut& out, const Conversation& c) {
  out.put("id", c.id)
      .put("accountId", c.accountId)
      .put("providerThreadId", c.providerThreadId)
      .put("subject", c.subject)
      .put("participants", c.participants)
      .put("snippet", c.snippet)
      .put("lastMessageAt", c.lastMessageAt)
      .put("unread", c.unread)
      .put("state", c.state)
      .put("stateSetBy", c.stateSetBy)
      .put("reason", c.reason)
      .put("actionLabel", c.actionLabel)
      .put("note", c.note)
      .put("noteBy", c.noteBy)
      .put("labels", c.labels)
      .put("snoozedUntil", c.snoozedUntil)
      .put("archived", c.archived)
      .put("trashed", c.trashed)
      .put("hasAttachments", c.hasAttachments)
      .put("messageCount", c.messageCount)
      .put("lastFromMe", c.lastFromMe)
      .put("handoffId", c.handoffId)
      .put("sortRule", c.sortRule)
      .put("waitingSince", c.waitingSince)
      .put("cameBackAt", c.cameBackAt)
      .put("kindLabel", c.kindLabel)
      .put("sortedAt", c.sortedAt)
      .put("draftTriedAt", c.draftTriedAt);
}

// Assigns each stored field, absent optionals included, so an object that is reused keeps no value
// from its previous record. A new field needs a line both here and in toJson, or it is lost on the
// way through storage.
void fromJson(const JsonIn& in, Conversation& c) {
  c.id = in.get<std::string>("id");
  c.accountId = in.get<std::string>("accountId");
  c.providerThreadId = in.get<std::string>("providerThreadId");
  c.subject = in.get<std::string>("subject");
  c.participants = in.get<std::vector<Person>>("participants");
  c.snippet = in.get<std::string>("snippet");
  c.lastMessageAt = in.get<Date>("lastMessageAt");
  c.unread = in.get<bool>("unread");
  c.state = in.get<ConversationState>("state");
  c.stateSetBy = in.get<Actor>("stateSetBy");
  c.reason = in.opt<std::string>("reason");
  c.actionLabel = in.opt<std::string>("actionLabel");
  c.note = in.opt<std::string>("note");
  c.noteBy = in.opt<Actor>("noteBy");
  c.labels = in.get<std::vector<std::string>>("labels");
  c.snoozedUntil = in.opt<Date>("snoozedUntil");
  c.archived = in.get<bool>("archived");
  c.trashed = in.get<bool>("trashed");
  c.hasAttachments = in.get<bool>("hasAttachments");
  c.messageCount = in.get<int64_t>("messageCount");
  c.lastFromMe = in.get<bool>("lastFromMe");
  c.handoffId = in.opt<std::string>("handoffId");
  c.sortRule = in.opt<std::string>("sortRule");
  c.waitingSince = in.opt<Date>("waitingSince");
  c.cameBackAt = in.opt<Date>("cameBackAt");
  c.kindLabel = in.opt<std::string>("kindLabel");
  c.sortedAt = in.opt<Date>("sortedAt");
  c.draftTriedAt = in.opt<Date>("draftTriedAt");
}

}  // namespace norl
