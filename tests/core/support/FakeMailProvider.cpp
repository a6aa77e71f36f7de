/*
 * Plays a mail server in memory, with one mutex over its switches, its log and its lists of
 * results. Each provider call is logged first, then may be refused, and is listed as loaded, sent
 * or applied only if it went through. Sent messages also go into a sent-mail list, which
 * findSentMessage() searches, so a test can send and then look the message up by its header.
 */
#include "core/support/FakeMailProvider.h"

#include "core/store/NorlStore.h"
#include "core/util/Id.h"

namespace norl::testing {

namespace {
ProviderError refusal() {
  return ProviderError::failed("server said no");
}
}  // namespace

void FakeMailProvider::failFor(const std::string& conversationId) {
  std::lock_guard lock(mutex_);
  // Ids are only ever added, so a conversation named here keeps failing for the life of the fake.
  failing_.insert(conversationId);
}

void FakeMailProvider::failSends(bool fail) {
  std::lock_guard lock(mutex_);
  failSends_ = fail;
}

void FakeMailProvider::searchSentMail(bool on) {
  std::lock_guard lock(mutex_);
  searchSentMail_ = on;
}

void FakeMailProvider::addToSentMail(Message message) {
  std::lock_guard lock(mutex_);
  sentMail_.push_back(std::move(message));
}

SentMailLookup FakeMailProvider::findSentMessage(std::string_view messageIdHeader,
                                                 NorlStore& store) {
  std::lock_guard lock(mutex_);
  calls_.push_back("findSent:" + std::string(messageIdHeader));
  // notKnown means no search took place; notFound below means the sent mail was searched without a
  // match.
  if (!searchSentMail_) return SentMailLookup::notKnown();
  for (const auto& m : sentMail_)
    if (m.messageIdHeader == messageIdHeader) {
      // Only a message the store lacks is saved and counted, so looking the same one up twice
      // raises messageCount once.
      if (storesFound && !store.get<Message>(m.id)) {
        store.save(m);
        store.update<Conversation>(m.conversationId, [&](Conversation& c) {
          c.messageCount += 1;
          c.lastMessageAt = m.date;
          c.lastFromMe = true;
        });
      }
      return SentMailLookup::found(m);
    }
  return SentMailLookup::notFound();
}

std::vector<FakeMailProvider::Applied> FakeMailProvider::applied() const {
  std::lock_guard lock(mutex_);
  return applied_;
}

std::vector<std::string> FakeMailProvider::loaded() const {
  std::lock_guard lock(mutex_);
  return loaded_;
}

std::vector<Draft> FakeMailProvider::sent() const {
  std::lock_guard lock(mutex_);
  return sent_;
}

std::vector<std::string> FakeMailProvider::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

void FakeMailProvider::sync(NorlStore&, bool, std::stop_token) {
  std::lock_guard lock(mutex_);
  calls_.emplace_back("sync");
}

void FakeMailProvider::loadMessages(const Conversation& conversation, NorlStore&) {
  std::lock_guard lock(mutex_);
  calls_.push_back("load:" + conversation.id);
  if (failing_.contains(conversation.id)) throw refusal();
  // Reached only when the load was not refused, so loaded() lists successes while calls() lists
  // attempts.
  loaded_.push_back(conversation.id);
}

Message FakeMailProvider::send(const Draft& draft, NorlStore&) {
  // The mutex is not recursive: a hook that called sent() or calls() with the lock held would
  // deadlock.
  if (duringSend) duringSend(draft);
  std::lock_guard lock(mutex_);
  calls_.push_back("send:" + draft.id);
  if (failSends_) throw refusal();
  sent_.push_back(draft);
  Message m;
  m.id = newId();
  // A draft without a conversation starts one under a fresh id, which the caller learns from the
  // returned message.
  m.conversationId = draft.conversationId.value_or(newId());
  m.accountId = draft.accountId;
  m.providerMessageId = m.id;
  m.to = draft.to;
  m.cc = draft.cc;
  m.subject = draft.subject;
  m.bodyText = draft.body;
  m.isFromMe = true;
  m.messageIdHeader = draft.messageIdHeader;
  if (clock) m.date = clock->now();
  sentMail_.push_back(m);
  return m;
}

void FakeMailProvider::apply(const RemoteMailChange& change, const Conversation& conversation,
                             NorlStore&, std::stop_token) {
  if (duringApply) duringApply(conversation);
  std::lock_guard lock(mutex_);
  calls_.push_back("apply:" + conversation.id);
  // A conversation named in failFor() gets its own refusal even when failChanges() has set another
  // error.
  if (failing_.contains(conversation.id)) throw refusal();
  if (failChanges_) throw *failChanges_;
  applied_.push_back({conversation.id, change});
}

void FakeMailProvider::failChanges(std::optional<ProviderError> error) {
  std::lock_guard lock(mutex_);
  failChanges_ = std::move(error);
}

std::vector<std::string> FakeMailProvider::serverSearch(std::string_view text, NorlStore&) {
  std::lock_guard lock(mutex_);
  calls_.push_back("search:" + std::string(text));
  return {};
}

}  // namespace norl::testing
