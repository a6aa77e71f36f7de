/*
 * Gathers what the pane shows for one conversation into plain strings, maps and message rows.
 * refresh() is the centre: setters and the environment's signals lead to it, and it rebuilds the
 * values and emits changed(). During a reload the signals merely set a flag, and one refresh
 * follows when the reload has been applied. Messages come in two steps: readMessages() lists them
 * and decodes the newest few, and the row model asks loadMessage() for a row's content, which is
 * kept in made_ until its stamp changes. The owner's actions are passed to the environment, the
 * workspace or the runner.
 */
#include "app/state/mail/ConversationPane.h"

#include <algorithm>
#include <utility>

#include "app/state/mail/MailRowsModel.h"
#include "app/state/mail/ReplyRecipients.h"
#include "app/state/shared/Composition.h"
#include "app/state/shared/QtStrings.h"
#include "core/sync/HandoffRunning.h"
#include "core/sync/MailProvider.h"
#include "core/workspace/Workspace.h"

namespace norl {

namespace {

QString trimmedBody(const std::string& text) {
  return qs(text).trimmed();
}

// A run counts as live from the moment it is queued, before its agent has started.
bool paneIsLive(HandoffStatus status) {
  return status == HandoffStatus::queued || status == HandoffStatus::running;
}

// The kind is compared as well as the id, since a handoff can have targets that are not
// conversations.
bool targets(const Handoff& h, const std::string& conversationId) {
  return std::any_of(h.targets.begin(), h.targets.end(), [&](const HandoffTarget& t) {
    return t.which == HandoffTarget::Case::conversation && t.id == conversationId;
  });
}

}  // namespace

ConversationPane::ConversationPane(QObject* parent) : QObject(parent) {
  // The model gets ids and stamps and calls back here for the content of a row.
  shown_.setLoad([this](const MessagesModel::Row& row) { return loadMessage(row); });
}

void ConversationPane::setFindOnly(bool findOnly) {
  if (findOnly_ == findOnly) return;
  findOnly_ = findOnly;
  // Before the signal, so whoever hears it already reads the new values.
  refresh();
  Q_EMIT findOnlyChanged();
}

void ConversationPane::setEnv(AppEnvironment* env) {
  if (env_ == env) return;
  // The old environment, its UI state and its row model are separate senders, so each is
  // disconnected. Left connected, they would go on refreshing this pane, and setting the same
  // environment again later would connect it twice.
  if (env_) {
    disconnect(env_, nullptr, this, nullptr);
    disconnect(env_->ui(), nullptr, this, nullptr);
    disconnect(env_->mailRowsModel(), nullptr, this, nullptr);
  }
  env_ = env;
  // A refresh still owed was for the old environment's reload; the one below replaces it.
  refreshWaiting_ = false;
  if (env_) {
    for (auto signal :
         {&AppEnvironment::conversationsChanged, &AppEnvironment::draftsChanged,
          &AppEnvironment::chipsChanged, &AppEnvironment::accountsChanged,
          &AppEnvironment::agentsChanged, &AppEnvironment::handoffsChanged,
          &AppEnvironment::outboxChanged, &AppEnvironment::settingsChanged,
          &AppEnvironment::senderRulesChanged, &AppEnvironment::messagesRevisionChanged})
      connect(env_, signal, this, &ConversationPane::refreshAfterReload);
    // These come from the owner's own actions in the pane and not from a reload, so they refresh
    // at once.
    for (auto signal : {&UIState::showEarlierChanged, &UIState::composerChanged})
      connect(env_->ui(), signal, this, &ConversationPane::refresh);
    connect(env_->mailRowsModel(), &MailRowsModel::rebuilt, this,
            &ConversationPane::refreshAfterReload);
    connect(env_, &AppEnvironment::messagesLoadChanged, this, &ConversationPane::loadChanged);
    // A reload announces each kind it read: the pane works itself out once, after the last.
    connect(env_, &AppEnvironment::applied, this, [this] {
      // The flag is cleared before refreshing, and a reload that touched nothing shown here costs
      // no refresh.
      if (std::exchange(refreshWaiting_, false)) refresh();
    });
  }
  // Also with a null environment: refresh then empties the pane.
  refresh();
  Q_EMIT envChanged();
}

void ConversationPane::setConversationId(const QString& id) {
  if (conversationId_ == id) return;
  conversationId_ = id;
  refresh();
  Q_EMIT conversationIdChanged();
}

// While a reload is being applied its data may be half new, so the refresh is put off until
// `applied`. Outside a reload it happens right away.
void ConversationPane::refreshAfterReload() {
  if (env_ && env_->isApplying())
    refreshWaiting_ = true;
  else
    refresh();
}

QString ConversationPane::subject() const {
  return conversation_ ? qsShown(conversation_->subject) : QString();
}

QString ConversationPane::state() const {
  return conversation_ ? UIState::rawText(conversation_->state) : QString();
}

QString ConversationPane::snippet() const {
  return conversation_ ? qs(conversation_->snippet) : QString();
}

QString ConversationPane::handoffClient() const {
  return env_ ? UIState::rawText(env_->settings().handoff.client) : QString();
}

QString ConversationPane::handoffName() const {
  return shortAgentName(env_ ? env_->settings().handoff.client : AgentClient::claudeCode);
}

// Without an environment there are no settings to read, and 10 is used.
int ConversationPane::undoSeconds() const {
  return env_ ? static_cast<int>(env_->settings().rules.undoSeconds) : 10;
}

// Needs conversation_ and env_ set, which refresh() checks first. The key is the conversation with
// the messages revision: while both are the same, refreshes for other reasons, such as a draft or
// a composer change, read no messages again.
void ConversationPane::readMessages() {
  const std::pair<std::string, int> key{conversation_->id, env_->messagesRevision()};
  if (loadedKey_ == key) return;
  // Another conversation drops the finished rows. A new revision of the same one keeps them,
  // because loadMessage compares each row's stamp and makes again just the changed ones.
  if (!loadedKey_ || loadedKey_->first != key.first) made_.clear();
  loadedKey_ = key;
  ++messageReads_;
  stamps_ = env_->store().childStamps(Message::kind, conversation_->id);
  // The newest messages back to the last one someone else sent: the fold shows those, and the
  // reply goes to that sender. A message gone or unreadable since the list was read is left out.
  tail_.clear();
  // Counts down from the newest; testing before the decrement keeps the unsigned index from
  // wrapping below 0. With messages A and B from others and C from the owner, it decodes C, then
  // B, and stops: A is not decoded here.
  for (size_t i = stamps_.size(); i-- > 0;) {
    auto m = env_->store().get<Message>(stamps_[i].id);
    ++messageDecodes_;
    if (!m) {
      // Removing entry i leaves the ones before it in place, so the countdown goes on correctly.
      stamps_.erase(stamps_.begin() + static_cast<std::ptrdiff_t>(i));
      continue;
    }
    tail_.push_back(std::move(*m));
    if (!tail_.back().isFromMe) break;
  }
  // Collected newest first, but replyRecipients and the fold in refresh() need oldest first: C, B
  // becomes B, C.
  std::reverse(tail_.begin(), tail_.end());
}

// Gives a row's content, from made_ when its stamp is unchanged. `stamp` and `map` refer into the
// cache, so assigning them stores the result; a row asked for the first time starts with an empty
// map and is made.
QVariant ConversationPane::loadMessage(const MessagesModel::Row& row) {
  auto& [stamp, map] = made_[row.id];
  if (map.isEmpty() || stamp != row.stamp) {
    const std::string id = row.id.toStdString();
    // The newest messages are already decoded in tail_; looking there first saves a second read
    // from the store.
    const auto inTail =
        std::find_if(tail_.begin(), tail_.end(), [&](const Message& m) { return m.id == id; });
    std::optional<Message> read;
    if (inTail == tail_.end() && env_) {
      read = env_->store().get<Message>(id);
      ++messageDecodes_;
    }
    const Message* m = inTail != tail_.end() ? &*inTail : read ? &*read : nullptr;
    // Stored in a form this program cannot read (or gone since the list was read, when the next
    // read drops its row): the row says so rather than showing nothing.
    map = m ? messageMap(*m) : unreadableMap(row.id);
    stamp = row.stamp;
  }
  return map;
}

// Tells whether a message's body is still to be downloaded. For the two account kinds tested here
// it is missing until the store holds its mark, so a marked message with an empty body is not
// missing. For other kinds, or an unknown account, this is false.
bool ConversationPane::bodyMissing(const Message& m) const {
  if (!env_) return false;
  const auto account = env_->account(m.accountId);
  if (!account ||
      (account->kindOf != AccountKind::google && account->kindOf != AccountKind::icloud))
    return false;
  return !env_->store().value(MailProvider::bodyMarkKey(m.id)).has_value();
}

void ConversationPane::loadChanged(const QString& conversationId) {
  if (conversationId != conversationId_ || !env_) return;
  // A provider stores the body before its mark: the row made in between learns it here.
  for (auto& [id, made] : made_) {
    QVariantMap& map = made.second;
    // Rows made with their body present need no look at the store.
    if (!map.value(QStringLiteral("bodyMissing")).toBool()) continue;
    if (!env_->store().value(MailProvider::bodyMarkKey(id.toStdString()))) continue;
    // Changed in the cache itself, because the mark is a separate store value and not part of the
    // stamp loadMessage compares. Without this the row would go on saying its body is missing.
    map.insert(QStringLiteral("bodyMissing"), false);
    shown_.redraw(id);
  }
  // The download line and whether loading can be asked for again also depend on the load's state.
  refresh();
}

void ConversationPane::loadAgain() {
  if (env_ && conversation_) env_->loadOpened(conversation_->id);
}

// Has the same keys as messageMap, so a row can be drawn from either; a key added to one belongs
// in the other too.
QVariantMap ConversationPane::unreadableMap(const QString& id) {
  return {{QStringLiteral("id"), id},
          {QStringLiteral("unreadable"), true},
          {QStringLiteral("sender"), QString()},
          {QStringLiteral("senderEmail"), QString()},
          {QStringLiteral("initials"), QStringLiteral("?")},
          {QStringLiteral("isFromMe"), false},
          {QStringLiteral("date"), QDateTime()},
          {QStringLiteral("sentBy"), QString()},
          {QStringLiteral("html"), QString()},
          {QStringLiteral("text"), QStringLiteral("This message could not be read.")},
          {QStringLiteral("attachments"), QVariantList()},
          {QStringLiteral("bodyMissing"), false}};
}

QVariantMap ConversationPane::messageMap(const Message& m) const {
  QVariantList attachments;
  for (const auto& a : m.attachments)
    attachments << QVariantMap{{QStringLiteral("id"), qs(a.id)},
                               {QStringLiteral("filename"), qsShown(a.filename)}};
  // Null for a message sent by the owner or with no sender recorded; "Sent by" is shown for agents
  // alone.
  const auto* agent = m.sentBy ? m.sentBy->asAgent() : nullptr;
  // `html` is empty when the message has no HTML body, while `text` is filled in either case.
  return {
      {QStringLiteral("id"), qs(m.id)},
      {QStringLiteral("unreadable"), false},
      {QStringLiteral("sender"),
       m.isFromMe ? QStringLiteral("You") : qsShown(m.from.displayName())},
      {QStringLiteral("senderEmail"), qs(m.from.email)},
      {QStringLiteral("initials"), qs(m.from.initials())},
      {QStringLiteral("isFromMe"), m.isFromMe},
      {QStringLiteral("date"), UIState::toDateTime(m.date)},
      {QStringLiteral("sentBy"), agent ? QStringLiteral("Sent by ") + qs(agent->name) : QString()},
      {QStringLiteral("html"), m.bodyHTML ? qs(*m.bodyHTML) : QString()},
      {QStringLiteral("text"), trimmedBody(m.bodyText)},
      {QStringLiteral("attachments"), attachments},
      {QStringLiteral("bodyMissing"), bodyMissing(m)}};
}

// Rebuilds the pane from the environment's present data. The order matters: the conversation
// first, then the messages, since the recipients, the fold and the rows are worked out from them.
void ConversationPane::refresh() {
  conversation_.reset();
  if (env_ && !conversationId_.isEmpty()) {
    // The environment's selected conversation is taken before the list is searched, so it is found
    // even when the list does not hold it.
    const auto selected = env_->selectedConversation();
    const std::string id = conversationId_.toStdString();
    if (selected && selected->id == id) {
      conversation_ = selected;
    } else {
      for (const auto& c : env_->conversations())
        if (c.id == id) {
          conversation_ = c;
          break;
        }
    }
  }
  // Emptied before anything is filled in, so a card that no longer applies is gone and the early
  // returns below leave nothing from the conversation shown before.
  chips_.clear();
  note_.clear();
  failed_.clear();
  sending_.clear();
  held_.clear();
  draft_.clear();
  run_.clear();
  foot_.clear();
  fold_ = {};
  position_ = {};
  bodyLine_.clear();
  canLoadAgain_ = false;
  // No conversation: its messages are dropped, and the key with them, so opening the same one
  // again reads it afresh.
  if (!conversation_) {
    stamps_.clear();
    tail_.clear();
    made_.clear();
    loadedKey_.reset();
    shown_.show({});
    Q_EMIT changed();
    return;
  }
  // subject(), state() and snippet() need conversation_ alone, so a find-only pane stops before
  // the messages are read.
  if (findOnly_) {
    Q_EMIT changed();
    return;
  }
  const Conversation& c = *conversation_;
  readMessages();

  // The subject block.
  const auto account = env_->account(c.accountId);
  // An account that is not known gets the work colour and an empty label.
  accountColor_ = UIState::rawText(account ? account->color : AccountColor::work);
  accountLabel_ = account ? qs(account->label) : QString();
  // With no other person in the conversation, its subject stands in for the name.
  const auto person = c.counterpart(env_->myEmails());
  const QString name = person ? qsShown(person->displayName()) : qsShown(c.subject);
  // The larger count is shown: with a messageCount of 12 and 9 messages in the store, the line
  // says 12.
  metaLine_ = metaLine(
      name, std::max<int64_t>(c.messageCount, static_cast<int64_t>(stamps_.size())), accountLabel_);
  if (const auto it = env_->chipsByConversation().find(c.id);
      it != env_->chipsByConversation().end())
    for (const auto& chip : it->second)
      chips_ << QVariantMap{{QStringLiteral("id"), qs(chip.id)},
                            {QStringLiteral("icon"), qs(chip.icon)},
                            {QStringLiteral("text"), qs(chip.text)}};

  // tail_ is enough here. It reaches back to the newest message from someone else, which is where
  // replyRecipients stops; if there is none, it holds the whole conversation and the participants
  // decide.
  composerRecipients_ = QStringLiteral("To ") +
                        recipientNames(replyRecipients(c, tail_, env_->myEmails())) +
                        QStringLiteral(" \u00B7 from ") + accountLabel_;

  // The note card.
  const auto drafts = env_->draftsByConversation().find(c.id);
  const bool hasDraft = drafts != env_->draftsByConversation().end();
  const auto newestWaiting = env_->waitingOutbox();
  // newestWaiting is the message undoLast would take back; this asks whether it belongs to this
  // conversation. The draft of a new message has no conversation id, so that is tested before it
  // is read.
  const bool newestHere = newestWaiting && newestWaiting->draft.conversationId &&
                          *newestWaiting->draft.conversationId == c.id;
  const auto card = noteCard(c, env_->whyIfKnown(c), newestHere, hasDraft);
  if (card.kind != NoteKind::none) {
    // The agent's mark goes on a "why" card alone, and there only if an agent set the state and
    // gave a reason that is not empty.
    const bool agentMark =
        card.kind == NoteKind::why && c.stateSetBy.isAgent() && c.reason && !c.reason->empty();
    const auto client = agentMark ? env_->agentClient(c.stateSetBy) : std::nullopt;
    note_ = {{QStringLiteral("kind"), card.kind == NoteKind::agentNote ? QStringLiteral("agentNote")
                                                                       : QStringLiteral("why")},
             {QStringLiteral("title"), card.title},
             {QStringLiteral("text"), card.text},
             {QStringLiteral("agentMark"), agentMark},
             {QStringLiteral("agentClient"), client ? UIState::rawText(*client) : QString()},
             {QStringLiteral("symbol"), whySymbol(c.state)}};
  }

  // The line in place of a body not downloaded.
  const auto load = env_->messagesLoad(c.id);
  // Loading can be asked for again when none is running.
  canLoadAgain_ = load.running == 0;
  // A running download hides the failure of an earlier one.
  bodyLine_ = load.running > 0         ? QStringLiteral("Downloading\u2026")
              : load.failure.isEmpty() ? QStringLiteral("Not downloaded.")
                                       : QStringLiteral("Not downloaded: ") + load.failure;

  // The messages and their fold.
  // The messages before the decoded ones never move the fold: it turns on the newest message
  // someone else sent.
  std::vector<bool> fromMe(stamps_.size() - tail_.size(), false);
  // Places before tail_ are filled with false. Five messages with two decoded give three false,
  // then the two real flags, so positions match those in stamps_.
  for (const auto& m : tail_) fromMe.push_back(m.isFromMe);
  fold_ = messagesFold(fromMe, c.messageCount, env_->ui()->showEarlier());
  std::vector<MessagesModel::Row> shown;
  // firstVisible must lie between 0 and the number of messages, or this unsigned subtraction wraps
  // round to a huge size.
  shown.reserve(stamps_.size() - static_cast<size_t>(fold_.firstVisible));
  // With firstVisible 3 of five messages, rows 3 and 4 are shown. They carry id and stamp; the
  // content follows through loadMessage.
  for (size_t i = static_cast<size_t>(fold_.firstVisible); i < stamps_.size(); ++i)
    shown.push_back({qs(stamps_[i].id), stamps_[i].stamp});
  shown_.show(std::move(shown));

  // The cards and the foot.
  const auto failed = env_->failedOutbox(c.id);
  const auto waiting = env_->waitingOutbox(c.id);
  const auto held = env_->heldOutbox(c.id);
  const Handoff* live = nullptr;
  // The first live run in list order that targets this conversation is the one shown.
  for (const auto& h : env_->handoffs())
    if (paneIsLive(h.status) && targets(h, c.id)) {
      live = &h;
      break;
    }
  // Decides which cards appear together and what stands at the foot. The blocks below read an
  // optional or the draft's iterator on its word alone, so it must report a card only when the
  // matching argument was true.
  const auto layout = paneLayout(failed.has_value(), waiting.has_value(), held.has_value(),
                                 hasDraft, live != nullptr, env_->ui()->composer());
  if (layout.failed)
    failed_ = {
        {QStringLiteral("id"), qs(failed->id)},
        {QStringLiteral("recipients"), QStringLiteral("To ") + recipientNames(failed->draft.to)},
        {QStringLiteral("detail"), failedDetail(failed->error)},
        {QStringLiteral("body"), qs(failed->draft.body)}};
  // movesToTheirTurn is set while the conversation is still the owner's turn.
  if (layout.sending)
    sending_ = {{QStringLiteral("id"), qs(waiting->id)},
                {QStringLiteral("title"),
                 QStringLiteral("Sending to ") + recipientNames(waiting->draft.to)},
                {QStringLiteral("body"), qs(waiting->draft.body)},
                {QStringLiteral("queuedAt"), UIState::toDateTime(waiting->queuedAt)},
                {QStringLiteral("sendAfter"), UIState::toDateTime(waiting->sendAfter)},
                {QStringLiteral("movesToTheirTurn"), c.state == ConversationState::needsYou}};
  if (layout.held)
    held_ = {{QStringLiteral("id"), qs(held->id)},
             {QStringLiteral("title"), heldTitle(held->holdReason)},
             {QStringLiteral("recipients"), QStringLiteral("To ") + recipientNames(held->draft.to)},
             {QStringLiteral("body"), qs(held->draft.body)}};
  if (layout.draft) {
    const Draft& d = drafts->second;
    // Null when the owner wrote the draft, which is then titled "Your draft" and has no client.
    const auto* agent = d.author.asAgent();
    const auto client = agent ? env_->agentClient(d.author) : std::nullopt;
    draft_ = {{QStringLiteral("id"), qs(d.id)},
              {QStringLiteral("byAgent"), agent != nullptr},
              {QStringLiteral("agentClient"), client ? UIState::rawText(*client) : QString()},
              {QStringLiteral("title"), agent ? QStringLiteral("Draft by ") + qs(agent->name)
                                              : QStringLiteral("Your draft")},
              {QStringLiteral("recipients"), QStringLiteral("To ") + recipientNames(d.to) +
                                                 QStringLiteral(" \u00B7 from ") + accountLabel_},
              {QStringLiteral("body"), qs(d.body)},
              {QStringLiteral("sendHelp"), QStringLiteral("Send. You keep ") +
                                               QString::number(undoSeconds()) +
                                               QStringLiteral(" seconds to take it back.")}};
  }
  if (live) {
    QVariantList steps;
    for (const auto& s : live->steps)
      steps << QVariantMap{{QStringLiteral("text"), qs(s.text)}, {QStringLiteral("done"), s.done}};
    const QString who = shortAgentName(live->client);
    // A run with no start time yet, as when it is queued, counts from when it was created.
    run_ = {
        {QStringLiteral("id"), qs(live->id)},
        {QStringLiteral("client"), UIState::rawText(live->client)},
        {QStringLiteral("status"), live->status == HandoffStatus::queued
                                       ? who + QStringLiteral(" will start in a moment")
                                       : who + QStringLiteral(" is working on this")},
        {QStringLiteral("instruction"),
         QStringLiteral("\u201C") + qs(live->instruction) + QStringLiteral("\u201D")},
        {QStringLiteral("start"), UIState::toDateTime(live->startedAt.value_or(live->createdAt))},
        {QStringLiteral("steps"), steps}};
  }
  switch (layout.foot) {
    case PaneFoot::run:
      foot_ = QStringLiteral("run");
      break;
    case PaneFoot::composer:
      foot_ = QStringLiteral("composer");
      break;
    case PaneFoot::resting:
      foot_ = QStringLiteral("resting");
      break;
    // foot_ stays empty, as cleared above.
    case PaneFoot::none:
      break;
  }

  // The toolbar's place in the list.
  const auto& rows = env_->mailRowsModel()->rows();
  // Stays unset when the conversation is not among the rows listed, so toolbarPosition is told of
  // no place rather than a wrong one.
  std::optional<int> index;
  for (size_t i = 0; i < rows.size(); ++i)
    if (rows[i].conversation->id == c.id) {
      index = static_cast<int>(i);
      break;
    }
  position_ = toolbarPosition(index, static_cast<int>(rows.size()));
  // One signal, after the last value is set, so a listener does not read a mix of old and new.
  Q_EMIT changed();
}

// The time is passed in, so the countdown can be asked for again as it runs without a refresh.
// Seven seconds left reads "in 7 s".
QVariantMap ConversationPane::countdownAt(const QDateTime& queuedAt, const QDateTime& sendAfter,
                                          const QDateTime& now) const {
  const auto c = countdown(UIState::fromDateTime(queuedAt), UIState::fromDateTime(sendAfter),
                           UIState::fromDateTime(now));
  return {{QStringLiteral("seconds"), static_cast<qlonglong>(c.seconds)},
          {QStringLiteral("fraction"), c.fraction},
          {QStringLiteral("text"),
           QStringLiteral("in ") + QString::number(c.seconds) + QStringLiteral(" s")}};
}

QString ConversationPane::elapsedAt(const QDateTime& start, const QDateTime& now) const {
  return elapsedText(UIState::fromDateTime(start), UIState::fromDateTime(now));
}

QString ConversationPane::shortName(const QString& client) const {
  // Text that names no known client is treated as `other`.
  return shortAgentName(
      enumFromText<AgentClient>(client.toStdString()).value_or(AgentClient::other));
}

QString ConversationPane::fullName(const QString& client) const {
  return fullAgentName(
      enumFromText<AgentClient>(client.toStdString()).value_or(AgentClient::other));
}

// Calls the workspace directly instead of through runTask, so a refusal has to be caught here and
// shown as a toast.
void ConversationPane::retry(const QString& outboxId) {
  if (!env_) return;
  try {
    env_->workspace().retry(outboxId.toStdString());
  } catch (const std::exception& e) {
    env_->reportError(e);
  }
}

void ConversationPane::release(const QString& outboxId) {
  if (!env_) return;
  try {
    env_->workspace().release(outboxId.toStdString());
  } catch (const std::exception& e) {
    env_->reportError(e);
  }
}

void ConversationPane::sendReply() {
  // Must come first: the environment takes the reply from the UI state, and text still being
  // composed in the input method would be missing from it.
  commitComposition();
  if (env_ && conversation_) env_->sendReplyFor(conversationId_);
}

void ConversationPane::handOff() {
  if (env_ && conversation_) env_->handOffConversation(*conversation_);
}

void ConversationPane::stopRun(const QString& handoffId) {
  // The runner may be absent, and then there is nothing to stop.
  if (env_ && env_->handoffRunner()) env_->handoffRunner()->stop(handoffId.toStdString());
}

void ConversationPane::toggleList() {
  if (env_) env_->ui()->setMailListCollapsed(!env_->ui()->mailListCollapsed());
}

}  // namespace norl
