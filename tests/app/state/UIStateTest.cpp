/*
 * Checks when UIState tells the window of a change, what it keeps in the layout file and which raw
 * texts its enums accept. Signal spies are attached after construction, so they count only what
 * the test itself does. Ordinary assignments are silent when the value is equal, while a newly
 * made toast, an edit in place and a download insert notify even when the content is the same. A
 * second UIState over the same file plays the next launch.
 */
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTemporaryDir>

#include <map>
#include <memory>
#include <string>

#include "app/state/shell/UIState.h"
#include "app/support/Spies.h"

namespace norl {
namespace {

class UIStateTest : public ::testing::Test {
 protected:
  // Each call makes a new QSettings over the same ini file. Qt lets such objects in one process
  // see each other's changes at once, so a test can read what a UIState has just written.
  std::shared_ptr<QSettings> layout() {
    return std::make_shared<QSettings>(dir_.filePath(QStringLiteral("layout.ini")),
                                       QSettings::IniFormat);
  }
  QTemporaryDir dir_;
};

TEST_F(UIStateTest, AnAssignmentNotifiesOnlyItsOwnFieldAndOnlyWhenTheValueChanges) {
  UIState ui(layout());
  Spies spies(&ui);
  // These three are the starting values, so nothing may fire.
  ui.setPlace(Place::today);
  ui.setSelectedConversationId(std::nullopt);
  ui.setReplyText(QString());
  EXPECT_TRUE(spies.fired().empty());

  ui.setPlace(Place::mail);
  EXPECT_EQ(spies.fired(), (std::map<std::string, int>{{"placeChanged", 1}}));

  ui.setSelectedConversationId(std::string("c-1"));
  ui.setSelectedConversationIdText(QStringLiteral("c-1"));  // the same id as a new string
  ui.setPlaceText(QStringLiteral("Mail"));                  // no raw value: nothing changes
  // The counts add up over the whole test, so placeChanged still stands at 1 from the step before.
  EXPECT_EQ(spies.fired(), (std::map<std::string, int>{{"placeChanged", 1},
                                                       {"selectedConversationIdChanged", 1}}));
  EXPECT_EQ(ui.place(), Place::mail);
}

TEST_F(UIStateTest, LayoutSwitchesAreWrittenEveryTimeAndReadAtTheNextLaunch) {
  {
    UIState first(layout());
    EXPECT_FALSE(first.sidebarCollapsed());
    EXPECT_FALSE(first.mailListCollapsed());
    QSignalSpy spy(&first, &UIState::sidebarCollapsedChanged);
    auto settings = layout();
    settings->setValue(QStringLiteral("sidebarCollapsed"), true);  // someone else's stale value
    settings->sync();
    // Skipping the write because memory already says false would leave the stale true in the file,
    // and the next launch would start collapsed.
    first.setSidebarCollapsed(false);  // equal: nobody told, but written back
    EXPECT_EQ(spy.count(), 0);
    EXPECT_FALSE(layout()->value(QStringLiteral("sidebarCollapsed")).toBool());
    first.setSidebarCollapsed(true);
    EXPECT_EQ(spy.count(), 1);
  }
  UIState next(layout());
  EXPECT_TRUE(next.sidebarCollapsed());
  EXPECT_FALSE(next.mailListCollapsed());
}

TEST_F(UIStateTest, ToastsAndRequestsCompareByValue) {
  UIState ui(layout());
  QSignalSpy toasts(&ui, &UIState::transientToastChanged);
  // Both toasts share text and time, so only their separate make() calls tell them apart.
  const Date at = dateFromSeconds(1000);
  ui.setTransientToast(TransientToast::make(QStringLiteral("Moved."), std::nullopt, at));
  ui.setTransientToast(TransientToast::make(QStringLiteral("Moved."), std::nullopt, at));
  EXPECT_EQ(toasts.count(), 2);  // a new toast with the same text is shown afresh

  QSignalSpy requests(&ui, &UIState::handoffRequestChanged);
  const HandoffRequest ab{{HandoffTarget::conversation("a"), HandoffTarget::conversation("b")},
                          QStringLiteral("Two"),
                          QStringLiteral("Handle this.")};
  HandoffRequest ba = ab;
  std::swap(ba.targets[0], ba.targets[1]);
  ui.setHandoffRequest(ab);
  ui.setHandoffRequest(ab);
  ui.setHandoffRequest(ba);
  // Three calls, two signals: the repeated ab is equal and silent, but ba counts as different
  // because the order of the targets matters.
  EXPECT_EQ(requests.count(), 2);
  ui.editHandoffRequestInstruction(QStringLiteral("Handle this."));  // in place: always told
  EXPECT_EQ(requests.count(), 3);

  QSignalSpy downloads(&ui, &UIState::downloadingAttachmentsChanged);
  ui.insertDownloadingAttachment("a1");
  ui.insertDownloadingAttachment("a1");
  EXPECT_EQ(downloads.count(), 2);
  // The second insert was told again, yet the id is held once.
  EXPECT_EQ(ui.downloadingAttachmentList(), QStringList{QStringLiteral("a1")});
}

// Raw text is case-sensitive and separate from the title: "agents" is the raw value shown as
// "Assistant", and "Agents" matches nothing.
TEST_F(UIStateTest, RawValuesMatchExactly) {
  EXPECT_EQ(enumFromText<SettingsTab>("agents"), SettingsTab::agents);
  EXPECT_EQ(title(SettingsTab::agents), QStringLiteral("Assistant"));
  EXPECT_EQ(title(SettingsTab::activity), QStringLiteral("Activity"));
  EXPECT_EQ(enumFromText<SettingsTab>("Agents"), std::nullopt);
  EXPECT_EQ(enumFromText<MailFilter>("needsYou"), MailFilter::needsYou);
  EXPECT_EQ(enumFromText<CalendarMode>("list"), CalendarMode::list);
  EXPECT_EQ(enumFromText<Place>("Today"), std::nullopt);

  // The layout file is still empty here, so these are the defaults. The second argument becomes
  // the calendar's anchor.
  UIState ui(layout(), dateFromSeconds(5));
  EXPECT_EQ(ui.place(), Place::today);
  EXPECT_EQ(ui.mailFilter(), MailFilter::needsYou);
  EXPECT_EQ(ui.calendarMode(), CalendarMode::week);
  EXPECT_EQ(ui.settingsTab(), SettingsTab::agents);
  EXPECT_EQ(ui.firstRunStep(), 1);
  EXPECT_EQ(ui.calendarAnchor(), dateFromSeconds(5));
}

}  // namespace
}  // namespace norl
