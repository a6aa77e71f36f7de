// Conversation changes: the one path through which the owner and agents change conversations.

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <exception>
#include <map>
#include <set>

#include "core/store/NorlStore.h"
#include "core/sync/ProviderRegistry.h"
#include "core/util/Error.h"
#include "core/util/Id.h"
#include "core/util/Log.h"
#include "core/util/Text.h"
#include "core/workspace/Workspace.h"

namespace norl {

namespace {

// The canonical (NFC) form: labels that differ only in how their characters are composed are the
// same label.
std::string canonical(const std::string& text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status) || nfc == nullptr) return text;
  icu::UnicodeString normalized = nfc->normalize(icu::UnicodeString::fromUTF8(text), status);
  if (U_FAILURE(status)) return text;
  std::string out;
  normalized.toUTF8String(out);
  return out;
}

// Current labels plus added minus removed, without canonical duplicates, in ascending order of
// Unicode scalar values (UTF-8 byte order is that order).
std::vector<std::string> patchedLabels(const std::vector<std::string>& current,
                                       const std::vector<std::string>& add,
                                       const std::vector<std::string>& remove) {
  std::map<std::string, std::string> byForm;  // canonical form -> the text kept
  for (const auto* list : {&current, &add})
    for (const auto& label : *list) byForm.emplace(canonical(label), label);
  for (const auto& label : remove) byForm.erase(canonical(label));
  std::vector<std::string> out;
  out.reserve(byForm.size());
  for (auto& [form, label] : byForm) out.push_back(std::move(label));
  std::sort(out.begin(), out.end());
  return out;
}

// Label names from agents reach mail servers (Gmail labels, IMAP mailbox names): a line break or
// control character could end a protocol line early, and servers refuse long names.
void checkAgentLabels(const ConversationPatch& patch) {
  for (const auto* list : {&patch.addLabels, &patch.removeLabels}) {
    for (const auto& label : *list) {
      if (label.size() > Workspace::maxLabelBytes)
        throw WorkspaceError::invalid("label names are at most " +
                                      std::to_string(Workspace::maxLabelBytes) + " bytes");
      for (char32_t c : text::scalars(label)) {
        const auto category = text::generalCategory(c);
        if (category == "Cc" || category == "Zl" || category == "Zp")
          throw WorkspaceError::invalid(
              "label names may not hold line breaks or control characters");
      }
    }
  }
}

std::optional<std::string> clearedIfEmpty(const std::string& text) {
  if (text.empty()) return std::nullopt;
  return text;
}

void applyPatch(Conversation& c, const ConversationPatch& patch, const Actor& actor, Date now) {
  if (patch.state) {
    if (*patch.state != c.state) {
      c.waitingSince =
          *patch.state == ConversationState::waiting ? std::optional(now) : std::nullopt;
      c.cameBackAt.reset();
      c.kindLabel.reset();
    }
    c.state = *patch.state;
    c.stateSetBy = actor;
    c.sortRule.reset();
  }
  if (patch.kindLabel) c.kindLabel = clearedIfEmpty(*patch.kindLabel);
  if (patch.reason) c.reason = clearedIfEmpty(*patch.reason);
  if (patch.actionLabel) c.actionLabel = clearedIfEmpty(*patch.actionLabel);
  if (patch.read) c.unread = !*patch.read;
  if (patch.archived) c.archived = *patch.archived;
  if (patch.trashed) c.trashed = *patch.trashed;
  if (patch.snoozedUntil) {
    if (ConversationPatch::isDistantPast(*patch.snoozedUntil))
      c.snoozedUntil.reset();
    else
      c.snoozedUntil = *patch.snoozedUntil;
  }
  if (patch.state == ConversationState::done && !patch.archived) c.archived = true;
  c.labels = patchedLabels(c.labels, patch.addLabels, patch.removeLabels);
}

}  // namespace

std::vector<Conversation> Workspace::update(const std::vector<std::string>& conversationIds,
                                            const ConversationPatch& patch, const Actor& actor) {
  return change(conversationIds, patch, actor, std::nullopt, std::nullopt);
}

std::vector<Conversation> Workspace::updateKeepingOwnerState(
    const std::vector<std::string>& conversationIds, const ConversationPatch& patch,
    const Actor& actor, std::vector<std::string>& ownerSet) {
  return change(conversationIds, patch, actor, std::nullopt, std::nullopt, &ownerSet);
}

std::vector<Conversation> Workspace::change(const std::vector<std::string>& conversationIds,
                                            const ConversationPatch& patch, const Actor& actor,
                                            const std::optional<SenderChange>& sender,
                                            const std::optional<std::string>& summary,
                                            std::vector<std::string>* ownerSet) {
  const auto ids = static_cast<int64_t>(conversationIds.size());
  if (actor.isAgent()) {
    if (ids > maxConversationsPerChange)
      throw WorkspaceError::invalid(std::to_string(maxConversationsPerChange) +
                                    " conversations at most per change");
    checkAgentLabels(patch);
  }
  const AgentTurn turn = agentTurn(actor);
  checkAgent(actor, false, ids);
  // The window waits on the owner's change: it goes ahead of agents' and a sync's writes and
  // sends, is stored with its entry in one transaction, and is announced at once; the server is
  // told from the account's lane afterwards.
  const bool owner = actor == Actor::user();
  std::optional<NorlStore::Ahead> first;
  if (owner) first.emplace();

  if (beforeConversationWrite) beforeConversationWrite(actor);

  RemoteMailChange remote;
  remote.read = patch.read;
  remote.archived = patch.archived;
  if (!remote.archived && patch.state == ConversationState::done) remote.archived = true;
  remote.trashed = patch.trashed;
  remote.addLabels = patch.addLabels;
  remote.removeLabels = patch.removeLabels;

  // Made first, so what waits for the server can name the entry.
  const std::string entryId = newId();
  std::vector<Conversation> before;
  std::vector<Conversation> after;
  before.reserve(conversationIds.size());
  after.reserve(conversationIds.size());
  bool keptAny = false;

  // The entry, with what the server made of the change so far added to its summary.
  auto record = [&](const std::string& notes) {
    const std::string object = after.size() == 1 ? "“" + after.front().subject + "”"
                                                 : std::to_string(after.size()) + " conversations";
    std::vector<ConversationRevert> reverts;
    for (size_t i = 0; i < after.size(); ++i) {
      ConversationRevert revert(before[i], after[i]);
      if (!revert.isEmpty()) reverts.push_back(std::move(revert));
    }
    std::optional<UndoPayload> undo;
    if (sender)
      undo =
          UndoPayload::conversationsAndSender(std::move(reverts), sender->email, sender->previous);
    else if (!reverts.empty())
      undo = UndoPayload::conversations(std::move(reverts));
    std::string line = summary ? *summary : actor.label() + " " + patch.verb() + " " + object;
    line += notes;
    recordActivity(
        actor, patch.isReadOnly() ? ActivityKind::read : ActivityKind::change, std::move(line),
        after.size() == 1 ? std::optional("conversation:" + after.front().id) : std::nullopt,
        std::move(undo), static_cast<int64_t>(after.size()), entryId);
  };

  // Re-read to save as one step, so a sync or another actor's change in between is not lost; what
  // the server must learn is kept in the same transaction, so a quit or a crash cannot lose it.
  // Only store calls happen under the lock.
  store_.transaction([&] {
    const Date at = now();
    for (const auto& id : conversationIds) {
      auto conversation = store_.get<Conversation>(id);
      if (!conversation) throw WorkspaceError::notFound("conversation " + id);
      // Decided on what is stored now: the owner may have sorted it since the caller looked.
      if (ownerSet && patch.state && conversation->stateSetBy == Actor::user()) {
        if (std::find(ownerSet->begin(), ownerSet->end(), id) == ownerSet->end())
          ownerSet->push_back(id);
        keptAny = true;
        continue;
      }
      before.push_back(*conversation);
      applyPatch(*conversation, patch, actor, at);
      after.push_back(std::move(*conversation));
    }
    store_.saveAll(after);
    for (const auto& conversation : before) keepForServer(conversation, remote, entryId);
    // The owner's entry commits with the change: one take of the lock, one commit. Its save is
    // all-or-nothing by itself, and a failed one leaves the change standing.
    if (owner) record({});
  });
  if (after.empty() && keptAny) return after;
  if (owner) {
    if (!remote.isEmpty()) tellServerLater(after, entryId);
    return after;
  }

  // Told at once; what the server does not take now waits for the account's later sync passes.
  bool waiting = false;
  std::string refused;
  if (!remote.isEmpty()) {
    std::set<std::string> unreachable;
    for (auto& conversation : after) {
      if (unreachable.count(conversation.accountId)) {
        waiting = waiting || store_.get<PendingMailChange>(conversation.id).has_value();
        continue;
      }
      const Pushed pushed = pushPending(conversation.id);
      switch (pushed.outcome) {
        case PushOutcome::sent:
          break;
        case PushOutcome::unreachable:
        case PushOutcome::busy:
          unreachable.insert(conversation.accountId);
          waiting = true;
          break;
        case PushOutcome::pending:
          waiting = true;
          break;
        case PushOutcome::refused:
          refused += refusedNote(conversation.subject, pushed.error, after.size() > 1);
          // It shows what the server holds again.
          if (auto shown = store_.get<Conversation>(conversation.id))
            conversation = std::move(*shown);
          break;
      }
    }
  }
  record(refused + (waiting ? std::string(kWaitingNote) : std::string()));
  return after;
}

std::exception_ptr Workspace::markOpened(std::string_view conversationId) {
  // The owner is looking at it: the read mark and the messages go ahead of agents' and a sync's
  // writes and sends, and are shown at once.
  const NorlStore::Ahead owner;
  const auto conversation = store_.get<Conversation>(conversationId);
  if (!conversation) return nullptr;

  std::shared_ptr<MailProvider> provider;
  std::exception_ptr failure;
  if (const auto owner = account(conversation->accountId)) {
    try {
      provider = registry_.mail(*owner);
    } catch (...) {
      // A provider that cannot be built is as good as none: the local read still counts.
      failure = std::current_exception();
      Log::mail.error("Loading the messages of %{public}s failed: %{public}s", conversation->id,
                      errorText(failure));
    }
  }
  auto load = [&] {
    if (!provider) return;
    try {
      provider->loadMessages(*conversation, store_);
    } catch (...) {
      failure = std::current_exception();
      Log::mail.error("Loading the messages of %{public}s failed: %{public}s", conversation->id,
                      errorText(failure));
    }
  };

  if (!conversation->unread) {
    load();
    return failure;
  }
  // The local read and what the server must learn, in one transaction.
  try {
    store_.transaction([&] {
      auto current = store_.get<Conversation>(conversationId);
      if (!current) return;
      const Conversation before = *current;
      current->unread = false;
      store_.save(*current);
      RemoteMailChange read;
      read.read = true;
      keepForServer(before, read, std::nullopt);
    });
  } catch (...) {
    Log::mail.error("Could not mark %{public}s read: %{public}s", conversation->id,
                    errorText(std::current_exception()));
  }
  tellServerLater({*conversation}, std::nullopt, true);
  load();
  return failure;
}

}  // namespace norl
