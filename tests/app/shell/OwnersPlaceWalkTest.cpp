// A seeded random walk through the places the owner works in by keyboard (Today's Your-turn card,
// the Mail list, the Activity log) while mail and agents' entries arrive, leave and change above,
// at and below the owner's item. After every step the keyboard is on the owner's item, or on its
// neighbour once the item left, in sight and named for a screen reader. The seed is printed; a
// failure replays with it.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QJSValue>
#include <QPointer>
#include <QQuickItem>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "app/state/mail/MailRowsModel.h"
#include "app/support/LiveWindow.h"
#include "app/support/WindowWalk.h"
#include "core/models/ActivityEntry.h"
#include "core/models/Actor.h"
#include "core/models/Conversation.h"

namespace norl {
namespace {

// Each test puts the keyboard on an item, then loops: it notes where the owner stands and what
// lies next to it, writes one randomly drawn change straight to the store, calls step() so the
// window takes it in, and compares. What is needed from before the change is kept as names and
// ids, because the step may replace the items. The tests share the fixture's generator, so the
// order of pick() calls is part of the walk: an added or dropped draw changes what follows it. A
// loop ends at its first failing step, so the trace names the change that caused it.
constexpr unsigned kSeed = 107'2026;

class OwnersPlaceWalk : public LiveWindow {
 protected:
  // The seed goes out before the window is built, so it is on record even when the base set-up
  // fails.
  void SetUp() override {
    std::printf("OwnersPlaceWalk seed %u\n", kSeed);
    LiveWindow::SetUp();
  }

  // The visible items the test accepts, top to bottom.
  std::vector<QQuickItem*> shown(const std::function<bool(QQuickItem*)>& accept) {
    // Walks depth first. An accepted item is not searched further, so a match nested in another
    // match is not listed, and a hidden item is skipped with its whole subtree.
    std::vector<QQuickItem*> out;
    std::function<void(QQuickItem*)> walkDown = [&](QQuickItem* item) {
      for (QQuickItem* child : item->childItems()) {
        if (!child->isVisible()) continue;
        if (accept(child))
          out.push_back(child);
        else
          walkDown(child);
      }
    };
    walkDown(window.contentItem());
    // Sorted by scene position because the items may have different parents, and the order of
    // child items need not be the order on screen. Callers rely on this to read index at - 1 as
    // the row above. Items at an equal height come in no fixed order.
    std::sort(out.begin(), out.end(), [](QQuickItem* a, QQuickItem* b) {
      return a->mapToScene(QPointF()).y() < b->mapToScene(QPointF()).y();
    });
    return out;
  }
  // The items' names, for a failure's message.
  static std::string names(const std::vector<QQuickItem*>& items) {
    std::string out = "; before:";
    for (QQuickItem* item : items) out += " " + item->objectName().toStdString();
    return out;
  }
  // Whether the item shows whole inside `frame` (the window when none).
  bool inSight(QQuickItem* item, QQuickItem* frame = nullptr) {
    // Both boxes are taken to scene coordinates, so the item and the frame can sit anywhere in the
    // tree. The half pixel allows for rounding: in a frame that ends at 600, a row ending at 600.4
    // is in sight and one ending at 601 is not. An item taller than its frame by more than that
    // margin can't pass.
    const QRectF box = item->mapRectToScene(item->boundingRect());
    const QRectF room = frame ? frame->mapRectToScene(frame->boundingRect())
                              : QRectF(0, 0, window.width(), window.height());
    return room.adjusted(-0.5, -0.5, 0.5, 0.5).contains(box);
  }
  // The name a screen reader hears for the keyboard's item.
  static QString heard(QQuickItem* item) {
    // An item without an accessible interface gives an empty name, the same as one whose name is
    // empty.
    QAccessibleInterface* said = QAccessible::queryAccessibleInterface(item);
    return said ? said->text(QAccessible::Name) : QString();
  }
  // A conversation of the owner's turn, `minutes` after now (negative: older).
  std::string arrive(int minutes, const std::string& tag) {
    // The new conversation is a copy of the last one found in the owner's turn, so it brings the
    // state and other fields a row needs. It then gets its own id and thread id, so that saving
    // adds a conversation and leaves the copied one alone. Tags must be unique within a test; the
    // walks use the step number.
    Conversation c;
    for (const auto& each : env->conversations())
      if (each.state == ConversationState::needsYou) c = each;
    c.id = "walk-" + tag;
    c.providerThreadId = c.id;
    c.subject = "Walk " + tag;
    c.lastMessageAt = addSeconds(clock.now(), 60.0 * minutes);
    store.save(c);
    return c.id;
  }
  // Writes to the store and not through the environment's own actions, as a change made elsewhere
  // would come in.
  void setState(const std::string& id, ConversationState state) {
    store.update<Conversation>(id, [&](Conversation& c) { c.state = state; });
  }
  void rename(const std::string& id, const std::string& subject) {
    store.update<Conversation>(id, [&](Conversation& c) { c.subject = subject; });
  }
  // Belongs after each change and before the checks. Item pointers fetched earlier may dangle once
  // it has run, so look rows up again by name.
  void step() {
    deliver();
    drain();
    drain();
  }

  // The test framework builds a new fixture object for each test, so each walk starts from the
  // seed and draws the same numbers alone or in a full run. The distribution's algorithm is left
  // to the standard library, so another library may walk differently from the same seed.
  std::mt19937 random{kSeed};
  // Gives 0 to n - 1. n must be at least 1, so a caller that picks from a list has to rule out an
  // empty one first.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); }
};

// Today's Your-turn card, its row with the keyboard (by j) among arrivals on top and below, rows
// done above, at and below it, and renamed rows.
TEST_F(OwnersPlaceWalk, TodaysCard) {
  ui().setPlaceText(QStringLiteral("today"));
  settle();
  const auto rows = [&] {
    return shown(
        [](QQuickItem* item) { return item->objectName().startsWith(QLatin1String("needsRow:")); });
  };
  // The card can hold rows of other kinds under the shorter prefix; only these carry a
  // conversation id that the store can update.
  const auto isConversation = [](QQuickItem* row) {
    return row->objectName().startsWith(QLatin1String("needsRow:c:"));
  };
  // For example "needsRow:c:walk-3" gives "walk-3". Valid only for rows that pass isConversation.
  const auto idOf = [](QQuickItem* row) {
    return row->objectName().mid(QStringLiteral("needsRow:c:").size()).toStdString();
  };
  // A conversation's row other than the owner's, or none.
  const auto another = [&](const std::vector<QQuickItem*>& among, QQuickItem* owners) {
    std::vector<QQuickItem*> others;
    for (QQuickItem* row : among)
      if (row != owners && isConversation(row)) others.push_back(row);
    return others.empty() ? nullptr : others[pick(static_cast<int>(others.size()))];
  };
  // One to four steps down, so the walk starts at a drawn depth in the card.
  for (int i = 0, n = 1 + pick(4); i < n; ++i) env->stepSelection(1);
  settle();
  for (int n = 0; n < 40; ++n) {
    std::vector<QQuickItem*> before = rows();
    QQuickItem* focused = window.activeFocusItem();
    ASSERT_TRUE(focused && focused->objectName().startsWith(QLatin1String("needsRow:")))
        << "step " << n << ": the keyboard is not on a row of the card";
    // The owner's index among the rows on screen. At 0 there is only a neighbour below, at the
    // last row only one above, and a lone row has none.
    const auto at = std::find(before.begin(), before.end(), focused) - before.begin();
    const QString owners = focused->objectName();
    std::vector<QString> neighbours;
    if (at > 0) neighbours.push_back(before[at - 1]->objectName());
    if (at + 1 < static_cast<long>(before.size()))
      neighbours.push_back(before[at + 1]->objectName());
    const std::string beforeNames = names(before);
    const std::string tag = std::to_string(n);
    std::string did;
    switch (pick(6)) {
      case 0:
        did = "arrival on top";
        // Minutes grow with the step, so at step 5 the mail is 6 minutes ahead of the clock and
        // newer than the arrivals on top before it.
        arrive(1 + n, tag);
        break;
      case 1:
        did = "arrival below";
        // 60 * 24 * 30 is 43200 minutes, or 30 days. Step 5 gives 43205 minutes back, so each
        // arrival below is older than the last.
        arrive(-60 * 24 * 30 - n, tag);
        break;
      case 2:
        did = "the owner's row done";
        // A row that is no conversation has no id to update, so the step passes without a change
        // and the keyboard must simply stay.
        if (isConversation(focused)) setState(idOf(focused), ConversationState::done);
        break;
      case 3:
        if (QQuickItem* other = another(before, focused)) {
          did = "another row done: " + other->objectName().toStdString();
          setState(idOf(other), ConversationState::done);
        }
        break;
      case 4:
        did = "the owner's row renamed";
        if (isConversation(focused)) rename(idOf(focused), "Renamed " + tag);
        break;
      default:
        if (QQuickItem* other = another(before, focused)) {
          did = "another row renamed: " + other->objectName().toStdString();
          rename(idOf(other), "Renamed " + tag);
        }
    }
    step();
    SCOPED_TRACE("step " + std::to_string(n) + ": " + did);
    QQuickItem* now = window.activeFocusItem();
    ASSERT_TRUE(now && now->objectName().startsWith(QLatin1String("needsRow:")))
        << "the keyboard went to " << (now ? now->metaObject()->className() : "nothing");
    // Three outcomes. If the owner's row is still there, the keyboard must be on it. If it left
    // and a neighbour remains, it must be on a neighbour: with rows a, b, c and b done, a or c
    // will do. If the neighbours are gone too, any row of the card is accepted.
    if (find(owners))
      EXPECT_EQ(now->objectName(), owners) << "the keyboard left the owner's row";
    else if (std::any_of(neighbours.begin(), neighbours.end(),
                         [&](const QString& name) { return find(name) != nullptr; }))
      EXPECT_NE(std::find(neighbours.begin(), neighbours.end(), now->objectName()),
                neighbours.end())
          << "the keyboard went to " << now->objectName().toStdString() << ", not a neighbour"
          << beforeNames << " owner " << owners.toStdString();
    EXPECT_TRUE(inSight(now)) << "the keyboard's row is out of sight";
    EXPECT_TRUE(heard(now).contains(now->property("row").toMap().value("title").toString()))
        << "a reader hears \"" << heard(now).toStdString() << "\"";
    if (HasFatalFailure() || HasFailure()) break;
    // Now and then the owner moves on.
    if (pick(4) == 0) {
      // About one step in four, up or down with equal chance, so later changes meet the owner at
      // other positions.
      env->stepSelection(pick(2) == 0 ? 1 : -1);
      settle();
    }
  }
}

// The Mail list, the selected conversation's row with the keyboard (by j) among arrivals,
// conversations done elsewhere above, at and below it, and renamed ones.
TEST_F(OwnersPlaceWalk, MailList) {
  ui().setPlaceText(QStringLiteral("mail"));
  settle();
  for (int i = 0, n = 2 + pick(4); i < n; ++i) env->stepSelection(1);
  settle();
  QQuickItem* list = find(QStringLiteral("mailList"));
  ASSERT_TRUE(list);
  const auto rows = [&] {
    return shown([](QQuickItem* item) {
      // Rows without height take no room on screen, so they are left out of the picks.
      return item->objectName().startsWith(QLatin1String("row-")) && item->height() > 0;
    });
  };
  const auto rowOf = [&](const std::string& id) {
    return find(QStringLiteral("row-") + QString::fromStdString(id));
  };
  for (int n = 0; n < 40; ++n) {
    // A copy, so it still holds the owner's conversation after the step, when the selection is
    // read again. Here the list itself keeps the keyboard focus and the selection marks the row,
    // unlike Today's card, where the row has the focus.
    const auto selected = ui().selectedConversationId();
    ASSERT_TRUE(selected) << "step " << n << ": nothing is selected";
    ASSERT_TRUE(list->hasActiveFocus()) << "step " << n << ": the list lost the keyboard";
    std::vector<QQuickItem*> before = rows();
    QQuickItem* owners = rowOf(*selected);
    ASSERT_TRUE(owners);
    // Its neighbours as the list's rows stand (the rows drawn may lag a frame behind).
    const MailRowsModel& model = *env->mailRowsModel();
    // Ends at count() when the id is not in the model; the last row is then the only neighbour
    // noted.
    int at = 0;
    while (at < model.count() && model.idAt(at).toStdString() != *selected) ++at;
    std::vector<QString> neighbours;
    if (at > 0) neighbours.push_back(QStringLiteral("row-") + model.idAt(at - 1));
    if (at + 1 < model.count()) neighbours.push_back(QStringLiteral("row-") + model.idAt(at + 1));
    const std::string tag = std::to_string(n);
    const auto idOf = [](QQuickItem* row) { return row->objectName().mid(4).toStdString(); };
    const std::string beforeNames = names(before) + " owner " + owners->objectName().toStdString();
    std::string did;
    switch (pick(6)) {
      case 0:
        did = "arrival on top";
        arrive(1 + n, tag);
        break;
      case 1:
        did = "arrival below";
        arrive(-60 * 24 * 30 - n, tag);
        break;
      case 2:
        did = "the owner's conversation done elsewhere";
        setState(*selected, ConversationState::done);
        break;
      case 3: {
        QQuickItem* other = before[pick(static_cast<int>(before.size()))];
        did = "another done elsewhere: " + other->objectName().toStdString();
        // The draw can land on the owner's own row. That step then changes nothing, since the
        // owner's conversation being done is a case of its own.
        if (other != owners) setState(idOf(other), ConversationState::done);
        break;
      }
      case 4:
        did = "the owner's conversation renamed";
        rename(*selected, "Renamed " + tag);
        break;
      default: {
        QQuickItem* other = before[pick(static_cast<int>(before.size()))];
        did = "another renamed: " + other->objectName().toStdString();
        rename(idOf(other), "Renamed " + tag);
      }
    }
    step();
    SCOPED_TRACE("step " + std::to_string(n) + ": " + did);
    EXPECT_TRUE(list->hasActiveFocus()) << "the list lost the keyboard";
    const auto now = ui().selectedConversationId();
    ASSERT_TRUE(now) << "the selection went";
    // Scrolling and row creation may take several frames, so this polls while events run, for up
    // to 30 seconds. The row is looked up afresh on each try because it may not exist yet or may
    // be replaced meanwhile.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
          QQuickItem* row = rowOf(*now);
          return row && inSight(row, list);
        },
        30000))
        << "the selected row is out of sight: contentY " << list->property("contentY").toDouble()
        << " height " << list->height() << " count " << list->property("count").toInt() << " row y "
        << (rowOf(*now) ? rowOf(*now)->y() : -1.0) << " focus " << list->hasActiveFocus()
        << " selected " << *now << " state "
        << static_cast<int>(store.get<Conversation>(*now)->state) << beforeNames;
    QQuickItem* row = rowOf(*now);
    ASSERT_TRUE(row) << "the selected conversation has no row";
    const QString name = row->objectName();
    // The model is held by reference, so this reads the rows as they stand after the step, while
    // the neighbours were noted before it.
    const auto listed = [&](const std::string& id) {
      for (int i = 0; i < model.count(); ++i)
        if (model.idAt(i).toStdString() == id) return true;
      return false;
    };
    // Decided by the model and not by the drawn items. With a, b, c listed and b done elsewhere,
    // the selection may go to a or c; if neither is listed any more, only a selected row in sight
    // is asked for.
    if (listed(*selected))
      EXPECT_EQ(*now, *selected) << "the selection left the owner's conversation";
    else if (std::any_of(neighbours.begin(), neighbours.end(),
                         [&](const QString& n) { return listed(n.mid(4).toStdString()); }))
      EXPECT_NE(std::find(neighbours.begin(), neighbours.end(), name), neighbours.end())
          << "the selection went to " << name.toStdString() << ", not a neighbour" << beforeNames;
    if (HasFatalFailure() || HasFailure()) break;
    if (pick(4) == 0) {
      env->stepSelection(pick(2) == 0 ? 1 : -1);
      settle();
    }
  }
}

// The Activity log, a button of an entry with the keyboard, among agents' entries arriving newer,
// older and at the same time as it.
TEST_F(OwnersPlaceWalk, ActivityLog) {
  // The returned text is an error, empty on success. This local name hides the fixture's shown(),
  // hence the explicit this-> below.
  const QString shown = showSettings();
  ASSERT_TRUE(shown.isEmpty()) << shown.toStdString();
  ui().setSettingsTabText(QStringLiteral("activity"));
  settle();
  std::vector<QQuickItem*> buttons = this->shown([](QQuickItem* item) {
    if (!walk::isType(item, QStringLiteral("NorlButton"))) return false;
    // Climbs the parents so that only buttons inside a log entry count, not others on the settings
    // page.
    for (QQuickItem* p = item->parentItem(); p; p = p->parentItem())
      if (walk::isType(p, QStringLiteral("ActivityRow"))) return true;
    return false;
  });
  ASSERT_FALSE(buttons.empty()) << "no entry of the sample log offers a button";
  // A QPointer turns null when its item is destroyed, so the loop can tell an entry that was kept
  // from one rebuilt in its place, and never touches a dead item.
  QPointer<QQuickItem> button = buttons[pick(static_cast<int>(buttons.size()))];
  button->forceActiveFocus(Qt::TabFocusReason);
  QQuickItem* log = findType(QStringLiteral("ActivitySettings"));
  ASSERT_TRUE(log);
  QQuickItem* list = walk::findWhere(window, [&](QQuickItem* item) {
    return log->isAncestorOf(item) && item->inherits("QQuickListView");
  });
  ASSERT_TRUE(list);
  for (int n = 0; n < 30; ++n) {
    const int when = pick(3);
    auto time = clock.now();
    if (when == 0) {
      // The clock itself moves on by 60 seconds, so later entries stamped with the present time
      // tie with this one until it moves again.
      clock.advance(60);
      time = clock.now();
    } else if (when == 1) {
      // One to 30 days back, that is 86400 to 2592000 seconds, which puts the entry among or below
      // the sample ones.
      time = addSeconds(clock.now(), -86400.0 * (1 + pick(30)));
    }
    store.save(ActivityEntry("walk-" + std::to_string(n), time, Actor::agent("a", "Claude"),
                             ActivityKind::read, "Claude read mail " + std::to_string(n)));
    step();
    SCOPED_TRACE("step " + std::to_string(n) +
                 (when == 0   ? ": newer"
                  : when == 1 ? ": older"
                              : ": now"));
    // Must come before the checks below, which use the button. A rebuilt entry would lose the
    // keyboard even if it looked the same.
    ASSERT_TRUE(button) << "the entry was made anew";
    EXPECT_TRUE(button->hasActiveFocus()) << "the keyboard left the entry";
    EXPECT_TRUE(QTest::qWaitFor([&] { return inSight(button, list); }, 30000))
        << "the entry with the keyboard is out of sight";
    EXPECT_FALSE(heard(button).isEmpty());
    if (HasFailure()) break;
  }
}

}  // namespace
}  // namespace norl
