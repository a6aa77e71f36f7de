// The outbox: every outgoing message waits here, out of its undo window or for the owner, and
// leaves through its account's mail provider one at a time.

#include <algorithm>
#include <cstdio>
#include <set>

#include "core/models/AgentRecord.h"
#include "core/models/Message.h"
#include "core/store/NorlStore.h"
#include "core/sync/ProviderRegistry.h"
#include "core/util/Id.h"
#include "core/util/Json.h"
#include "core/util/Log.h"
#include "core/util/Text.h"
#include "core/workspace/Workspace.h"

namespace norl {

namespace {

constexpr std::string_view kQuitWhileSending =
    "Norl quit while sending. Check your Sent folder before sending again.";
// The provider looked in its sent mail and the message is not there.
constexpr std::string_view kQuitBeforeSent =
    "Norl quit before this message left. You can send it again.";
constexpr size_t kSnippetLength = 160;

std::string peopleText(const Draft& draft) {
  std::string out;
  for (const auto* list : {&draft.to, &draft.cc})
    for (const auto& p : *list) {
      if (!out.empty()) out += ", ";
      out += p.displayName();
    }
  return out;
}

std::string describe(const std::exception& e) {
  return e.what();
}

}  // namespace

bool Workspace::inFlight(std::string_view outboxId) const {
  std::lock_guard guard(sendLock_);
  return sending_.contains(outboxId);
}

SendResult Workspace::send(std::string_view draftId, const Actor& actor,
                           const std::optional<std::string>& version) {
  const AgentTurn turn = agentTurn(actor);
  // The draft is checked from a plain read and read again inside the transaction that removes
  // it: of several callers sending one draft only the one that removes it sends it, and a draft
  // edited in between is checked again. After a few edits in between, the lock is held
  // throughout so the send ends.
  for (int attempt = 0;; ++attempt) {
    std::optional<NorlStore::Lock> held;
    if (attempt >= 3) held.emplace(store_.lock());
    if (auto result = trySend(draftId, actor, version)) return *result;
  }
}

std::optional<SendResult> Workspace::trySend(std::string_view draftId, const Actor& actor,
                                             const std::optional<std::string>& version) {
  const auto stored = store_.get<Draft>(draftId);
  if (!stored) throw WorkspaceError::notFound("draft " + std::string(draftId));
  // Someone else's text saved over the one the caller means is not sent in its name. The
  // transaction below sends only this very draft, so the check holds at the send.
  if (version && stored->version() != *version)
    throw WorkspaceError::invalid("the draft changed since version " + *version +
                                  ": read it again and send the version you mean");
  if (stored->to.empty() && stored->cc.empty())
    throw WorkspaceError::invalid("the draft has no recipient");
  for (const auto* list : {&stored->to, &stored->cc})
    for (const auto& p : *list)
      if (!EmailAddress::isValid(p.email)) {
        Log::mail.error("Refused a send to an invalid address from %{public}s", actor.label());
        throw WorkspaceError::invalid(text::quotedLiteral(p.email) +
                                      " is not a valid email address");
      }

  Draft draft = *stored;
  if (draft.conversationId)
    if (const auto c = store_.get<Conversation>(*draft.conversationId))
      draft.accountId = c->accountId;
  const SendingRules rules = store_.settings().rules;

  std::optional<std::string> reason;
  if (const auto* agent = actor.asAgent()) {
    checkAgent(actor, true, 1);
    const auto record = store_.get<AgentRecord>(agent->id);
    if (!record) throw WorkspaceError::notAllowed("unknown agent");
    if (record->level < AgentLevel::send)
      throw WorkspaceError::notAllowed(record->name + " is at the " +
                                       std::string(title(record->level)) +
                                       " level and cannot send");
    if (record->isHandoff && !draft.attachmentPaths.empty()) {
      reason = "It has attachments";
    } else if (rules.askBeforeSend) {
      reason = "You asked to approve every message before it leaves";
    } else if (rules.newRecipientsWait) {
      const auto known = knownRecipients(draft);
      std::vector<std::string> fresh;
      for (const auto* list : {&draft.to, &draft.cc})
        for (const auto& p : *list)
          if (!known.contains(p.email)) fresh.push_back(p.displayName());
      if (!fresh.empty()) {
        std::string names;
        for (const auto& n : fresh) names += (names.empty() ? "" : ", ") + n;
        reason = names + (fresh.size() == 1 ? " is new" : " are new");
      }
    }
  }

  const Date at = now();
  OutboxItem item;
  item.id = newId();
  item.draft = draft;
  item.author = actor;
  item.queuedAt = at;
  item.sendAfter = addSeconds(at, static_cast<double>(rules.undoSeconds));
  item.status = reason ? OutboxStatus::held : OutboxStatus::waiting;
  item.holdReason = reason;
  const std::string recipients = peopleText(draft);
  const auto target =
      draft.conversationId ? std::optional("conversation:" + *draft.conversationId) : std::nullopt;
  // Item, draft and entry change together: a draft left beside its queued item would be sent a
  // second time.
  const bool queued = store_.transaction([&] {
    const auto current = store_.get<Draft>(draftId);
    // Another caller sent or deleted it meanwhile.
    if (!current) throw WorkspaceError::notFound("draft " + std::string(draftId));
    if (encodeJson(*current) != encodeJson(*stored)) return false;
    store_.save(item);
    store_.remove<Draft>(draftId);
    if (reason) {
      if (draft.conversationId)
        store_.update<Conversation>(*draft.conversationId, [&](Conversation& c) {
          c.state = ConversationState::needsYou;
          c.stateSetBy = actor;
          c.actionLabel = "Held for you";
          c.reason = actor.label() + " wanted to send this. " + *reason + ".";
        });
      recordActivity(actor, ActivityKind::held,
                     actor.label() + " wanted to write to " + recipients + ". Held: " + *reason,
                     target);
    } else {
      recordActivity(actor, ActivityKind::send,
                     actor.label() + " sent \u201C" + draft.subject + "\u201D to " + recipients,
                     target, UndoPayload::cancelOutbox(item.id));
    }
    return true;
  });
  if (!queued) return std::nullopt;
  if (reason) return SendResult::held(item.id, *reason);
  undoWindows_.begin(item.id, item.sendAfter, static_cast<double>(rules.undoSeconds));
  return SendResult::queued(item.id, item.sendAfter);
}

void Workspace::release(std::string_view outboxId) {
  const int64_t undoSeconds = store_.settings().rules.undoSeconds;
  auto held = store_.lock();
  const auto item = store_.get<OutboxItem>(outboxId);
  if (!item) return;
  // A stale button must never let a message out twice.
  if (item->status != OutboxStatus::held)
    throw WorkspaceError::invalid("only a held message can be released");
  const auto updated = store_.update<OutboxItem>(outboxId, [&](OutboxItem& o) {
    o.status = OutboxStatus::waiting;
    o.holdReason.reset();
    o.sendAfter = addSeconds(now(), static_cast<double>(undoSeconds));
  });
  if (updated)
    undoWindows_.begin(updated->id, updated->sendAfter, static_cast<double>(undoSeconds));
}

bool Workspace::cancel(std::string_view outboxId) {
  // The status change and the draft's return are one step: the owner's text is never lost
  // between them.
  return store_.transaction([&] {
    auto item = store_.get<OutboxItem>(outboxId);
    if (!item) return false;
    const bool takeBack = item->status == OutboxStatus::waiting ||
                          item->status == OutboxStatus::held ||
                          item->status == OutboxStatus::failed;
    // A run that has taken the item may be handing it to the server even when its stored status
    // still reads waiting (the mark may not have been saved): that message is leaving.
    if (!takeBack || inFlight(outboxId)) return false;
    item->status = OutboxStatus::cancelled;
    store_.save(*item);
    Draft draft = item->draft;
    draft.updatedAt = now();
    draft.messageIdHeader.reset();  // a message sent from it later is a new one
    store_.save(draft);
    return true;
  });
}

void Workspace::retry(std::string_view outboxId) {
  const int64_t undoSeconds = store_.settings().rules.undoSeconds;
  // Check and change under one hold of the lock, so a cancel in between is refused, not ignored.
  auto held = store_.lock();
  const auto item = store_.get<OutboxItem>(outboxId);
  if (!item) throw WorkspaceError::notFound("message " + std::string(outboxId));
  if (item->status != OutboxStatus::failed)
    throw WorkspaceError::invalid("only a message that failed can be sent again");
  const auto updated = store_.update<OutboxItem>(outboxId, [&](OutboxItem& o) {
    o.status = OutboxStatus::waiting;
    o.error.reset();
    o.sendAfter = addSeconds(now(), static_cast<double>(undoSeconds));
  });
  if (updated)
    undoWindows_.begin(updated->id, updated->sendAfter, static_cast<double>(undoSeconds));
}

std::vector<OutboxItem> Workspace::pendingOutbox() const {
  std::vector<OutboxItem> out;
  for (auto& o : store_.unfinished<OutboxItem>())
    if (o.status != OutboxStatus::sent && o.status != OutboxStatus::cancelled)
      out.push_back(std::move(o));
  return out;
}

void Workspace::keepOutcome(const std::string& outboxId, UnstoredOutcome outcome) {
  std::lock_guard guard(sendLock_);
  unstoredOutcomes_[outboxId] = std::move(outcome);
}

void Workspace::storeKeptOutcomes() {
  std::map<std::string, UnstoredOutcome, std::less<>> kept;
  {
    std::lock_guard guard(sendLock_);
    kept.swap(unstoredOutcomes_);
  }
  for (auto it = kept.begin(); it != kept.end();) {
    const auto& [id, outcome] = *it;
    try {
      store_.update<OutboxItem>(id, [&](OutboxItem& o) {
        if (o.status != OutboxStatus::sending) return;
        o.status = outcome.status;
        o.error = outcome.error;
      });
      Log::mail.info("Stored the outcome of %{public}s at last", id);
      it = kept.erase(it);
    } catch (const std::exception&) {
      ++it;
    }
  }
  // An outcome kept meanwhile is the newer one.
  std::lock_guard guard(sendLock_);
  unstoredOutcomes_.merge(kept);
}

void Workspace::processOutbox() {
  storeKeptOutcomes();
  // An item is due once its sendAfter has come or its undo window has passed on the monotonic
  // clock: a wall clock set back holds it no longer than the owner's window. A window this run
  // did not see begin is at most the window the settings give now.
  const auto window = static_cast<double>(store_.settings().rules.undoSeconds);
  const Date at = now();
  std::vector<OutboxItem> due;
  std::set<std::string> waiting;
  for (auto& o : store_.unfinished<OutboxItem>()) {
    if (o.status != OutboxStatus::waiting) continue;
    waiting.insert(o.id);
    if (undoWindows_.over(o.id, o.sendAfter, at, window)) due.push_back(std::move(o));
  }
  undoWindows_.keepOnly(waiting);

  for (const auto& candidate : due) {
    {
      std::lock_guard guard(sendLock_);
      if (!sending_.insert(candidate.id).second) continue;
    }
    try {
      sendOne(candidate.id);
    } catch (const std::exception& e) {
      Log::mail.error("Send failed for %{public}s: %{public}s", candidate.id, describe(e));
    } catch (...) {
      Log::mail.error("Send failed for %{public}s: %{public}s", candidate.id, "unknown error");
    }
    std::lock_guard guard(sendLock_);
    sending_.erase(candidate.id);
  }
}

void Workspace::sendOne(const std::string& outboxId) {
  auto fail = [this, &outboxId](const std::string& error) {
    try {
      store_.update<OutboxItem>(outboxId, [&](OutboxItem& o) {
        o.status = OutboxStatus::failed;
        o.error = error;
      });
    } catch (const std::exception& e) {
      Log::mail.error("Could not mark %{public}s failed: %{public}s", outboxId, describe(e));
      keepOutcome(outboxId, {OutboxStatus::failed, error});
    }
  };

  std::optional<OutboxItem> item;
  // Tried before: the server may have taken it then.
  bool again = false;
  try {
    // Read and claimed in one write transaction: its status is what the file holds once this
    // transaction has the write lock, so of two programs on one store only one claims the item.
    item = store_.transaction([&]() -> std::optional<OutboxItem> {
      std::optional<OutboxItem> claimed = store_.get<OutboxItem>(outboxId);
      if (!claimed || claimed->status != OutboxStatus::waiting) return std::nullopt;
      again = claimed->draft.messageIdHeader.has_value();
      claimed->status = OutboxStatus::sending;
      // The Message-ID is fixed before the server sees the message, so a send cut short by a
      // quit can be looked for in the sent mail. A retry keeps it.
      if (!claimed->draft.messageIdHeader) {
        const auto from = account(claimed->draft.accountId);
        claimed->draft.messageIdHeader = makeMessageIdHeader(from ? from->email : "");
      }
      store_.save(*claimed);
      return claimed;
    });
    if (!item) return;  // cancelled, or claimed elsewhere, meanwhile
  } catch (const std::exception& e) {
    // Unmarked, the item would read as waiting while it leaves: try again on the next run.
    Log::mail.error("Could not mark %{public}s sending: %{public}s", outboxId, describe(e));
    return;
  }

  const auto owner = account(item->draft.accountId);
  std::shared_ptr<MailProvider> provider;
  if (owner) {
    try {
      provider = registry_.mail(*owner);
    } catch (const std::exception& e) {
      Log::mail.error("Send failed for %{public}s: %{public}s", outboxId, describe(e));
    }
  }
  if (!provider) {
    fail("No account for this message");
    return;
  }

  if (again) {
    // A send whose answer was lost, or that failed after the server took it, may have gone: the
    // sent mail is asked first, so sending it again does not deliver a second copy.
    SentMailLookup lookup = SentMailLookup::notKnown();
    try {
      lookup = provider->findSentMessage(*item->draft.messageIdHeader, store_);
    } catch (const std::exception& e) {
      Log::mail.error("Could not look for %{public}s in the sent mail: %{public}s", outboxId,
                      describe(e));
    }
    if (lookup.outcome == SentMailLookup::Outcome::found && lookup.message) {
      Log::mail.info("Message %{public}s is in the sent mail already; marked sent", outboxId);
      storeSent(*item, std::move(*lookup.message), *owner);
      return;
    }
  }

  Message message;
  try {
    message = provider->send(item->draft, store_);
  } catch (const std::exception& e) {
    Log::mail.error("Send failed for %{public}s: %{public}s", outboxId, describe(e));
    fail(describe(e));
    return;
  }
  storeSent(*item, std::move(message), *owner, true);
}

void Workspace::storeSent(const OutboxItem& item, Message message, const Account& owner,
                          bool wholeBody) {
  message.sentBy = item.author == Actor::user() ? std::nullopt : std::optional(item.author);
  message.isFromMe = true;
  const std::string snippet = text::graphemePrefix(message.bodyText, kSnippetLength);
  try {
    // Message, item and conversation change together: a quit in between would leave a sent
    // message with no conversation, or an item that reads as still sending.
    store_.transaction([&] {
      // A message found in the sent mail may have been stored by the sync that found it, which
      // counted it in its conversation already.
      const auto before = store_.get<Message>(message.id);
      const bool counted = before && before->conversationId == message.conversationId &&
                           store_.get<Conversation>(message.conversationId);
      store_.save(message);
      // With the message, in its transaction: a mark written apart outlived a message whose
      // storing failed.
      if (wholeBody) store_.setValue(std::string("1"), MailProvider::bodyMarkKey(message.id));
      store_.update<OutboxItem>(item.id, [&](OutboxItem& o) {
        o.status = OutboxStatus::sent;
        o.sentMessageId = message.id;
        o.error.reset();
      });
      if (store_.get<Conversation>(message.conversationId)) {
        // The conversation the provider put it in: the draft's, unless that was removed
        // meanwhile or the server threaded the message elsewhere.
        store_.update<Conversation>(message.conversationId, [&](Conversation& c) {
          if (!counted) {
            c.lastMessageAt = message.date;
            c.snippet = snippet;
            c.messageCount += 1;
            c.lastFromMe = true;
          }
          if (c.state == ConversationState::needsYou) {
            // Into Their turn as every other road there: waiting from this message on.
            c.state = ConversationState::waiting;
            c.stateSetBy = item.author;
            c.waitingSince = message.date;
            c.sortRule.reset();
            c.cameBackAt.reset();
            c.kindLabel.reset();
          } else if (c.state == ConversationState::waiting && !c.waitingSince) {
            c.waitingSince = message.date;
          }
          c.reason.reset();
          c.actionLabel.reset();
        });
      } else {
        std::vector<Person> participants = message.to;
        participants.insert(participants.end(), message.cc.begin(), message.cc.end());
        participants.push_back(message.from);
        Conversation c(message.conversationId, owner.id,
                       message.providerThreadId.value_or(message.providerMessageId),
                       message.subject, std::move(participants), snippet, message.date, false,
                       ConversationState::waiting, item.author, {}, false, 1, true);
        c.waitingSince = message.date;
        store_.save(c);
      }
    });
    return;
  } catch (const std::exception& e) {
    Log::mail.error("Sent %{public}s but could not store the sent message: %{public}s", item.id,
                    describe(e));
  }
  // The server has the message: failing the item would invite a second send, so it counts as
  // sent even when its copy could not be kept.
  try {
    store_.update<OutboxItem>(item.id, [](OutboxItem& o) {
      o.status = OutboxStatus::sent;
      o.error.reset();
    });
  } catch (const std::exception& e) {
    Log::mail.error("Sent %{public}s but could not mark it sent: %{public}s", item.id, describe(e));
    keepOutcome(item.id, {OutboxStatus::sent, std::nullopt});
  }
}

void Workspace::recoverInterruptedSends() {
  for (const auto& o : store_.all<OutboxItem>(true)) {
    if (o.status != OutboxStatus::sending) continue;
    // The server may have taken the message before the quit: its sent mail tells.
    const auto owner = account(o.draft.accountId);
    SentMailLookup lookup = SentMailLookup::notKnown();
    if (owner && o.draft.messageIdHeader) {
      try {
        if (const auto provider = registry_.mail(*owner))
          lookup = provider->findSentMessage(*o.draft.messageIdHeader, store_);
      } catch (const std::exception& e) {
        Log::mail.error("Could not look for %{public}s in the sent mail: %{public}s", o.id,
                        describe(e));
      }
    }
    if (lookup.outcome == SentMailLookup::Outcome::found && lookup.message) {
      Log::mail.info(
          "Message %{public}s was sending when Norl quit and is in the sent mail; "
          "marked sent",
          o.id);
      storeSent(o, std::move(*lookup.message), *owner);
      continue;
    }
    Log::mail.error("Message %{public}s was sending when Norl quit; marked failed", o.id);
    const std::string_view error =
        lookup.outcome == SentMailLookup::Outcome::notFound ? kQuitBeforeSent : kQuitWhileSending;
    try {
      store_.update<OutboxItem>(o.id, [error](OutboxItem& item) {
        item.status = OutboxStatus::failed;
        item.error = std::string(error);
      });
    } catch (const std::exception& e) {
      Log::mail.error("Could not mark %{public}s failed: %{public}s", o.id, describe(e));
    }
  }
}

}  // namespace norl
