// The owner's writing: the reply composer and the conversation's draft, sending a reply or the
// stored draft, discarding a draft or a held message, and a new message from the sheet. Saving,
// sending, cancelling and deleting are quick store writes made right here on the main thread.

#include "app/state/mail/ReplyRecipients.h"
#include "app/state/shared/AddressList.h"
#include "app/state/shared/AppEnvironment.h"
#include "core/util/Id.h"
#include "core/workspace/Workspace.h"

namespace norl {

namespace {

// "Re: " in front unless the subject already starts with re: in any letter case.
std::string replySubject(const std::string& subject) {
  if (QString::fromStdString(subject).toLower().startsWith(QStringLiteral("re:"))) return subject;
  return "Re: " + subject;
}

}  // namespace

void AppEnvironment::reply() {
  UIState& ui = *ui_;
  if (ui.place() == Place::today)
    if (const auto conversation = actionConversation()) openConversation(conversation->id);
  if (ui.place() != Place::mail) return;
  const auto conversation = selectedConversation();
  if (!conversation) return;
  if (!ui.conversationOpen()) select(conversation->id, true);
  if (const auto it = draftsByConversation_.find(conversation->id);
      it != draftsByConversation_.end()) {
    ui.setDraftText(QString::fromStdString(it->second.body));
    ui.setEditingDraft(true);
  } else {
    ui.setComposer(ComposerMode::reply);
  }
}

void AppEnvironment::sendReply(const Conversation& conversation) {
  const QString text = ui_->replyText().trimmed();
  if (text.isEmpty()) return;
  const Draft draft(newId(), conversation.id, conversation.accountId, replyRecipients(conversation),
                    {}, replySubject(conversation.subject), text.toStdString(), {}, Actor::user(),
                    *options_.clock);
  try {
    const Draft saved = workspace_->saveDraft(draft, Actor::user());
    // The saved draft stays when the send is refused: it shows as the conversation's draft.
    workspace_->send(saved.id, Actor::user());
  } catch (const std::exception& error) {
    reportError(error);
    return;
  }
  ui_->setReplyText(QString());
  ui_->setComposer(ComposerMode::resting);
  endEditing();
}

void AppEnvironment::sendReplyFor(const QString& conversationId) {
  if (const auto c = conversationById(conversationId.toStdString())) sendReply(*c);
}

void AppEnvironment::sendDraft(const Conversation& conversation) {
  const auto it = draftsByConversation_.find(conversation.id);
  if (it == draftsByConversation_.end()) return;
  Draft draft = it->second;
  try {
    if (ui_->editingDraft()) {
      draft.body = ui_->draftText().toStdString();  // as typed
      draft = workspace_->saveDraft(draft, Actor::user());
    }
    workspace_->send(draft.id, Actor::user());
  } catch (const std::exception& error) {
    reportError(error);
    return;
  }
  ui_->setEditingDraft(false);
  endEditing();
}

void AppEnvironment::sendDraftFor(const QString& conversationId) {
  if (const auto c = conversationById(conversationId.toStdString())) sendDraft(*c);
}

std::vector<Person> AppEnvironment::replyRecipients(const Conversation& conversation) const {
  return norl::replyRecipients(conversation, messages(conversation.id), myEmails());
}

std::vector<Person> replyRecipients(const Conversation& conversation,
                                    const std::vector<Message>& thread,
                                    const std::set<std::string>& mine) {
  for (auto it = thread.rbegin(); it != thread.rend(); ++it)
    if (!it->isFromMe) return {it->from};
  std::vector<Person> others;
  for (const auto& p : conversation.participants)
    if (!mine.count(p.email)) others.push_back(p);
  if (!others.empty()) return others;
  // Only the owner is left: the workspace refuses a reply to nobody, never to the owner alone.
  if (const auto counterpart = conversation.counterpart(mine)) return {*counterpart};
  return {};
}

QVariantList AppEnvironment::replyRecipientsFor(const QString& conversationId) const {
  QVariantList out;
  if (const auto c = conversationById(conversationId.toStdString()))
    for (const auto& p : replyRecipients(*c))
      out.push_back(QVariantMap{{QStringLiteral("name"), QString::fromStdString(p.name)},
                                {QStringLiteral("email"), QString::fromStdString(p.email)}});
  return out;
}

void AppEnvironment::discardDraft(const Conversation& conversation) {
  const auto it = draftsByConversation_.find(conversation.id);
  if (it == draftsByConversation_.end()) return;
  try {
    workspace_->deleteDraft(it->second.id, Actor::user());
  } catch (const std::exception& error) {
    reportError(error);
    return;
  }
  ui_->setEditingDraft(false);
}

void AppEnvironment::discardDraftFor(const QString& conversationId) {
  if (const auto c = conversationById(conversationId.toStdString())) discardDraft(*c);
}

void AppEnvironment::discardHeld(const OutboxItem& item) {
  try {
    // Cancelling puts the draft back; it is removed again, as the owner discarded it.
    if (workspace_->cancel(item.id)) workspace_->deleteDraft(item.draft.id, Actor::user());
  } catch (const std::exception& error) {
    reportError(error);
    return;
  }
  if (!item.draft.conversationId) return;
  const std::string conversationId = *item.draft.conversationId;
  Workspace* workspace = workspace_.get();
  runTask([workspace, conversationId]() -> std::function<void()> {
    ConversationPatch patch;
    patch.reason = std::string();
    patch.actionLabel = std::string();
    try {
      workspace->update({conversationId}, patch, Actor::user());
    } catch (...) {
      // Only the conversation's reason line: nothing to tell the owner.
    }
    return {};
  });
}

void AppEnvironment::discardHeldItem(const QString& outboxId) {
  const std::string id = outboxId.toStdString();
  for (const auto& item : outbox_)
    if (item.id == id) {
      const OutboxItem copy = item;
      discardHeld(copy);
      return;
    }
}

bool AppEnvironment::sendNewMessage(const QString& accountId, const QString& to,
                                    const QString& subject, const QString& body) {
  std::vector<Person> recipients;
  for (const auto& address : typedAddresses(to)) recipients.emplace_back("", address);
  if (recipients.empty()) return false;
  const Draft draft(newId(), std::nullopt, accountId.toStdString(), std::move(recipients), {},
                    subject.toStdString(), body.toStdString(), {}, Actor::user(), *options_.clock);
  std::optional<std::string> savedId;
  try {
    savedId = workspace_->saveDraft(draft, Actor::user()).id;
    workspace_->send(*savedId, Actor::user());
    return true;
  } catch (const std::exception& error) {
    // A new message's draft has no conversation, so no screen could show or remove it: it goes
    // again, and the sheet keeps the typed text.
    if (savedId) {
      try {
        workspace_->deleteDraft(*savedId, Actor::user());
      } catch (...) {
      }
    }
    reportError(error);
    return false;
  }
}

}  // namespace norl
