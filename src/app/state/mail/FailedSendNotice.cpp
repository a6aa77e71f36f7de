/*
 * Each outbox change triggers a rescan of the whole outbox, and a set of item ids keeps a failure
 * from raising a second toast.
 */
#include "app/state/mail/FailedSendNotice.h"

#include "app/state/mail/MailScreens.h"
#include "app/state/shared/AppEnvironment.h"

namespace norl {

namespace {

bool failedNewMessage(const OutboxItem& item) {
  return item.status == OutboxStatus::failed && !item.draft.conversationId;
}

}  // namespace

FailedSendNotice::FailedSendNotice(AppEnvironment& env) : QObject(&env), env_(env) {
  // attach() finds an existing notice by this name among the environment's direct children, so
  // both strings must match.
  setObjectName(QStringLiteral("FailedSendNotice"));
  // Seeds the set without a toast, so the first check() skips these.
  for (const auto& item : env.outbox())
    if (failedNewMessage(item)) told_.insert(item.id);
  connect(&env, &AppEnvironment::outboxChanged, this, [this] { check(); });
}

void FailedSendNotice::attach(AppEnvironment& env) {
  if (!env.findChild<QObject*>(QStringLiteral("FailedSendNotice"), Qt::FindDirectChildrenOnly))
    new FailedSendNotice(env);
}

void FailedSendNotice::check() {
  for (const auto& item : env_.outbox()) {
    // The status test runs first, so an item still sending isn't recorded and can be told later;
    // insert() yields false for an id already there.
    if (!failedNewMessage(item) || !told_.insert(item.id).second) continue;
    env_.showPlainToast(QStringLiteral("Not sent. ") + failedDetail(item.error));
  }
}

}  // namespace norl
