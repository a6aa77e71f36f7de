#include <gtest/gtest.h>

#include "app/state/ActionsFixture.h"
#include "app/state/mail/FailedSendNotice.h"

namespace norl {
namespace {

class FailedSendNoticeTest : public ActionsFixture {};

// The provider refuses the message: a new message says so once, as a plain toast; a reply's
// failure is left to its conversation's card.
TEST_F(FailedSendNoticeTest, AFailedNewMessageIsToldOnce) {
  account("acc");
  fakeMail("acc");
  deliver();
  AppEnvironment& app = makeEnv();
  FailedSendNotice::attach(app);
  FailedSendNotice::attach(app);  // a second view asking changes nothing

  ASSERT_TRUE(app.sendNewMessage("acc", "ann@example.net", "Hi", "Body"));
  settle();
  clock.advance(app.settings().rules.undoSeconds + 1);
  app.workspace().processOutbox();
  settle();
  const auto items = store.all<OutboxItem>();
  ASSERT_EQ(items.size(), 1u);
  ASSERT_EQ(items[0].status, OutboxStatus::failed);
  const auto& toast = app.ui()->transientToast();
  ASSERT_TRUE(toast);
  EXPECT_EQ(toast->text.toStdString(), "Not sent. Not here.");
  EXPECT_FALSE(toast->activityId);

  // Later reloads of the same failed item tell nothing more.
  app.ui()->setTransientToast(std::nullopt);
  app.reload();
  EXPECT_FALSE(app.ui()->transientToast());
}

TEST_F(FailedSendNoticeTest, FailuresFoundAtStartAreNotToldAgain) {
  account("acc");
  Draft draft("d1", std::nullopt, "acc", {Person("", "ann@example.net")}, {}, "Hi", "Body", {},
              Actor::user(), clock);
  OutboxItem item("o1", draft, Actor::user(), start(), OutboxStatus::failed, std::nullopt, clock);
  store.save(item);
  deliver();
  AppEnvironment& app = makeEnv();
  FailedSendNotice::attach(app);
  app.reload();
  EXPECT_FALSE(app.ui()->transientToast());
}

}  // namespace
}  // namespace norl
