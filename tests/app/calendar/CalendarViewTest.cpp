/*
 * Shows the calendar in an offscreen window and checks what a person would see or cause with the
 * mouse, the keyboard order or a screen reader. A test saves its events, makes the environment,
 * shows the view, then selects or clicks and lets the scene settle before it looks again. Event
 * blocks of the week are drawn by one layer and are not items, so their places are asked of that
 * layer, while other parts are found by object name. A second fixture adds events held for
 * approval and a calendar provider whose saves can be kept waiting.
 */
#include <gtest/gtest.h>

#include <QAccessible>
#include <QGuiApplication>
#include <QStyleHints>
#include <QTest>

#include <condition_variable>
#include <mutex>
#include <set>

#include "app/calendar/CalendarScene.h"
#include "app/state/calendar/CalendarScreen.h"
#include "app/state/calendar/EventBlockLayer.h"
#include "app/state/calendar/SelectedEventAnchor.h"
#include "core/support/FakeCalendarProvider.h"
#include "providers/localcal/LocalCalendarBridge.h"

// Links in the statically built QML module, so that the "import Norl" put before each test's QML
// text can be resolved.
Q_IMPORT_QML_PLUGIN(NorlPlugin)

namespace norl {
namespace {

class CalendarViewTest : public CalendarScene {
 protected:
  // The calendar "work" must exist under that id, because event() puts events there when no
  // calendar is named.
  void SetUp() override {
    account("acc");
    calendarOf("work", "acc", AccountColor::work);
    calendarOf("home", "acc", AccountColor::personal);
  }
  // The week grid's blocks, drawn by one item.
  EventBlockLayer* layer() const {
    // Null when the layer is not in the item tree, so a test that may lack it has to check before
    // using blocksOf().
    return qobject_cast<EventBlockLayer*>(find(QStringLiteral("blockLayer")));
  }
  // The bounds of an event's blocks, in window coordinates.
  std::vector<QRectF> blocksOf(const QString& id) const {
    // The layer answers in its own coordinates, which are mapped to the scene because mouse clicks
    // and other items are compared there. An event over two days gives two rectangles, and an
    // unknown id is expected to give none that a test can click.
    std::vector<QRectF> out;
    for (const QVariant& r : layer()->rectsOf(id))
      out.push_back(layer()->mapRectToScene(r.toRectF()));
    return out;
  }
  // Takes the first block only; at() throws when the event has none, which ends the test instead
  // of clicking at a stray point.
  QPoint middleOf(const QString& id) const { return blocksOf(id).at(0).center().toPoint(); }
};

TEST_F(CalendarViewTest, WeekShowsBlocksAndTheSelectedEventsPanel) {
  // Saturday 28 March 2026, 10:00 in Berlin.
  event("a", berlin(2026, 3, 25, 9, 0), berlin(2026, 3, 25, 11, 0));
  // Overlaps event a for half an hour and comes from the other calendar, yet each event must still
  // give exactly one block.
  event("b", berlin(2026, 3, 25, 9, 30), berlin(2026, 3, 25, 10, 0), "home");
  event("c", berlin(2026, 3, 28, 11, 0), berlin(2026, 3, 28, 12, 0));
  makeEnv();
  ASSERT_TRUE(show(QStringLiteral("CalendarView {}"))) << errors.toStdString();
  // With this variable set, the picture before the selection is written to the given path for
  // looking at by eye; the one further down does the same with the panel open.
  if (const char* out = getenv("NORL_CALENDAR_PNG0")) grab().save(QString::fromUtf8(out));
  ASSERT_TRUE(layer());
  EXPECT_EQ(blocksOf(QStringLiteral("a")).size(), 1u);
  EXPECT_EQ(blocksOf(QStringLiteral("b")).size(), 1u);
  EXPECT_FALSE(find(QStringLiteral("eventPanel"))->isVisible());

  env->ui()->setSelectedEventIdText(QStringLiteral("a"));
  // Selecting only changes state; the panel follows through bindings, which need the event loop to
  // run before they can be checked.
  settle();
  auto* panel = find(QStringLiteral("eventPanel"));
  ASSERT_TRUE(panel);
  EXPECT_TRUE(panel->isVisible());
  if (const char* out = getenv("NORL_CALENDAR_PNG")) grab().save(QString::fromUtf8(out));
}

// The middle of an item, in window coordinates.
QPoint centre(QQuickItem* item) {
  return item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint();
}

TEST_F(CalendarViewTest, NoSelectionOrAnUnknownOneShowsNoPanel) {
  event("a", berlin(2026, 3, 25, 9, 0), berlin(2026, 3, 25, 11, 0));
  makeEnv();
  ASSERT_TRUE(show(QStringLiteral("CalendarView {}"))) << errors.toStdString();
  // findChild walks the tree of QObject owners, while find() walks the visual items.
  auto* anchor = item->findChild<SelectedEventAnchor*>();
  ASSERT_TRUE(anchor);
  EXPECT_FALSE(anchor->present());
  EXPECT_FALSE(find(QStringLiteral("eventPanel"))->isVisible());
  // An id that matches no event must act like no selection, as happens when a selected event
  // disappears.
  env->ui()->setSelectedEventIdText(QStringLiteral("gone"));
  settle();
  EXPECT_FALSE(anchor->present());
  EXPECT_FALSE(find(QStringLiteral("eventPanel"))->isVisible());
}

TEST_F(CalendarViewTest, AnEventAcrossMidnightIsAnchoredAtItsFirstBlock) {
  event("late", berlin(2026, 3, 25, 22, 0), berlin(2026, 3, 26, 2, 0));
  makeEnv();
  ASSERT_TRUE(show(QStringLiteral("CalendarView {}"))) << errors.toStdString();
  const std::vector<QRectF> blocks = blocksOf(QStringLiteral("late"));
  // From 22:00 to 02:00 covers two day columns, so the layer draws one block in each.
  ASSERT_EQ(blocks.size(), 2u);
  env->ui()->setSelectedEventIdText(QStringLiteral("late"));
  settle();
  auto* anchor = item->findChild<SelectedEventAnchor*>();
  ASSERT_TRUE(anchor->present());
  auto* content = find(QStringLiteral("calendarContent"));
  // The earlier day lies further left in this week, so the smaller x picks the first block without
  // relying on the order in which the layer returns them.
  const QRectF first = blocks[0].x() < blocks[1].x() ? blocks[0] : blocks[1];
  // The anchor's rectangle is relative to the calendar content, so the block is mapped back from
  // scene coordinates before comparing.
  EXPECT_EQ(anchor->rect(), content->mapRectFromScene(first));
}

TEST_F(CalendarViewTest, AClickBesideTheOpenPanelOnlyClosesIt) {
  event("a", berlin(2026, 3, 23, 9, 0), berlin(2026, 3, 23, 10, 0));
  event("c", berlin(2026, 3, 28, 11, 0), berlin(2026, 3, 28, 12, 0));
  makeEnv();
  ASSERT_TRUE(show(QStringLiteral("CalendarView {}"))) << errors.toStdString();
  QTest::mouseClick(window.get(), Qt::LeftButton, {}, middleOf(QStringLiteral("a")));
  settle();
  EXPECT_EQ(env->ui()->selectedEventIdText(), QStringLiteral("a"));
  EXPECT_TRUE(find(QStringLiteral("eventPanel"))->isVisible());
  // On another block: the panel closes and nothing else is selected.
  QTest::mouseClick(window.get(), Qt::LeftButton, {}, middleOf(QStringLiteral("c")));
  settle();
  EXPECT_EQ(env->ui()->selectedEventIdText(), QString());
  EXPECT_FALSE(find(QStringLiteral("eventPanel"))->isVisible());
  // With the panel closed, a click on the block selects it; a second click unselects it.
  QTest::mouseClick(window.get(), Qt::LeftButton, {}, middleOf(QStringLiteral("c")));
  settle();
  EXPECT_EQ(env->ui()->selectedEventIdText(), QStringLiteral("c"));
  env->ui()->setCalendarModeText(QStringLiteral("week"));
  // The same rule for a button as for a block: this click is used up by closing the panel, and
  // only the next one reaches the button.
  QTest::mouseClick(window.get(), Qt::LeftButton, {}, centre(find(QStringLiteral("todayButton"))));
  settle();
  EXPECT_EQ(env->ui()->selectedEventIdText(), QString());  // the header's click only closed it
  QTest::mouseClick(window.get(), Qt::LeftButton, {}, centre(find(QStringLiteral("todayButton"))));
  settle();
  // Equality is exact because the test clock stands still between the click and this check.
  EXPECT_EQ(env->ui()->calendarAnchor(), clock.now());
}

// The window's one tool tip, as the item's attached tool tip reaches it; none while the item
// never asked for it.
QObject* toolTipOf(QQuickItem* item) {
  // The attached object is a plain child of the item and is known by its class name, since its C++
  // type is not public in Qt. Its toolTip property leads to the shared tip.
  for (QObject* child : item->children())
    if (QString::fromLatin1(child->metaObject()->className()) ==
        QLatin1String("QQuickToolTipAttached"))
      return child->property("toolTip").value<QObject*>();
  return nullptr;
}

// The first object below `root` whose QML type has that name.
QObject* findType(QObject* root, const QString& type) {
  // A type made from QML gets a class name such as EventMenu_QMLTYPE_ and a number. Matching up to
  // the underscore accepts any number but keeps out longer names that begin the same way.
  for (QObject* child : root->findChildren<QObject*>())
    if (QString::fromLatin1(child->metaObject()->className()).startsWith(type + QLatin1Char('_')))
      return child;
  return nullptr;
}

TEST_F(CalendarViewTest, ABlockShowsItsTitleOnHoverAndItsMenuOnARightClick) {
  event("a", berlin(2026, 3, 25, 9, 0), berlin(2026, 3, 25, 11, 0));
  event("b", berlin(2026, 3, 26, 9, 0), berlin(2026, 3, 26, 10, 0));
  makeEnv();
  ASSERT_TRUE(show(QStringLiteral("CalendarView {}"))) << errors.toStdString();
  // The tool tip is one for the whole window; hovering a block sets it to the block's title,
  // placed against the block, and starts its delay (the tip itself shows 600 ms later).
  QQuickItem* anchor = find(QStringLiteral("blockTip"));
  ASSERT_TRUE(anchor);
  // Hovering is done by moving the pointer, with no button pressed. The anchor item is then laid
  // exactly over the hovered block, which gives the tip an item to belong to although the block
  // itself is not one.
  QTest::mouseMove(window.get(), middleOf(QStringLiteral("a")));
  settle();
  QObject* tip = toolTipOf(anchor);
  ASSERT_TRUE(tip);
  EXPECT_EQ(tip->property("parent").value<QQuickItem*>(), anchor);
  EXPECT_EQ(anchor->mapRectToScene(anchor->boundingRect()), blocksOf(QStringLiteral("a"))[0]);
  EXPECT_EQ(tip->property("text").toString(), QStringLiteral("Event a"));
  EXPECT_EQ(tip->property("delay").toInt(), 600);
  QTest::mouseMove(window.get(), middleOf(QStringLiteral("b")));
  settle();
  // The same tip object is moved on to the next block, with new text and a new place, and no
  // second one is made.
  EXPECT_EQ(toolTipOf(anchor), tip);
  EXPECT_EQ(anchor->mapRectToScene(anchor->boundingRect()), blocksOf(QStringLiteral("b"))[0]);
  EXPECT_EQ(tip->property("text").toString(), QStringLiteral("Event b"));

  // A right click opens the event's menu and selects nothing.
  QObject* menu = findType(item, QStringLiteral("EventMenu"));
  ASSERT_TRUE(menu);
  // Checked before the click, so that the open state afterwards can only come from the right
  // click.
  EXPECT_FALSE(menu->property("opened").toBool());
  QTest::mouseClick(window.get(), Qt::RightButton, {}, middleOf(QStringLiteral("a")));
  settle();
  EXPECT_TRUE(menu->property("opened").toBool());
  EXPECT_EQ(menu->property("eventId").toString(), QStringLiteral("a"));
  EXPECT_EQ(env->ui()->selectedEventIdText(), QString());
}

TEST_F(CalendarViewTest, WhileAScreenReaderListensEachBlockIsAnAccessibleButton) {
  event("a", berlin(2026, 3, 25, 9, 0), berlin(2026, 3, 25, 11, 0));
  makeEnv();
  ASSERT_TRUE(show(QStringLiteral("CalendarView {}"))) << errors.toStdString();
  // Looks through the direct children of the grid body for one that presents itself as a button
  // with exactly this name. A child without an accessible interface is passed over.
  const auto buttonFor = [&](const QString& name) -> QAccessibleInterface* {
    for (QQuickItem* child : find(QStringLiteral("gridBody"))->childItems()) {
      QAccessibleInterface* face = QAccessible::queryAccessibleInterface(child);
      if (face && face->role() == QAccessible::Button && face->text(QAccessible::Name) == name)
        return face;
    }
    return nullptr;
  };
  // Its time is said once, in the words of the day it is shown on.
  const QString name = QStringLiteral("Event a, Wednesday, March 25, 9:00 to 11:00");
  // The buttons exist only while accessibility is active, so nothing is found yet.
  EXPECT_FALSE(buttonFor(name));
  QAccessible::setActive(true);
  settle();
  QAccessibleInterface* button = buttonFor(name);
  ASSERT_TRUE(button);
  // Accessible rectangles are in screen coordinates, so the window's position is added to the
  // point inside it.
  EXPECT_TRUE(button->rect().contains(middleOf(QStringLiteral("a")) + window->position()));
  // Pressing through the accessible action must select the event just as a mouse click does.
  button->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  settle();
  EXPECT_EQ(env->ui()->selectedEventIdText(), QStringLiteral("a"));
  // The switch belongs to the whole process, so it is turned off again for the tests that follow.
  QAccessible::setActive(false);
}

// The keyboard walks the blocks as one reads the grid: day by day from the reading side, each day
// top to bottom, blocks side by side from the reading side (whatever order the model holds).
TEST(BlockReadingOrder, Table) {
  // Lane 0 of 1 stands for a block that has its day column to itself.
  const auto block = [](int day, double y, int lane = 0, int lanes = 1) {
    EventBlock b;
    b.day = day;
    b.y = y;
    b.lane = lane;
    b.lanes = lanes;
    return b;
  };
  // The two lists hold indexes into blocks, in the order they are visited. In "days before hours"
  // the days are 1, 0, 2, so reading from the left gives 1, 0, 2 and from the right 2, 0, 1.
  // Turning the direction swaps days and lanes, but within a day an earlier y still comes first.
  struct Case {
    const char* name;
    std::vector<EventBlock> blocks;
    std::vector<int> leftToRight, rightToLeft;
  } cases[] = {
      {"none", {}, {}, {}},
      {"one day, top to bottom", {block(0, 300), block(0, 100)}, {1, 0}, {1, 0}},
      {"days before hours", {block(1, 50), block(0, 400), block(2, 0)}, {1, 0, 2}, {2, 0, 1}},
      {"side by side", {block(0, 100, 1, 2), block(0, 100, 0, 2)}, {1, 0}, {0, 1}},
      {"a lane of three beside a lane of two",
       {block(3, 60, 2, 3), block(3, 60, 1, 2), block(3, 60, 0, 3)},
       {2, 1, 0},
       {0, 1, 2}},
      {"a later block in a left lane comes after an earlier right one",
       {block(0, 200, 0, 2), block(0, 100, 1, 2)},
       {1, 0},
       {1, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(readingOrder(c.blocks, false), c.leftToRight) << c.name;
    EXPECT_EQ(readingOrder(c.blocks, true), c.rightToLeft) << c.name;
  }
}

TEST_F(CalendarViewTest, ADoubleClickOnEmptyGridProposesANewEvent) {
  makeEnv();
  ASSERT_TRUE(show(QStringLiteral("CalendarView {}"))) << errors.toStdString();
  auto* area = find(QStringLiteral("gridClickArea"));
  ASSERT_TRUE(area);
  // Seven equal day columns; 2.5 of them lands in the middle of the third, Wednesday 25 March in
  // this week. The height uses 50 pixels for an hour, so 9:44 is at about 487.
  const double column = area->width() / 7;
  // 9:44 in the third column; the grid shows 8:00 at its top, so that is inside the view.
  const QPoint at = area->mapToScene(QPointF(2.5 * column, (9 + 44.0 / 60) * 50)).toPoint();
  QTest::mouseDClick(window.get(), Qt::LeftButton, {}, at);
  settle();
  ASSERT_TRUE(env->ui()->newEventStart());
  // 9:44 becomes 9:30. Rounding to the nearest quarter would have given 9:45, so the case tells
  // the two apart.
  EXPECT_EQ(*env->ui()->newEventStart(), berlin(2026, 3, 25, 9, 30));
}

// The workspace tests' fake, whose saves wait until the test lets them through, so a send is
// still running when the test clicks again.
class GatedCalendarProvider final : public CalendarProvider {
 public:
  // Does the real work and records the calls, which the tests read afterwards.
  testing::FakeCalendarProvider fake{"acc"};
  // Opens the gate for good: saves already waiting go on, and later ones pass straight through.
  // The flag is set under the lock, so a save about to wait cannot miss it.
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  [[nodiscard]] std::string accountId() const override { return fake.accountId(); }
  // Only saves are held back; syncing, answering and removing go directly to the fake.
  void sync(NorlStore& store, std::stop_token stop) override { fake.sync(store, stop); }
  void respond(const Event& event, InviteResponse response, NorlStore& store) override {
    fake.respond(event, response, store);
  }
  Event save(const Event& event, bool isNew, NorlStore& store) override {
    std::unique_lock lock(mutex_);
    // The condition is tested before sleeping and after every wake, so an early open() or a
    // spurious wake does no harm. A test that never opens the gate leaves the calling worker
    // waiting here.
    changed_.wait(lock, [this] { return open_; });
    // Released before the fake runs, so the lock guards the gate alone and not the save itself.
    lock.unlock();
    return fake.save(event, isNew, store);
  }
  void remove(const Event& event, NorlStore& store) override { fake.remove(event, store); }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  // Read and written only with mutex_ held.
  bool open_ = false;
};

TEST_F(CalendarViewTest, ThisComputersEventOpensItsOwnCalendarFile) {
  auto& files = localcal::LocalCalendarBridge::store();
  // Access is asked for before the calendars are read, and the first calendar returned is used for
  // the event below.
  ASSERT_TRUE(localcal::LocalCalendarBridge::requestAccess());
  const auto calendars = files.calendars();
  ASSERT_FALSE(calendars.empty());
  localcal::LocalEvent local;
  local.calendarIdentifier = calendars.front().identifier;
  local.title = "Dentist";
  local.startDate = berlin(2026, 3, 26, 9, 0);
  local.endDate = berlin(2026, 3, 26, 10, 0);
  // The event is really stored by the local calendar bridge, so that there is a file for the link
  // to open.
  const auto saved = files.save(local);
  calendarOf("mine", "local", AccountColor::icloud, CalendarSource::eventkit);
  Event e = event("dentist", berlin(2026, 3, 26, 9, 0), berlin(2026, 3, 26, 10, 0), "mine");
  // The stored event is tied to the local one through this id, made of the local identifier
  // followed by a bar. event() has already saved it without the id, hence the second save.
  e.providerId = saved.eventIdentifier + "|";
  store.save(e);
  makeEnv();
  ASSERT_TRUE(show(QStringLiteral("CalendarView {}"))) << errors.toStdString();
  env->ui()->setSelectedEventIdText(QStringLiteral("dentist"));
  settle();
  auto* link = find(QStringLiteral("calendarLink"));
  ASSERT_TRUE(link && link->isVisible());
  QTest::mouseClick(window.get(), Qt::LeftButton, {}, centre(link));
  // Stops the test unless exactly one address was opened, as the checks below read the first
  // entry.
  ASSERT_EQ(opener.launched.size(), 1u);
  EXPECT_TRUE(opener.launched[0].isLocalFile());
  EXPECT_TRUE(opener.launched[0].toLocalFile().endsWith(QStringLiteral(".ics")));
  // A Google event has no such link.
  env->ui()->setSelectedEventIdText(QString());
  // Saved while the view is already open, in the default "work" calendar, whose source is Google.
  event("meet", berlin(2026, 3, 26, 11, 0), berlin(2026, 3, 26, 12, 0));
  env->ui()->setSelectedEventIdText(QStringLiteral("meet"));
  settle();
  EXPECT_FALSE(find(QStringLiteral("calendarLink"))->isVisible());
}

TEST_F(CalendarViewTest, TheListIsMadeWhenFirstShownAndKeptAcrossModes) {
  event("c", berlin(2026, 3, 28, 11, 0), berlin(2026, 3, 28, 12, 0));
  makeEnv();
  ASSERT_TRUE(show(QStringLiteral("CalendarView {}"))) << errors.toStdString();
  // The week is shown first, so no row of the list has been made yet.
  EXPECT_FALSE(find(QStringLiteral("row-c")));
  env->ui()->setCalendarModeText(QStringLiteral("list"));
  settle();
  QQuickItem* row = find(QStringLiteral("row-c"));
  ASSERT_TRUE(row);
  EXPECT_TRUE(row->isVisible());
  EXPECT_FALSE(find(QStringLiteral("weekGrid"))->isVisible());
  // The list reaches the card's screen, anchor and menu.
  QTest::mouseClick(window.get(), Qt::RightButton, {}, centre(row));
  settle();
  QObject* menu = findType(item, QStringLiteral("EventMenu"));
  ASSERT_TRUE(menu);
  EXPECT_TRUE(menu->property("opened").toBool());
  EXPECT_EQ(menu->property("eventId").toString(), QStringLiteral("c"));
  // Closed by hand, so that the left click that follows meets the row and not an open menu.
  QMetaObject::invokeMethod(menu->property("menu").value<QObject*>(), "close");
  settle();
  QTest::mouseClick(window.get(), Qt::LeftButton, {}, centre(row));
  settle();
  EXPECT_EQ(env->ui()->selectedEventIdText(), QStringLiteral("c"));
  EXPECT_TRUE(find(QStringLiteral("eventPanel"))->isVisible());
  env->ui()->setSelectedEventIdText(QString());
  // Back in the week the list is hidden, not made again when it returns.
  env->ui()->setCalendarModeText(QStringLiteral("week"));
  settle();
  EXPECT_TRUE(find(QStringLiteral("weekGrid"))->isVisible());
  EXPECT_FALSE(find(QStringLiteral("eventList"))->isVisible());
  env->ui()->setCalendarModeText(QStringLiteral("list"));
  settle();
  // Comparing pointers shows that it is the very same item; a list made again would have a new
  // row.
  EXPECT_EQ(find(QStringLiteral("row-c")), row);
}

TEST_F(CalendarViewTest, EventsAreReadOncePerRangeAndRevision) {
  event("a", berlin(2026, 3, 25, 9, 0), berlin(2026, 3, 25, 11, 0));
  makeEnv();
  // Used here without a window, since only its reads and numbers are checked.
  CalendarScreen screen;
  screen.setEnv(env.get());
  EXPECT_EQ(screen.reads(), 1);
  const double nowY = screen.nowY();
  clock.advance(600);
  env->tick();
  EXPECT_EQ(screen.reads(), 1);  // the tick moved only the now line
  // The now line moves 50 pixels in an hour, so 600 seconds move it by about 8.3.
  EXPECT_DOUBLE_EQ(screen.nowY(), nowY + 50.0 * 600 / 3600);
  env->ui()->setCalendarModeText(QStringLiteral("list"));  // this week from today: a new range
  EXPECT_EQ(screen.reads(), 2);
  env->ui()->setCalendarModeText(QStringLiteral("week"));
  // Going back to the week reads again, although that range was read before: only the current
  // range is kept.
  EXPECT_EQ(screen.reads(), 3);
  event("b", berlin(2026, 3, 26, 9, 0), berlin(2026, 3, 26, 10, 0));
  deliver();  // the store's change raises the events revision
  // The range is unchanged this time; the new revision alone causes the read.
  EXPECT_EQ(screen.reads(), 4);
  EXPECT_EQ(screen.events().size(), 2u);
}

// Adds the gated provider and an event that an agent has put forward and the owner still has to
// send or discard.
class HeldBoxTest : public CalendarViewTest {
 protected:
  void SetUp() override {
    // The base set-up comes first, because it saves the account and the calendars the held event
    // refers to.
    CalendarViewTest::SetUp();
    registry.makeCalendars = [this](const Account& a) {
      // The same provider is handed out each time, so a test can open its gate and read its calls
      // through the fixture.
      return std::vector<std::shared_ptr<CalendarProvider>>{provider};
    };
  }
  // Saves an event that the owner has accepted and an agent now holds for approval. With no value
  // in pending, the event itself waits to be sent; with one, a changed answer waits while
  // myResponse keeps the earlier one.
  Event held(std::optional<InviteResponse> pending) {
    Event e(std::string("held"), "work", "p-held", "Planning", berlin(2026, 3, 28, 14, 0),
            berlin(2026, 3, 28, 15, 0), false,
            {Attendee{Person("Me", "acc@example.com"), InviteResponse::accepted, true},
             Attendee{Person("Anna", "anna@example.net"), InviteResponse::needsAction, false}},
            std::nullopt, false);
    e.myResponse = InviteResponse::accepted;
    e.heldBy = Actor::agent("scout", "Scout");
    e.setPendingApproval(true);
    e.pendingResponse = pending;
    store.save(e);
    return e;
  }
  std::shared_ptr<GatedCalendarProvider> provider = std::make_shared<GatedCalendarProvider>();
};

TEST_F(HeldBoxTest, ASecondSendClickWhileTheFirstRunsSendsOnce) {
  held(std::nullopt);
  makeEnv();
  ASSERT_TRUE(show(QStringLiteral("CalendarView {}"))) << errors.toStdString();
  env->ui()->setSelectedEventIdText(QStringLiteral("held"));
  settle();
  auto* send = find(QStringLiteral("sendButton"));
  ASSERT_TRUE(send);
  ASSERT_TRUE(send->isVisible());
  // Worked out once, so that both clicks land on the same spot even if the panel changes in
  // between.
  const QPoint at = centre(send);
  // Two clicks, not one double click.
  const int interval = QGuiApplication::styleHints()->mouseDoubleClickInterval();
  // An interval of 0 keeps Qt from joining the two clicks. The setting belongs to the whole
  // application, so the old value is kept and put back below.
  QGuiApplication::styleHints()->setMouseDoubleClickInterval(0);
  QTest::mouseClick(window.get(), Qt::LeftButton, {}, at);
  settle();
  // The first send waits at the provider; both buttons wait with it.
  EXPECT_FALSE(send->isEnabled());
  EXPECT_FALSE(find(QStringLiteral("discardButton"))->isEnabled());
  // The gate is still shut, so this click falls while the first save is running and must not start
  // another.
  QTest::mouseClick(window.get(), Qt::LeftButton, {}, at);
  settle();
  // The gate has to open before the wait: the worker is blocked inside save(), and waiting for it
  // first would never end.
  provider->open();
  env->waitForWorkers();
  settle();
  QGuiApplication::styleHints()->setMouseDoubleClickInterval(interval);
  int saves = 0;
  // rfind with position 0 matches only at the start of the text, so each recorded call that begins
  // with "save:" adds one.
  for (const auto& call : provider->fake.calls()) saves += call.rfind("save:", 0) == 0;
  EXPECT_EQ(saves, 1);
  EXPECT_EQ(env->ui()->selectedEventIdText(), QString());
}

TEST_F(HeldBoxTest, OnlyAHeldBlockHasTheDashedOutline) {
  held(std::nullopt);
  event("plain", berlin(2026, 3, 27, 9, 0), berlin(2026, 3, 27, 10, 0));
  makeEnv();
  ASSERT_TRUE(show(QStringLiteral("CalendarView {}"))) << errors.toStdString();
  // Down the right edge, inside the corners: a dashed outline alternates dash and gap; a plain
  // block's edge is its fill all the way.
  const QImage picture = grab();
  const auto coloursDownTheRightEdge = [&](const QString& id) {
    // right() of a QRect is the last column inside it, so the pixels read below belong to the
    // block's edge and not to the grid beside it.
    const QRect r = blocksOf(id).at(0).toRect();
    std::set<QRgb> colours;
    // Eight pixels are left out at both ends, because the rounded corners would add other colours
    // even to a plain block.
    for (int y = r.top() + 8; y < r.bottom() - 8; ++y) colours.insert(picture.pixel(r.right(), y));
    return colours.size();
  };
  EXPECT_GT(coloursDownTheRightEdge(QStringLiteral("held")), 1u);
  EXPECT_EQ(coloursDownTheRightEdge(QStringLiteral("plain")), 1u);
}

TEST_F(HeldBoxTest, DiscardingAHeldAnswerKeepsTheEarlierAnswer) {
  // The owner had accepted, and the agent proposes to decline; the proposal must vanish without
  // touching the first answer.
  held(InviteResponse::declined);
  makeEnv();
  ASSERT_TRUE(show(QStringLiteral("CalendarView {}"))) << errors.toStdString();
  env->ui()->setSelectedEventIdText(QStringLiteral("held"));
  settle();
  auto* discard = find(QStringLiteral("discardButton"));
  ASSERT_TRUE(discard && discard->isVisible());
  QTest::mouseClick(window.get(), Qt::LeftButton, {}, centre(discard));
  settle();
  // Read from the store again, since the event that held() returned is a copy that does not follow
  // later changes.
  const auto stored = store.get<Event>("held");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->myResponse, InviteResponse::accepted);
  EXPECT_FALSE(stored->pendingApproval());
  EXPECT_FALSE(stored->pendingResponse);
  EXPECT_EQ(env->ui()->selectedEventIdText(), QString());
  // The gate was never opened and nothing waited for it: discarding is settled in the store and
  // makes no provider call at all.
  EXPECT_TRUE(provider->fake.calls().empty());
}

}  // namespace
}  // namespace norl
