/*
 * Keeps the mail changes of a conversation that its server has not yet confirmed, as one field per
 * flag and one entry per label, each with the wanted value and the value recorded for the server.
 * fold() merges a new change in, sends() turns the fields into requests, and markSent() and
 * markUnsent() note whether a request may have reached the server. confirm() and giveUp() then
 * settle the fields of a request, leaving those changed in the meantime. holdIn() lays what is
 * still pending over a conversation.
 */
#include "core/models/PendingMailChange.h"

#include <algorithm>

#include "core/models/Document.h"

namespace norl {

static_assert(Document<PendingMailChange>);

namespace {

// serverBefore and since count only when the field is new; a later change keeps the first ones.
// Example: with read false at the server, folding true stores value true and server false, and
// folding false again before any send drops the field.
void foldFlag(std::optional<PendingFlag>& field, std::optional<bool> value, bool serverBefore,
              const std::vector<std::string>& seen, const std::optional<std::string>& since) {
  if (!value) return;
  if (!field) {
    // A new field is sent even when it matches what the server is thought to hold: Norl's view of
    // the server may be behind.
    field = PendingFlag{*value, serverBefore, seen, since};
  } else if (*value == field->server && !field->maybeSent) {
    field.reset();
  } else {
    // Also taken when the value is back at the server's but a request may have gone out: the
    // server could already hold the other value, so this one must still be sent.
    field->value = *value;
    field->messages = seen;
  }
}

// Whether a field's messages are those a change was sent for (a record without its messages
// was sent for those its date gave).
bool sameMessages(const PendingMessages& field, const RemoteMailChange& sent) {
  // The lists are compared in order, so the same ids in another order count as different messages.
  return !field || !sent.messageIds || *field == *sent.messageIds;
}

// Settles one flag after the server took a request. If true was sent and the value has since
// become false, the field stays and server becomes true, so false is still to be sent.
void confirmFlag(std::optional<PendingFlag>& field, std::optional<bool> sent,
                 const RemoteMailChange& change) {
  if (!sent || !field) return;
  field->maybeSent = false;
  if (field->value != *sent)
    field->server = *sent;
  else if (sameMessages(field->messages, change))
    field.reset();
  // Made again on more messages meanwhile: sent again for all of them.
}

void markFlag(std::optional<PendingFlag>& field, std::optional<bool> sent, bool on) {
  if (sent && field) field->maybeSent = on;
}

// Drops the field and returns the value recorded for the server. Returns nothing, and leaves the
// field alone, when the request did not carry this flag or its value has changed since.
std::optional<bool> giveUpFlag(std::optional<PendingFlag>& field, std::optional<bool> sent) {
  if (!sent || !field || field->value != *sent) return std::nullopt;
  const bool server = field->server;
  field.reset();
  return server;
}

bool contains(const std::vector<std::string>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

}  // namespace

// Merges all the fields into one change without message ids or since; sends() is the form that
// keeps them apart by messages.
RemoteMailChange PendingMailChange::remote() const {
  RemoteMailChange out;
  if (read) out.read = read->value;
  if (archived) out.archived = archived->value;
  if (trashed) out.trashed = trashed->value;
  for (const auto& label : labels)
    (label.on ? out.addLabels : out.removeLabels).push_back(label.name);
  return out;
}

// Puts fields with the same messages and the same since into one request. Read and archived made
// on m1 and trashed made on m1 and m2, all with one since, give two requests.
std::vector<RemoteMailChange> PendingMailChange::sends(std::span<const Message> messages) const {
  std::vector<RemoteMailChange> out;
  // Finds or adds the request for these messages. The reference points into out and is void once
  // another request is added, so callers must use it before the next call.
  auto group = [&](const PendingMessages& field,
                   const std::optional<std::string>& since) -> RemoteMailChange& {
    std::vector<std::string> ids;
    if (field) {
      ids = *field;
    } else {
      for (const auto& m : messages)
        if (madeOn(field, m)) ids.push_back(m.id);
      // Nothing dated before it (a clock that was wrong): the conversation as it is.
      if (ids.empty())
        for (const auto& m : messages) ids.push_back(m.id);
    }
    // A conversation whose messages Norl never stored: the server's, whichever they are.
    std::optional<std::vector<std::string>> named;
    // Left absent rather than set to an empty list, so an empty ids matches other fields that name
    // no messages.
    if (!ids.empty()) named = std::move(ids);
    for (auto& change : out)
      if (change.messageIds == named && change.since == since) return change;
    RemoteMailChange change;
    change.messageIds = std::move(named);
    change.since = since;
    return out.emplace_back(std::move(change));
  };
  if (read) group(read->messages, read->since).read = read->value;
  if (archived) group(archived->messages, archived->since).archived = archived->value;
  if (trashed) group(trashed->messages, trashed->since).trashed = trashed->value;
  for (const auto& label : labels) {
    auto& change = group(label.messages, label.since);
    (label.on ? change.addLabels : change.removeLabels).push_back(label.name);
  }
  return out;
}

// Without a stored list the date decides, and a message dated exactly madeAt still counts as one
// the change was made on.
bool PendingMailChange::madeOn(const PendingMessages& field, const Message& message) const {
  if (field) return contains(*field, message.id);
  return message.date <= madeAt;
}

// The flag is kept as read while Conversation holds unread, hence the negation. before must be the
// conversation without this change, as it supplies the server value of new fields.
void PendingMailChange::fold(const RemoteMailChange& change, const Conversation& before,
                             const std::vector<std::string>& seen,
                             const std::optional<std::string>& since) {
  foldFlag(read, change.read, !before.unread, seen, since);
  foldFlag(archived, change.archived, before.archived, seen, since);
  foldFlag(trashed, change.trashed, before.trashed, seen, since);
  // Follows the rules of foldFlag() for labels. Looking the name up first keeps one entry per
  // label, which the other methods rely on when they stop at the first match.
  auto foldLabel = [&](const std::string& name, bool on) {
    const auto it = std::find_if(labels.begin(), labels.end(),
                                 [&](const PendingLabel& l) { return l.name == name; });
    if (it == labels.end()) {
      labels.push_back({name, on, contains(before.labels, name), seen, since});
    } else if (it->server == on && !it->maybeSent) {
      labels.erase(it);
    } else {
      it->on = on;
      it->messages = seen;
    }
  };
  // Removals come second, so a name in both lists does not end as an addition.
  for (const auto& name : change.addLabels) foldLabel(name, true);
  for (const auto& name : change.removeLabels) foldLabel(name, false);
}

void PendingMailChange::confirm(const RemoteMailChange& sent) {
  confirmFlag(read, sent.read, sent);
  confirmFlag(archived, sent.archived, sent);
  confirmFlag(trashed, sent.trashed, sent);
  // Same rules as confirmFlag(): the entry goes only if it still wants what was sent, for the same
  // messages. Otherwise it stays, and an opposite wish records on as the server's state.
  auto confirmLabel = [&](const std::string& name, bool on) {
    const auto it = std::find_if(labels.begin(), labels.end(),
                                 [&](const PendingLabel& l) { return l.name == name; });
    if (it == labels.end()) return;
    it->maybeSent = false;
    if (it->on != on)
      it->server = on;
    else if (sameMessages(it->messages, sent))
      labels.erase(it);
  };
  for (const auto& name : sent.addLabels) confirmLabel(name, true);
  for (const auto& name : sent.removeLabels) confirmLabel(name, false);
}

namespace {

// Goes by name alone, so a label is marked even if its wanted state has turned since the request
// was made.
void markLabels(std::vector<PendingLabel>& labels, const RemoteMailChange& sent, bool on) {
  for (auto& label : labels)
    if (contains(sent.addLabels, label.name) || contains(sent.removeLabels, label.name))
      label.maybeSent = on;
}

}  // namespace

// Once marked, a field is no longer dropped by fold() for returning to the server's recorded
// value.
void PendingMailChange::markSent(const RemoteMailChange& sent) {
  markFlag(read, sent.read, true);
  markFlag(archived, sent.archived, true);
  markFlag(trashed, sent.trashed, true);
  markLabels(labels, sent, true);
}

// Takes the marks back, so that folding the server's value again can cancel a field without
// sending anything.
void PendingMailChange::markUnsent(const RemoteMailChange& sent) {
  markFlag(read, sent.read, false);
  markFlag(archived, sent.archived, false);
  markFlag(trashed, sent.trashed, false);
  markLabels(labels, sent, false);
}

// Drops the fields of a request that will not be sent again and returns the server's values for
// them. Giving up an added label the server lacked returns it in removeLabels. Unlike confirm(),
// this does not compare messages, only values.
RemoteMailChange PendingMailChange::giveUp(const RemoteMailChange& sent) {
  RemoteMailChange server;
  server.read = giveUpFlag(read, sent.read);
  server.archived = giveUpFlag(archived, sent.archived);
  server.trashed = giveUpFlag(trashed, sent.trashed);
  auto giveUpLabel = [&](const std::string& name, bool on) {
    const auto it = std::find_if(labels.begin(), labels.end(),
                                 [&](const PendingLabel& l) { return l.name == name; });
    if (it == labels.end() || it->on != on) return;
    (it->server ? server.addLabels : server.removeLabels).push_back(name);
    labels.erase(it);
  };
  for (const auto& name : sent.addLabels) giveUpLabel(name, true);
  for (const auto& name : sent.removeLabels) giveUpLabel(name, false);
  return server;
}

// Overlays pending values so that they are not lost under the server's older state. messages
// decides whether newer mail lifts a pending read or archived flag.
void PendingMailChange::holdIn(Conversation& conversation,
                               std::span<const Message* const> messages) const {
  // A message from someone else that came after the change: the conversation is new again.
  auto newer = [&](const PendingMessages& field) {
    return std::any_of(messages.begin(), messages.end(),
                       [&](const Message* m) { return !m->isFromMe && !madeOn(field, *m); });
  };
  // Only a pending "read" gives way to newer mail; a pending "unread" is applied regardless. If
  // read was made on m1 and m2 then arrives from someone else, unread keeps the value the
  // conversation came with.
  if (read && !(read->value && newer(read->messages))) conversation.unread = !read->value;
  if (archived && !(archived->value && newer(archived->messages)))
    conversation.archived = archived->value;
  // No check for newer mail here: a later message does not lift a pending trashed value.
  if (trashed) conversation.trashed = trashed->value;
  // Returning early leaves the order of the conversation's labels as it was; past this point they
  // end up sorted.
  if (labels.empty()) return;
  for (const auto& label : labels) {
    auto& list = conversation.labels;
    // Looked up afresh for each label, because adding or erasing invalidates earlier iterators. At
    // most one of the two branches below runs, so the iterator is not used after push_back().
    const auto it = std::find(list.begin(), list.end(), label.name);
    if (label.on && it == list.end()) list.push_back(label.name);
    if (!label.on && it != list.end()) list.erase(it);
  }
  std::sort(conversation.labels.begin(), conversation.labels.end());
}

// maybeSent is written only when true; reading treats its absence as false.
void toJson(JsonOut& out, const PendingFlag& v) {
  out.put("value", v.value)
      .put("server", v.server)
      .put("messages", v.messages)
      .put("since", v.since)
      .put("maybeSent", v.maybeSent ? std::optional(true) : std::nullopt);
}

void fromJson(const JsonIn& in, PendingFlag& v) {
  v.value = in.get<bool>("value");
  v.server = in.get<bool>("server");
  v.messages = in.opt<std::vector<std::string>>("messages");
  v.since = in.opt<std::string>("since");
  v.maybeSent = in.getOr<bool>("maybeSent", false);
}

void toJson(JsonOut& out, const PendingLabel& v) {
  out.put("name", v.name)
      .put("on", v.on)
      .put("server", v.server)
      .put("messages", v.messages)
      .put("since", v.since)
      .put("maybeSent", v.maybeSent ? std::optional(true) : std::nullopt);
}

void fromJson(const JsonIn& in, PendingLabel& v) {
  v.name = in.get<std::string>("name");
  v.on = in.get<bool>("on");
  v.server = in.get<bool>("server");
  v.messages = in.opt<std::vector<std::string>>("messages");
  v.since = in.opt<std::string>("since");
  v.maybeSent = in.getOr<bool>("maybeSent", false);
}

void toJson(JsonOut& out, const PendingMailChange& v) {
  out.put("id", v.id)
      .put("accountId", v.accountId)
      .put("subject", v.subject)
      .put("read", v.read)
      .put("archived", v.archived)
      .put("trashed", v.trashed)
      .put("labels", v.labels)
      .put("order", v.order)
      .put("madeAt", v.madeAt)
      .put("tries", v.tries)
      .put("attempts", v.attempts)
      .put("nextAttemptAt", v.nextAttemptAt)
      .put("lastError", v.lastError)
      .put("activityIds", v.activityIds);
}

// Only id, accountId and madeAt are read without a fallback. madeAt matters most for fields
// without a message list, since madeOn() then judges by it.
void fromJson(const JsonIn& in, PendingMailChange& v) {
  v.id = in.get<std::string>("id");
  v.accountId = in.get<std::string>("accountId");
  v.subject = in.getOr<std::string>("subject", "");
  v.read = in.opt<PendingFlag>("read");
  v.archived = in.opt<PendingFlag>("archived");
  v.trashed = in.opt<PendingFlag>("trashed");
  v.labels = in.getOr<std::vector<PendingLabel>>("labels", {});
  v.order = in.getOr<int64_t>("order", 0);
  v.madeAt = in.get<Date>("madeAt");
  v.tries = in.getOr<int64_t>("tries", 0);
  v.attempts = in.getOr<int64_t>("attempts", 0);
  v.nextAttemptAt = in.opt<Date>("nextAttemptAt");
  v.lastError = in.opt<std::string>("lastError");
  v.activityIds = in.getOr<std::vector<std::string>>("activityIds", {});
}

}  // namespace norl
