// The window as a screen reader finds it through the desktop's accessibility bus: a reader process
// (Python's AT-SPI client) walks each place's tree and listens to what the keyboard moves. Every
// control that takes focus says what it is, everything the place shows as text can be read, and
// the reader follows the list's selection.
#include <gtest/gtest.h>

#include <unicode/locid.h>

#include <QAccessible>
#include <QDateTime>
#include <QGuiApplication>
#include <QPointer>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QRegularExpression>
#include <QTest>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/display/LiveDisplay.h"
#include "app/display/ScreenReader.h"
#include "app/shell/KeyRouter.h"
#include "app/shell/NorlApp.h"
#include "app/state/mail/MailRowsModel.h"
#include "app/support/LiveWindow.h"
#include "app/support/WindowWalk.h"
#include "core/demo/DemoData.h"
#include "core/models/Conversation.h"
#include "core/models/Draft.h"
#include "core/models/Event.h"
#include "core/models/Message.h"
#include "core/models/OutboxItem.h"

namespace norl {
namespace {

using test::folded;
using test::Heard;
using test::LiveDisplay;

// Types ASCII text into the window, key by key.
void typeInto(QWindow* window, const QString& text) {
  for (const QChar c : text) QTest::keyClick(window, c.toLatin1());
}

// The window's tree as the reader finds it now.
Heard readTree() {
  QString error;
  std::optional<Heard> root = test::ScreenReader::tree(&error);
  if (!root) {
    ADD_FAILURE() << error.toStdString();
    return {};
  }
  return *std::move(root);
}

// Where the keyboard is: the names of the focused item and the items it lies in, for a failure's
// message.
std::string focusPath(QQuickWindow& window) {
  std::string path;
  for (QQuickItem* f = window.activeFocusItem(); f; f = f->parentItem())
    if (!f->objectName().isEmpty()) path += f->objectName().toStdString() + " < ";
  return path.empty() ? std::string("nothing named") : path;
}

// The warnings Qt gives about accessibility while it lives (a property attached where it cannot
// act), passed on as well.
class AccessibilityWarnings {
 public:
  AccessibilityWarnings() { previous_ = qInstallMessageHandler(&AccessibilityWarnings::note); }
  ~AccessibilityWarnings() { qInstallMessageHandler(previous_); }
  AccessibilityWarnings(const AccessibilityWarnings&) = delete;
  AccessibilityWarnings& operator=(const AccessibilityWarnings&) = delete;
  static QStringList& seen() {
    static QStringList all;
    return all;
  }

 private:
  static void note(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (type != QtDebugMsg && text.contains(QLatin1String("Accessible"))) seen() << text;
    if (previous_) previous_(type, context, text);
  }
  static inline QtMessageHandler previous_ = nullptr;
};

class ScreenReaderWalk : public LiveWindow {
 protected:
  void SetUp() override {
    if (!LiveDisplay::readerMissingReason().isEmpty())
      GTEST_SKIP() << LiveDisplay::readerMissingReason().toStdString();
    AccessibilityWarnings::seen().clear();
    warnings = std::make_unique<AccessibilityWarnings>();
    LiveWindow::SetUp();
    window.setPosition(0, 0);
    window.requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window, test::kEventWait));
    KeyRouter::shared().install(env.get(), &window);
    settle();
  }
  void TearDown() override {
    KeyRouter::shared().install(nullptr, nullptr);
    LiveWindow::TearDown();
    warnings.reset();
    for (const QString& w : AccessibilityWarnings::seen()) ADD_FAILURE() << w.toStdString();
  }

  std::unique_ptr<AccessibilityWarnings> warnings;

  // Every control the keyboard can reach says what it is, and no name carries the marks that
  // fence a right-to-left name on the screen.
  void expectEveryControlNamed(const Heard& root, const char* place) {
    root.each([&](const Heard& h) {
      if (!h.has("showing")) return;
      if (h.has("focusable") && folded(h.name).isEmpty())
        ADD_FAILURE() << place << ": a control without a name: " << h.say() << " description \""
                      << h.description.toStdString() << "\"";
      if (h.name.contains(QChar(0x2068)) || h.name.contains(QChar(0x2069)))
        ADD_FAILURE() << place << ": a name with bidi marks: " << h.say();
    });
  }

  // What the reader can say anywhere in the tree: names, descriptions and texts.
  static QStringList sayable(const Heard& root) {
    QStringList all;
    root.each([&](const Heard& h) {
      for (const QString& s : {h.name, h.description, h.text})
        if (!s.isEmpty()) all << folded(s);
    });
    return all;
  }
  static bool canSay(const QStringList& sayable, const QString& text) {
    for (const QString& s : sayable)
      if (s.contains(text)) return true;
    return false;
  }

  // The texts the item shows on the screen, inside the window.
  QStringList shownTexts(QQuickItem* region) {
    QStringList texts;
    const QRectF inWindow(0, 0, window.width(), window.height());
    std::function<void(QQuickItem*)> visit = [&](QQuickItem* item) {
      if (!item->isVisible() || item->opacity() == 0) return;
      const bool textItem = item->inherits("QQuickText") || item->inherits("QQuickTextEdit") ||
                            item->inherits("QQuickTextInput") ||
                            QString::fromLatin1(item->metaObject()->className())
                                .startsWith(QLatin1String("norl::TabularText"));
      // A person's initials repeat the name shown beside them.
      if (walk::isType(item, QStringLiteral("Avatar"))) return;
      if (textItem && item->width() > 0 && item->height() > 0) {
        QString text = item->property("text").toString();
        // Styled text reads as its words, without the markup.
        if (item->property("textFormat").toInt() != 0)
          text.remove(QRegularExpression(QStringLiteral("<[^>]*>")));
        text = folded(text);
        const QRectF box = item->mapRectToScene(item->boundingRect());
        // A lone glyph (a bullet, a colon between hour and minute) says nothing on its own.
        const bool words = text.contains(QRegularExpression(QStringLiteral("[\\p{L}\\p{N}]")));
        if (words && inWindow.intersects(box) && !clippedAway(item)) texts << text;
      }
      for (QQuickItem* child : item->childItems()) visit(child);
    };
    visit(region);
    return texts;
  }
  // Whether an ancestor that clips (a list, a scroll view) leaves none of the item in sight.
  static bool clippedAway(QQuickItem* item) {
    const QRectF box = item->mapRectToScene(item->boundingRect());
    for (QQuickItem* up = item->parentItem(); up; up = up->parentItem())
      if (up->clip() && !up->mapRectToScene(up->boundingRect()).intersects(box)) return true;
    return false;
  }

  // Every text the region shows can be read.
  void expectShownTextsHeard(const Heard& root, QQuickItem* region, const char* place) {
    ASSERT_TRUE(region) << place << " is not on the screen";
    const QStringList heard = sayable(root);
    const QStringList shown = shownTexts(region);
    EXPECT_FALSE(shown.isEmpty()) << place << " shows no text";
    for (const QString& text : shown)
      if (!canSay(heard, text))
        ADD_FAILURE() << place << ": the reader cannot read \"" << text.toStdString() << "\"";
  }

  // The objects of the tree the test accepts.
  static std::vector<Heard> where(const Heard& root,
                                  const std::function<bool(const Heard&)>& test) {
    std::vector<Heard> found;
    root.each([&](const Heard& h) {
      if (test(h)) found.push_back(h);
    });
    return found;
  }
  static const Heard* named(const Heard& root, const QString& name) {
    const Heard* found = nullptr;
    root.each([&](const Heard& h) {
      if (!found && folded(h.name) == name) found = &h;
    });
    return found;
  }

  // A sheet is read as one dialog, named by its title.
  static void expectOneDialogNamed(const Heard& root, const char* title) {
    const auto dialogs =
        where(root, [](const Heard& h) { return h.role == QLatin1String("dialog"); });
    ASSERT_EQ(dialogs.size(), 1u) << "the sheet is not one dialog";
    EXPECT_EQ(folded(dialogs[0].name).toStdString(), title) << dialogs[0].say();
  }

  void walkPlace(const char* place, QQuickItem* region) {
    const Heard root = readTree();
    expectEveryControlNamed(root, place);
    expectShownTextsHeard(root, region, place);
  }
};

// Today: the greeting, the counts, the cards' rows and the agenda with "Show N more".
TEST_F(ScreenReaderWalk, TodayIsReadAndItsControlsNamed) {
  ui().setPlaceText(QStringLiteral("today"));
  settle();
  walkPlace("Today", findType(QStringLiteral("TodayView")));
}

// An open conversation: title, participants, the whose-turn card, each message's sender, time
// and body, the draft and the fold.
TEST_F(ScreenReaderWalk, AnOpenConversationIsRead) {
  ui().setPlaceText(QStringLiteral("mail"));
  settle();
  env->selectConversation(firstNeedsYou(), true);
  settle();
  QQuickItem* conversation = waitFor(QStringLiteral("conversationView"));
  walkPlace("the conversation",
            conversation ? conversation : findType(QStringLiteral("ConversationView")));
}

// The first run: its heading, its rows and what they say.
class FirstRunReaderWalk : public ScreenReaderWalk {
 protected:
  FirstRunReaderWalk() { sample = false; }
};

TEST_F(FirstRunReaderWalk, TheFirstRunIsReadAndItsControlsNamed) {
  ASSERT_TRUE(ui().firstRunActive());
  walkPlace("the first run", findType(QStringLiteral("FirstRunView")));
}

// On the first run Tab reaches the notice's "Privacy policy", a link a reader can press.
TEST_F(FirstRunReaderWalk, TabReachesThePrivacyPolicy) {
  ASSERT_TRUE(ui().firstRunActive());
  QQuickItem* link = find(QStringLiteral("privacyLink"));
  ASSERT_TRUE(link) << "the first run shows no privacy link";
  bool reached = false;
  for (int i = 0; i < 30 && !reached; ++i) {
    key(Qt::Key_Tab);
    reached = link->hasActiveFocus();
  }
  EXPECT_TRUE(reached) << "Tab never reached \"Privacy policy\"";
  const auto links = where(readTree(), [](const Heard& h) {
    return h.role == QLatin1String("link") && folded(h.name) == QLatin1String("Privacy policy");
  });
  ASSERT_FALSE(links.empty()) << "the reader finds no link named \"Privacy policy\"";
  for (const Heard& l : links) EXPECT_TRUE(l.has("focusable")) << l.say();
}

// Before an account exists, Tab still reaches "Continue": the reader hears it unavailable and why,
// and neither Return, Space nor the reader's Press moves on.
TEST_F(FirstRunReaderWalk, TabReachesContinueHeardAsUnavailable) {
  ASSERT_TRUE(ui().firstRunActive());
  ASSERT_EQ(ui().firstRunStep(), 1);
  test::ScreenReader reader;
  const QString attached = reader.attach();
  ASSERT_TRUE(attached.isEmpty()) << attached.toStdString();
  bool reached = false;
  for (int i = 0; i < 30 && !reached; ++i) {
    key(Qt::Key_Tab);
    reached = reader.waitFor([&] { return folded(reader.lastFocus()) == u"Continue"; }, 300);
  }
  ASSERT_TRUE(reached) << "Tab never brought the reader to \"Continue\"";
  // The button as the reader read it when its focus came.
  const Heard* button = nullptr;
  for (const auto& e : reader.heard())
    if (e.focuses() && e.source && folded(e.source->name) == u"Continue") button = &*e.source;
  ASSERT_TRUE(button);
  EXPECT_EQ(button->role.toStdString(), "push button");
  EXPECT_TRUE(button->has("focused")) << button->say();
  // Qt Quick reports every item enabled to the reader, so the description says it.
  EXPECT_TRUE(button->description.startsWith(QLatin1String("Unavailable")) &&
              button->description.contains(QLatin1String("account")))
      << "Continue is not heard unavailable and why: \"" << button->description.toStdString()
      << "\"";
  key(Qt::Key_Return);
  key(Qt::Key_Space);
  QString error;
  (void)test::ScreenReader::act(QStringLiteral("Continue"), &error);
  settle();
  EXPECT_TRUE(ui().firstRunActive());
  EXPECT_EQ(ui().firstRunStep(), 1) << "Continue acted before an account exists";
}

// A secret typed into the first run's sheets (the iCloud form's app-specific password, the Google
// client's secret) never reaches the accessibility bus, where every program of the session can
// read it: the field is a password text of bullets, no object holds the secret, hidden ones
// included, and no text change the reader hears carries it.
TEST_F(FirstRunReaderWalk, ASecretNeverReachesTheBus) {
  ASSERT_TRUE(ui().firstRunActive());
  QQuickItem* firstRun = findType(QStringLiteral("FirstRunView"));
  ASSERT_TRUE(firstRun);
  test::ScreenReader reader;
  const QString attached = reader.attach();
  ASSERT_TRUE(attached.isEmpty()) << attached.toStdString();
  const QString secret = QStringLiteral("s3cret-Pass-7781");
  for (const auto& [sheet, fieldName] : {std::pair{"the iCloud form", "appPassword"},
                                         std::pair{"the Google client", "clientSecretField"}}) {
    SCOPED_TRACE(sheet);
    if (QLatin1String(fieldName) == u"appPassword")
      firstRun->setProperty("addingICloud", true);
    else
      ui().setAskingGoogleClient(true);
    QQuickItem* field = waitFor(QLatin1String(fieldName));
    ASSERT_TRUE(field);
    QMetaObject::invokeMethod(field, "takeFocus");
    settle();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return window.activeFocusItem() && field->isAncestorOf(window.activeFocusItem()); },
        test::kEventWait))
        << "the field did not take the keyboard: " << focusPath(window);
    const size_t before = reader.heard().size();
    typeInto(&window, secret);
    // The accessibility bus sees each key before the window does, which has it a moment later.
    EXPECT_TRUE(QTest::qWaitFor([&] { return field->property("text").toString() == secret; },
                                test::kEventWait));
    ASSERT_EQ(field->property("text").toString(), secret) << "the typing did not reach the field";
    // The reader hears the field's text change for every key.
    const auto changes = [&] {
      int n = 0;
      const auto& all = reader.heard();
      for (size_t i = before; i < all.size(); ++i)
        if (all[i].type == u"object:text-changed:insert" && all[i].source &&
            all[i].source->role == u"password text")
          ++n;
      return n;
    };
    EXPECT_TRUE(reader.waitFor([&] { return changes() >= static_cast<int>(secret.size()); }))
        << "the reader heard " << changes() << " text changes in the password field";

    QString error;
    const std::vector<Heard> every = test::ScreenReader::every(&error);
    ASSERT_FALSE(every.empty()) << error.toStdString();
    int passwordTexts = 0;
    for (const Heard& h : every) {
      for (const QString& said : {h.name, h.description, h.text})
        EXPECT_FALSE(said.contains(secret)) << "the bus holds the secret: " << h.say();
      if (h.role == u"password text" && h.has("focused")) {
        ++passwordTexts;
        EXPECT_TRUE(h.text.isEmpty() || h.text == QString(secret.size(), QChar(0x2022)))
            << "the password text holds \"" << h.text.toStdString() << "\"";
        EXPECT_FALSE(folded(h.name).isEmpty()) << "the password field has no name";
      }
    }
    EXPECT_EQ(passwordTexts, 1) << "the keyboard's password field is not one focused password text";
    for (const auto& e : reader.heard()) {
      EXPECT_FALSE(e.data.contains(secret)) << e.type.toStdString() << " carried the secret";
      if (e.source) EXPECT_FALSE(e.source->text.contains(secret)) << e.type.toStdString();
    }
    key(Qt::Key_Escape);
  }
}

// The calendar's week and list: blocks and rows name their day and time; the event panel reads its
// title, time, people and brief, and names its Join and Going.
TEST_F(ScreenReaderWalk, TheCalendarIsReadAndItsControlsNamed) {
  ui().setPlaceText(QStringLiteral("calendar"));
  ui().setCalendarModeText(QStringLiteral("week"));
  settle();
  walkPlace("the week", findType(QStringLiteral("CalendarView")));
  ui().setCalendarModeText(QStringLiteral("list"));
  settle();
  walkPlace("the list", findType(QStringLiteral("CalendarView")));
}

// The texts a region shows, each with the box it paints: a text that neither elides nor wraps
// paints past its own width.
struct PaintedText {
  QString text;
  QRectF box;
  QQuickItem* item;
};
std::vector<PaintedText> paintedTexts(QQuickWindow& window, QQuickItem* region) {
  std::vector<PaintedText> found;
  const QRectF inWindow(0, 0, window.width(), window.height());
  std::function<void(QQuickItem*)> visit = [&](QQuickItem* item) {
    if (!item->isVisible() || item->opacity() == 0) return;
    if (walk::isType(item, QStringLiteral("Avatar"))) return;
    const bool plain = item->inherits("QQuickText");
    const bool tabular = QString::fromLatin1(item->metaObject()->className())
                             .startsWith(QLatin1String("norl::TabularText"));
    const QString text = item->property("text").toString().simplified();
    if ((plain || tabular) && !text.isEmpty() && item->width() > 0 && item->height() > 0) {
      QRectF box(0, 0, item->width(), item->height());
      if (plain) {
        const qreal painted = item->property("contentWidth").toReal();
        const int align = item->property("horizontalAlignment").toInt();
        if (painted > box.width()) {
          const qreal over = painted - box.width();
          if (align & Qt::AlignRight)
            box.setLeft(-over);
          else if (align & Qt::AlignHCenter)
            box.adjust(-over / 2, 0, over / 2, 0);
          else
            box.setWidth(painted);
        }
      }
      box = item->mapRectToScene(box);
      bool clipped = false;
      for (QQuickItem* up = item->parentItem(); up; up = up->parentItem())
        if (up->clip()) {
          const QRectF clip = up->mapRectToScene(up->boundingRect());
          if (!clip.intersects(box)) clipped = true;
          box = box.intersected(clip);
        }
      if (!clipped && inWindow.intersects(box))
        found.push_back({text, box.intersected(inWindow), item});
    }
    for (QQuickItem* child : item->childItems()) visit(child);
  };
  visit(region);
  return found;
}

// A window of 800 by 500 points, what a screen of 1600 by 1000 pixels gives at scale 2: no text
// of Today, an open conversation or the Calendar runs over another; each elides or wraps within
// its place.
TEST_F(ScreenReaderWalk, TextsKeepToTheirPlacesInASmallWindow) {
  window.resize(800, 500);
  view->setSize(QSizeF(800, 500));
  settle();
  const auto expectApart = [&](const char* place, QQuickItem* region) {
    ASSERT_TRUE(region) << place;
    const auto texts = paintedTexts(window, region);
    EXPECT_FALSE(texts.empty()) << place;
    for (size_t i = 0; i < texts.size(); ++i)
      for (size_t j = i + 1; j < texts.size(); ++j) {
        const QRectF both = texts[i].box.intersected(texts[j].box);
        if (both.width() > 1 && both.height() > 1)
          ADD_FAILURE() << place << ": \"" << texts[i].text.toStdString() << "\" runs over \""
                        << texts[j].text.toStdString() << "\"";
      }
  };
  ui().setPlaceText(QStringLiteral("today"));
  settle();
  expectApart("Today", findType(QStringLiteral("TodayView")));
  ui().setPlaceText(QStringLiteral("mail"));
  settle();
  env->selectConversation(firstNeedsYou(), true);
  settle();
  QQuickItem* conversation = waitFor(QStringLiteral("conversationView"));
  expectApart("the conversation", conversation);
  ui().setPlaceText(QStringLiteral("calendar"));
  for (const char* mode : {"week", "list"}) {
    ui().setCalendarModeText(QLatin1String(mode));
    settle();
    expectApart(mode, findType(QStringLiteral("CalendarView")));
  }
}

// In the same small window the command bar, the hand-off panel and the assistant sheet stand
// inside it, beside the sidebar, rather than running past its right edge.
TEST_F(ScreenReaderWalk, PanelsKeepInsideASmallWindow) {
  window.resize(800, 500);
  view->setSize(QSizeF(800, 500));
  ui().setPlaceText(QStringLiteral("mail"));
  settle();
  const auto expectInside = [&](const char* type) {
    QQuickItem* panel = nullptr;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
          panel = findType(QLatin1String(type));
          return panel && panel->isVisible() && panel->width() > 0;
        },
        test::kEventWait))
        << type << " did not open";
    settle();
    const QRectF box = panel->mapRectToScene(panel->boundingRect());
    EXPECT_TRUE(box.left() >= 0 && box.right() <= window.width())
        << type << " runs from " << box.left() << " to " << box.right() << " in a window of "
        << window.width();
  };
  ui().setCommandBarOpen(true);
  expectInside("CommandBar");
  // Its rows scroll within the window's height, the highlighted one kept in sight: a window of
  // 460 points, what a screen of 768 pixels at scale 1.5 leaves beneath a panel and a title bar.
  window.resize(800, 460);
  view->setSize(QSizeF(800, 460));
  ui().setCommandText(QStringLiteral("from:"));
  settle();
  QQuickItem* bar = findType(QStringLiteral("CommandBar"));
  QQuickItem* rows = find(QStringLiteral("commandResults"));
  ASSERT_TRUE(bar && rows);
  EXPECT_LE(bar->mapRectToScene(bar->boundingRect()).bottom(), window.height());
  // The rows come as the search answers.
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return rows->property("contentHeight").toReal() > rows->height(); }, 5000))
      << "the rows fit (" << rows->property("contentHeight").toReal() << " in " << rows->height()
      << "); the window is not small enough to show the fault";
  for (int i = 0; i < 12; ++i) {
    env->commandMove(1);
    settle();
    // The row the bar shows highlighted now (rows of the highlight before may await deletion).
    QQuickItem* lit = walk::findWhere(window, [&](QQuickItem* item) {
      return walk::isType(item, QStringLiteral("CommandRow")) && item->isVisible() &&
             rows->isAncestorOf(item) &&
             item->property("entry").toMap().value(QStringLiteral("selected")).toBool();
    });
    ASSERT_TRUE(lit);
    const QRectF box = lit->mapRectToItem(rows, lit->boundingRect());
    EXPECT_TRUE(box.top() >= 0 && box.bottom() <= rows->height())
        << "the highlighted row " << i << " is out of sight: " << box.top() << " to " << box.bottom()
        << " in " << rows->height() << ", scrolled " << rows->property("contentY").toReal() << " of "
        << rows->property("contentHeight").toReal();
  }
  ui().setCommandBarOpen(false);
  ui().setHandoffRequest(HandoffRequest{{HandoffTarget::event("e1")}, "Sync", "Prepare"});
  expectInside("HandoffPanel");
  ui().setHandoffRequest(std::nullopt);
  ui().setAssistantSheet(true);
  expectInside("AssistantSheet");
  ui().setAssistantSheet(false);
}

// In an Arabic locale every date and time the window shows is written in one locale: the times of
// Today's rows and agenda, of the lists and of events have the digits of the week's hour scale
// and its date range, beside English day and month names.
class ArabicLocaleWalk : public ScreenReaderWalk {
 protected:
  void SetUp() override {
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale::setDefault(icu::Locale("ar_EG"), status);
    ScreenReaderWalk::SetUp();
  }
  void TearDown() override {
    ScreenReaderWalk::TearDown();
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale::setDefault(icu::Locale("en_US"), status);
  }
  static bool otherDigits(const QString& text) {
    for (const QChar c : text)
      if (c.isDigit() && (c.unicode() < u'0' || c.unicode() > u'9')) return true;
    return false;
  }
};

TEST_F(ArabicLocaleWalk, EveryDateAndTimeHasOneLocalesDigits) {
  for (const auto& [place, mode, view] :
       {std::tuple{"today", "", "TodayView"}, std::tuple{"mail", "", "MailView"},
        std::tuple{"calendar", "week", "CalendarView"},
        std::tuple{"calendar", "list", "CalendarView"}}) {
    SCOPED_TRACE(std::string(place) + " " + mode);
    ui().setPlaceText(QLatin1String(place));
    if (*mode) ui().setCalendarModeText(QLatin1String(mode));
    settle();
    QQuickItem* region = findType(QLatin1String(view));
    ASSERT_TRUE(region);
    const QStringList texts = shownTexts(region);
    bool digits = false;
    for (const QString& text : texts) {
      digits |= text.contains(QRegularExpression(QStringLiteral("[0-9]")));
      EXPECT_FALSE(otherDigits(text)) << "\"" << text.toStdString() << "\" has other digits";
    }
    EXPECT_TRUE(digits) << "the place shows no time at all";
  }
}

// The command bar: its field and results.
TEST_F(ScreenReaderWalk, TheCommandBarIsRead) {
  ui().setCommandBarOpen(true);
  settle();
  QQuickItem* bar = nullptr;
  (void)QTest::qWaitFor([&] { return (bar = findType(QStringLiteral("CommandBar"))) != nullptr; },
                        test::kEventWait);
  walkPlace("the command bar", bar);
}

// The new-message sheet names its From, To, Subject and body.
TEST_F(ScreenReaderWalk, TheNewMessageSheetNamesItsFields) {
  ui().setShowNewMessage(true);
  settle();
  const Heard root = readTree();
  expectEveryControlNamed(root, "the new message");
  expectOneDialogNamed(root, "New message");
  for (const char* field : {"From", "To", "Subject", "Message"}) {
    const Heard* found = named(root, QLatin1String(field));
    EXPECT_TRUE(found) << "no field named " << field;
  }
}

// An empty field is heard by its name and as empty, its placeholder only as a hint after that,
// never as text typed into it; once it holds text the hint is gone. The new message's To and
// Subject, and the command bar's search.
TEST_F(ScreenReaderWalk, EmptyFieldsAreHeardEmptyAndTheirPlaceholderAsAHint) {
  struct Case {
    const char* field;
    const char* name;
    const char* placeholder;
  };
  const auto heardField = [](const Heard& root, const char* name) -> std::optional<Heard> {
    const Heard* found = root.first([&](const Heard& h) {
      return h.role == QLatin1String("text") && h.has("editable") && folded(h.name) == name;
    });
    return found ? std::optional<Heard>(*found) : std::nullopt;
  };
  const auto check = [&](const Case& c) {
    const auto empty = heardField(readTree(), c.name);
    ASSERT_TRUE(empty) << "no field named " << c.name;
    EXPECT_TRUE(empty->text.isEmpty())
        << c.name << " reads \"" << empty->text.toStdString() << "\"";
    const QString said = folded(empty->description);
    EXPECT_TRUE(said.startsWith(QLatin1String("Empty")))
        << c.name << " is not heard as empty: \"" << said.toStdString() << "\"";
    if (QLatin1String(c.placeholder) != QLatin1String(c.name)) {
      EXPECT_TRUE(said.contains(QLatin1String(c.placeholder)))
          << c.name << " lost its hint: \"" << said.toStdString() << "\"";
    }
    QQuickItem* field = find(QLatin1String(c.field));
    ASSERT_TRUE(field);
    field->setProperty("text", QStringLiteral("sam"));
    settle();
    const auto typed = heardField(readTree(), c.name);
    ASSERT_TRUE(typed);
    EXPECT_EQ(typed->text.toStdString(), "sam");
    EXPECT_FALSE(typed->description.contains(QLatin1String("Empty")) ||
                 (QLatin1String(c.placeholder) != QLatin1String(c.name) &&
                  typed->description.contains(QLatin1String(c.placeholder))))
        << c.name << " with text still reads \"" << typed->description.toStdString() << "\"";
  };
  ui().setShowNewMessage(true);
  settle();
  for (const Case& c : {Case{"toField", "To", "ana@example.com, sam@example.org"},
                        Case{"subjectField", "Subject", "Subject"}})
    check(c);
  ui().setShowNewMessage(false);
  ui().setCommandBarOpen(true);
  settle();
  ASSERT_TRUE(waitFor(QStringLiteral("commandField")));
  check({"commandField", "Search", "Search mail and events, or type from: is: has:"});
}

// The snooze panel names its presets; its date sheet names the month arrows, the day grid and
// the hour and minute wheels.
TEST_F(ScreenReaderWalk, SnoozeNamesItsPresetsAndPickers) {
  ui().setPlaceText(QStringLiteral("mail"));
  env->selectConversation(firstNeedsYou(), true);
  ui().setSnoozeOpen(true);
  settle();
  expectEveryControlNamed(readTree(), "the snooze panel");
  ui().setSnoozeDatePicker(true);
  settle();
  const Heard root = readTree();
  expectEveryControlNamed(root, "the snooze date sheet");
  expectOneDialogNamed(root, "See it again on");
  for (const char* name : {"Previous month", "Next month"})
    EXPECT_TRUE(named(root, QLatin1String(name))) << "nothing named " << name;
  // The wheels say the value they show after their name.
  for (const char* name : {"Hour, ", "Minute, "})
    EXPECT_TRUE(root.first([&](const Heard& h) { return folded(h.name).startsWith(name); }))
        << "nothing named " << name << "...";
}

// Settings: switches are named by their row, say "On" or "Off" and toggle; the pickers "Run it
// with" and "Undo send" are there by name.
TEST_F(ScreenReaderWalk, SettingsNameTheirSwitchesAndPickers) {
  const QString shown = showSettings();
  ASSERT_TRUE(shown.isEmpty()) << shown.toStdString();
  ui().setSettingsTabText(QStringLiteral("agents"));
  settle();
  const Heard root = readTree();
  expectEveryControlNamed(root, "Settings");
  const auto switches = where(root, [](const Heard& h) {
    return h.has("showing") &&
           (h.role == QLatin1String("check box") || h.role == QLatin1String("toggle button"));
  });
  EXPECT_FALSE(switches.empty()) << "no switch";
  for (const Heard& s : switches) {
    EXPECT_NE(s.name, QStringLiteral("On")) << s.say();
    EXPECT_NE(s.name, QStringLiteral("Off")) << s.say();
    EXPECT_EQ(s.description, s.has("checked") ? QStringLiteral("On") : QStringLiteral("Off"))
        << s.say();
    EXPECT_TRUE(s.actions.contains(QLatin1String("Toggle"))) << s.say();
  }
  EXPECT_TRUE(named(root, QStringLiteral("Sort new mail as it arrives")));
  for (const char* picker : {"Run it with", "Undo send"}) {
    const auto found = where(root, [&](const Heard& h) {
      return folded(h.name) == QLatin1String(picker) && h.actions.contains(QLatin1String("Press"));
    });
    EXPECT_FALSE(found.empty()) << "no control named " << picker;
  }
}

// Writing in a conversation: the draft's editor while the owner edits it, and the reply and
// hand-off composer, each field named by what it is.
TEST_F(ScreenReaderWalk, TheDraftEditorAndTheComposerAreNamed) {
  std::string drafted;
  for (const Draft& d : store.all<Draft>())
    if (d.conversationId) drafted = *d.conversationId;
  std::string plain;
  for (const auto& c : env->conversations())
    if (c.id != drafted && c.state == ConversationState::needsYou) plain = c.id;
  ASSERT_FALSE(drafted.empty());
  ASSERT_FALSE(plain.empty());
  ui().setPlaceText(QStringLiteral("mail"));
  const auto walkWriting = [&](const char* what, const QRegularExpression& field) {
    settle();
    const Heard root = readTree();
    expectEveryControlNamed(root, what);
    const auto editing = where(root, [](const Heard& h) {
      return h.role == QLatin1String("text") && h.has("editable") && h.has("focused");
    });
    ASSERT_EQ(editing.size(), 1u) << what << ": the keyboard is in no field";
    EXPECT_TRUE(field.match(folded(editing[0].name)).hasMatch()) << editing[0].say();
  };

  env->selectConversation(QString::fromStdString(drafted), true);
  settle();
  env->reply();
  ASSERT_TRUE(ui().editingDraft());
  walkWriting("the draft's editor",
              QRegularExpression(QStringLiteral("^(Your draft|Draft by .+)$")));

  env->selectConversation(QString::fromStdString(plain), true);
  settle();
  env->reply();
  ASSERT_EQ(ui().composer(), ComposerMode::reply);
  walkWriting("the reply", QRegularExpression(QStringLiteral("^Write your reply$")));
  ui().setComposer(ComposerMode::handoff);
  settle();
  const Heard root = readTree();
  expectEveryControlNamed(root, "the hand-off");
  EXPECT_TRUE(named(root, QStringLiteral("Reply or hand off")));
}

// Every page of Settings names each control the keyboard reaches and lets the reader read what
// it shows.
TEST_F(ScreenReaderWalk, EverySettingsPageIsReadAndItsControlsNamed) {
  const QString shown = showSettings();
  ASSERT_TRUE(shown.isEmpty()) << shown.toStdString();
  for (const char* page : {"accounts", "calendars", "sources", "activity", "general"}) {
    ui().setSettingsTabText(QLatin1String(page));
    settle();
    walkPlace(page, view.get());
  }
}

// Activity's Open buttons are named for what each opens, not all "Open".
TEST_F(ScreenReaderWalk, ActivitysOpenButtonsSayWhatTheyOpen) {
  const QString shown = showSettings();
  ASSERT_TRUE(shown.isEmpty()) << shown.toStdString();
  ui().setSettingsTabText(QStringLiteral("activity"));
  settle();
  const auto opens = where(readTree(), [](const Heard& h) {
    return h.has("showing") && h.role == QLatin1String("push button") &&
           folded(h.name).startsWith(QLatin1String("Open"));
  });
  ASSERT_FALSE(opens.empty()) << "the sample's Activity has no Open";
  QStringList names;
  for (const Heard& h : opens) {
    EXPECT_NE(folded(h.name), QStringLiteral("Open")) << h.say();
    names << folded(h.name);
  }
  EXPECT_EQ(names.removeDuplicates(), 0) << names.join(QLatin1String(" | ")).toStdString();
}

// The sidebar's rows read the count they show beside their name.
TEST_F(ScreenReaderWalk, SidebarRowsReadTheirCounts) {
  ui().setPlaceText(QStringLiteral("today"));
  settle();
  const Heard root = readTree();
  for (const char* row : {"Mail", "All accounts"}) {
    const Heard* found = named(root, QLatin1String(row));
    ASSERT_TRUE(found) << "no row named " << row;
    bool number = false;
    EXPECT_TRUE(found->description.toInt(&number) > 0 && number)
        << row << " reads no count: " << found->say() << " \"" << found->description.toStdString()
        << "\"";
  }
}

// Whether the reader was told the text by a notification appearing (what the program announces).
bool toldAloud(test::ScreenReader& reader, const QString& text) {
  return reader.waitFor([&] {
    for (const auto& e : reader.heard())
      if (e.type == QLatin1String("object:state-changed:showing") && e.detail == 1 && e.source &&
          e.source->role == QLatin1String("notification") && folded(e.source->name) == text)
        return true;
    return false;
  });
}

// The program's own window, as launched, with a reader attached.
class ReaderInTheProgramsWindow : public AppFixture {
 protected:
  ReaderInTheProgramsWindow() { clock.set(berlin(2026, 3, 25, 9, 18)); }
  void SetUp() override {
    if (!LiveDisplay::readerMissingReason().isEmpty())
      GTEST_SKIP() << LiveDisplay::readerMissingReason().toStdString();
    DemoData::seed(store, clock.now());
    moreMail();
    makeEnv();
    shell = std::make_unique<NorlApp>(*env, false);
    shell->showMain();
    window = qobject_cast<QQuickWindow*>(shell->mainWindow());
    ASSERT_TRUE(window);
    ASSERT_TRUE(QTest::qWaitForWindowActive(window, test::kEventWait));
    window->installEventFilter(&through);
    walk::settle();
  }
  void TearDown() override {
    if (window) window->removeEventFilter(&through);
    shell.reset();
    KeyRouter::shared().install(nullptr, nullptr);
  }

  // What the test adds to the sample before the window is made.
  virtual void moreMail() {}

  void key(int k) {
    QTest::keyClick(window, static_cast<Qt::Key>(k));
    walk::settle();
  }
  // A key as the X server sends it (xdotool's name for it), through the window system's input,
  // waited for until the window has had its release.
  void xkey(const char* name) {
    const int until = through.released + 1;
    ASSERT_TRUE(test::LiveDisplay::xdotool({QStringLiteral("key"), QLatin1String(name)}));
    ASSERT_TRUE(QTest::qWaitFor([&] { return through.released >= until; }, test::kEventWait))
        << name << " never reached the window";
    walk::settle();
  }
  QString subjectOf(const std::optional<std::string>& id) {
    for (const auto& c : env->conversations())
      if (id && c.id == *id) return QString::fromStdString(c.subject);
    return {};
  }
  QString selectedSubject() { return subjectOf(env->ui()->selectedConversationId()); }
  // The owner clicks the sidebar's Today, so the keyboard starts there.
  void clickToday() {
    QQuickItem* today = walk::findWhere(
        *window, [](QQuickItem* item) { return item->property("title").toString() == u"Today"; });
    ASSERT_TRUE(today);
    QTest::mouseClick(window, Qt::LeftButton, {},
                      today->mapToScene(today->boundingRect().center()).toPoint());
    walk::settle();
    ASSERT_EQ(env->ui()->place(), Place::today);
  }

  std::unique_ptr<NorlApp> shell;
  QQuickWindow* window = nullptr;
  test::KeysThrough through;
};

// A reader's Press on a sidebar place does what a click does: it goes there.
TEST_F(ReaderInTheProgramsWindow, PressOnASidebarPlaceGoesThere) {
  env->goTo(QStringLiteral("today"));
  walk::settle();
  ASSERT_EQ(env->ui()->place(), Place::today);
  QString error;
  const QString action = test::ScreenReader::act(QStringLiteral("Mail"), &error);
  ASSERT_FALSE(action.isEmpty()) << error.toStdString();
  EXPECT_TRUE(QTest::qWaitFor([&] { return env->ui()->place() == Place::mail; }, test::kEventWait))
      << "the reader's " << action.toStdString() << " on Mail did not go to Mail";
}

// So does its Press on a shared button: Today's new-message button opens the sheet.
TEST_F(ReaderInTheProgramsWindow, PressOnAButtonDoesWhatAClickDoes) {
  env->goTo(QStringLiteral("today"));
  walk::settle();
  QQuickItem* button = walk::find(*window, QStringLiteral("newMessageButton"));
  ASSERT_TRUE(button);
  QString error;
  const QString action = test::ScreenReader::act(button->property("help").toString(), &error);
  ASSERT_FALSE(action.isEmpty()) << error.toStdString();
  EXPECT_TRUE(QTest::qWaitFor([&] { return env->ui()->showNewMessage(); }, test::kEventWait))
      << "the reader's " << action.toStdString() << " on New message opened no sheet";
}

// The owner clicks the sidebar's Today, goes to Mail with 2 and reads the list with j, k and the
// arrows: each key moves the selection, the reader hears the row it selects (it takes the
// reader's focus and carries the selected state), and Return opens the conversation the reader
// named last.
TEST_F(ReaderInTheProgramsWindow, FollowsTheSelectionTheKeysMoveAndReturnOpensWhatItNamed) {
  ASSERT_NO_FATAL_FAILURE(clickToday());

  test::ScreenReader reader;
  const QString attached = reader.attach();
  ASSERT_TRUE(attached.isEmpty()) << attached.toStdString();

  key(Qt::Key_2);
  ASSERT_EQ(env->ui()->place(), Place::mail);
  for (const int k : {Qt::Key_J, Qt::Key_J, Qt::Key_K, Qt::Key_Down, Qt::Key_Down, Qt::Key_Up}) {
    const std::string name = QKeySequence(k).toString().toStdString();
    const QString before = selectedSubject();
    key(k);
    // A key no shortcut takes reaches the window after the shortcuts were asked.
    (void)QTest::qWaitFor([&] { return selectedSubject() != before; }, test::kEventWait);
    const QString subject = selectedSubject();
    ASSERT_FALSE(subject.isEmpty()) << name << " selected nothing";
    ASSERT_NE(subject.toStdString(), before.toStdString()) << name << " did not move the selection";
    EXPECT_TRUE(reader.waitFor([&] { return folded(reader.lastFocus()).contains(subject); }))
        << "after " << name << " the reader is on \"" << reader.lastFocus().toStdString()
        << "\", not \"" << subject.toStdString() << "\"";
  }
  const QString named = folded(reader.lastFocus());

  QString error;
  const std::optional<Heard> root = test::ScreenReader::tree(&error);
  ASSERT_TRUE(root) << error.toStdString();
  const Heard* rows = root->first([](const Heard& h) {
    return h.role == QLatin1String("list") && h.name == QLatin1String("Conversations");
  });
  ASSERT_TRUE(rows) << "the conversations are not a list";
  std::vector<Heard> selected;
  rows->each([&](const Heard& h) {
    if (h.has("selected")) selected.push_back(h);
  });
  ASSERT_EQ(selected.size(), 1u) << "one row carries the selected state";
  EXPECT_EQ(folded(selected[0].name), named) << selected[0].say();
  EXPECT_TRUE(selected[0].has("focused")) << selected[0].say();

  key(Qt::Key_Return);
  ASSERT_TRUE(QTest::qWaitFor([&] { return env->ui()->conversationOpen(); }, test::kEventWait))
      << "Return opened nothing";
  EXPECT_TRUE(named.contains(selectedSubject()))
      << "Return opened \"" << selectedSubject().toStdString() << "\", the reader named \""
      << named.toStdString() << "\"";

  // With the conversation open, j opens the next one and the reader hears its row in the
  // compact list beside it.
  ASSERT_TRUE(walk::find(*window, QStringLiteral("compactList"))) << "no list beside it";
  const QString before = selectedSubject();
  key(Qt::Key_J);
  (void)QTest::qWaitFor([&] { return selectedSubject() != before; }, test::kEventWait);
  const QString next = selectedSubject();
  ASSERT_NE(next.toStdString(), before.toStdString()) << "j did not move to the next";
  EXPECT_TRUE(env->ui()->conversationOpen());
  EXPECT_TRUE(reader.waitFor([&] { return folded(reader.lastFocus()).contains(next); }))
      << "the reader is on \"" << reader.lastFocus().toStdString() << "\", not \""
      << next.toStdString() << "\"";
}

// Away to Today and back with the keys: Mail shows as it was left, the keyboard back on the list
// with the row it had selected, and the reader hears that row again; while Today shows, the
// keyboard is on nothing hidden.
TEST_F(ReaderInTheProgramsWindow, ASwitchAwayAndBackGivesTheKeyboardBackToTheList) {
  const auto say = [](QQuickItem* item) -> std::string {
    if (!item) return "nothing";
    return item->metaObject()->className() + std::string(item->isVisible() ? "" : " (hidden)");
  };
  ASSERT_NO_FATAL_FAILURE(clickToday());
  test::ScreenReader reader;
  const QString attached = reader.attach();
  ASSERT_TRUE(attached.isEmpty()) << attached.toStdString();

  key(Qt::Key_2);
  for (const int k : {Qt::Key_J, Qt::Key_J}) key(k);
  const QString subject = selectedSubject();
  ASSERT_FALSE(subject.isEmpty()) << "j selected nothing";
  QQuickItem* list = window->activeFocusItem();
  ASSERT_TRUE(list && list->isVisible()) << "j left the keyboard on " << say(list);
  ASSERT_TRUE(reader.waitFor([&] { return folded(reader.lastFocus()).contains(subject); }))
      << "the reader is on \"" << reader.lastFocus().toStdString() << "\"";

  for (const int k : {Qt::Key_1, Qt::Key_3}) {
    key(k);
    QQuickItem* now = window->activeFocusItem();
    EXPECT_TRUE(!now || now->isVisible()) << QKeySequence(k).toString().toStdString()
                                          << " left the keyboard on a hidden " << say(now);
  }
  const size_t before = reader.heard().size();
  key(Qt::Key_2);
  ASSERT_EQ(env->ui()->place(), Place::mail);
  EXPECT_EQ(window->activeFocusItem(), list)
      << "the keyboard came back to " << say(window->activeFocusItem());
  EXPECT_EQ(selectedSubject().toStdString(), subject.toStdString());
  EXPECT_TRUE(reader.waitFor([&] {
    const auto& heard = reader.heard();
    for (size_t i = before; i < heard.size(); ++i)
      if (heard[i].focuses() && heard[i].source && folded(heard[i].source->name).contains(subject))
        return true;
    return false;
  })) << "back in Mail the reader is on \""
      << reader.lastFocus().toStdString() << "\"";
}

// The name the reader reads for an item.
QString spokenName(QQuickItem* item) {
  QAccessibleInterface* said = item ? QAccessible::queryAccessibleInterface(item) : nullptr;
  return said ? folded(said->text(QAccessible::Name)) : QString();
}

// Each place the keys go to leaves the keyboard on one of its own controls, the first visit as
// every later one, and the reader hears that control rather than only the place's name.
TEST_F(ReaderInTheProgramsWindow, EveryPlaceTheKeysGoToPutsTheKeyboardOnAControlOfIts) {
  test::ScreenReader reader;
  const QString attached = reader.attach();
  ASSERT_TRUE(attached.isEmpty()) << attached.toStdString();
  // The window opens on Today; no key goes first.
  const struct {
    const char* key;
    Place place;
    const char* view;
  } visits[] = {{"", Place::today, "TodayView"},
                {"3", Place::calendar, "CalendarView"},
                {"2", Place::mail, "MailView"},
                {"1", Place::today, "TodayView"},
                {"3", Place::calendar, "CalendarView"}};
  for (const auto& [name, place, viewType] : visits) {
    SCOPED_TRACE(viewType);
    if (*name) ASSERT_NO_FATAL_FAILURE(xkey(name));
    ASSERT_EQ(env->ui()->place(), place);
    QQuickItem* view = walk::findWhere(*window, [type = QLatin1String(viewType)](QQuickItem* item) {
      return walk::isType(item, type) && item->isVisible();
    });
    ASSERT_TRUE(view);
    const auto onControl = [&] {
      QQuickItem* now = window->activeFocusItem();
      return now && now->isVisible() && now->isEnabled() && now->activeFocusOnTab() &&
             view->isAncestorOf(now);
    };
    ASSERT_TRUE(QTest::qWaitFor(onControl, test::kEventWait))
        << "the keyboard is on "
        << (window->activeFocusItem() ? window->activeFocusItem()->metaObject()->className()
                                      : "nothing");
    // The reader was not listening yet when the window opened.
    if (!*name) continue;
    // A control the reader does not see on its own (the week's moving ring) hands the reader's
    // focus to what it stands on, which has a name of its own.
    const QString control = spokenName(window->activeFocusItem());
    const QString placeName = folded(env->ui()->placeText());
    EXPECT_TRUE(reader.waitFor([&] {
      const QString heard = folded(reader.lastFocus());
      return control.isEmpty()
                 ? !heard.isEmpty() && heard.compare(placeName, Qt::CaseInsensitive) != 0
                 : heard == control;
    })) << "the reader is on \""
        << reader.lastFocus().toStdString() << "\", the keyboard on \"" << control.toStdString()
        << "\"";
  }
}

// Tab walks the new message in the order it reads: From, To, Subject, the text, Cancel, Send, and
// round again. Send stays a stop while To holds no address: the reader hears it unavailable and
// why, and neither Return nor Space sends. With an address Tab lands on Send itself.
TEST_F(ReaderInTheProgramsWindow, TabWalksTheNewMessageInOrderAndReachesSendWhileItIsOff) {
  test::ScreenReader reader;
  const QString attached = reader.attach();
  ASSERT_TRUE(attached.isEmpty()) << attached.toStdString();
  ASSERT_NO_FATAL_FAILURE(xkey("ctrl+n"));
  QQuickItem* to = nullptr;
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return (to = walk::find(*window, QStringLiteral("toField"))) != nullptr; },
      test::kEventWait));
  ASSERT_TRUE(QTest::qWaitFor([&] { return walk::hasFocusIn(*window, to); }, test::kEventWait))
      << "the sheet opened without the keyboard in To";
  const auto type = [&](const char* text) {
    for (const char* c = text; *c; ++c) QTest::keyClick(window, *c);
    walk::settle();
  };
  type("sam");
  const size_t before = store.all<OutboxItem>().size();

  for (const char* name : {"subjectField", "bodyField", "cancelButton", "sendStop", "fromPicker",
                           "toField", "subjectField"}) {
    ASSERT_NO_FATAL_FAILURE(xkey("Tab"));
    QQuickItem* item = walk::find(*window, QLatin1String(name));
    ASSERT_TRUE(item) << name << " is not on the sheet";
    ASSERT_TRUE(walk::hasFocusIn(*window, item))
        << "Tab did not go on to " << name << " but to " << focusPath(*window);
    if (QLatin1String(name) != QLatin1String("sendStop")) continue;
    ASSERT_TRUE(reader.waitFor([&] { return folded(reader.lastFocus()) == u"Send"; }))
        << "the reader's focus never came to Send";
    const Heard* send = nullptr;
    for (const auto& e : reader.heard())
      if (e.focuses() && e.source && folded(e.source->name) == u"Send") send = &*e.source;
    ASSERT_TRUE(send);
    EXPECT_EQ(send->role.toStdString(), "push button");
    EXPECT_TRUE(send->has("focused")) << send->say();
    EXPECT_TRUE(send->description.startsWith(QLatin1String("Unavailable")) &&
                send->description.contains(QLatin1String("To")))
        << "Send is not heard unavailable and why: \"" << send->description.toStdString() << "\"";
    ASSERT_NO_FATAL_FAILURE(xkey("Return"));
    ASSERT_NO_FATAL_FAILURE(xkey("space"));
    EXPECT_TRUE(env->ui()->showNewMessage()) << "the sheet closed on a key on the Send that is off";
    EXPECT_EQ(store.all<OutboxItem>().size(), before) << "a key on the Send that is off sent";
  }

  // Back in To, an address makes Send a button the keyboard reaches itself.
  ASSERT_NO_FATAL_FAILURE(xkey("shift+Tab"));
  ASSERT_TRUE(walk::hasFocusIn(*window, to));
  key(Qt::Key_End);
  type("@example.org");
  for (int i = 0; i < 4; ++i) ASSERT_NO_FATAL_FAILURE(xkey("Tab"));
  QQuickItem* send = walk::find(*window, QStringLiteral("sendButton"));
  ASSERT_TRUE(send && send->isEnabled());
  EXPECT_TRUE(walk::hasFocusIn(*window, send))
      << "Tab from To did not reach Send: " << focusPath(*window);
}

// On the whose-turn tabs the arrows choose a tab while the keyboard stays on the row: the reader
// hears the tab the keyboard comes to and each tab the arrows choose, selected, beside an open
// conversation as over the whole list.
TEST_F(ReaderInTheProgramsWindow, HearsTheTabTheArrowsChoose) {
  test::ScreenReader reader;
  const QString attached = reader.attach();
  ASSERT_TRUE(attached.isEmpty()) << attached.toStdString();
  env->goTo(QStringLiteral("mail"));
  for (const char* tabs : {"fullFilters", "compactFilters"}) {
    if (QLatin1String(tabs) == QLatin1String("compactFilters")) {
      for (const auto& c : env->conversations())
        if (c.state == ConversationState::needsYou) {
          env->selectConversation(QString::fromStdString(c.id), true);
          break;
        }
      walk::settle();
    }
    QQuickItem* row = nullptr;
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return (row = walk::find(*window, QLatin1String(tabs))) != nullptr; },
                        test::kEventWait))
        << tabs << " never showed";
    env->ui()->setMailFilter(MailFilter::needsYou);
    row->forceActiveFocus(Qt::TabFocusReason);
    walk::settle();
    const auto heardTab = [&](const char* title) {
      return reader.waitFor([&] {
        const auto& all = reader.heard();
        for (auto e = all.rbegin(); e != all.rend(); ++e)
          if (e->focuses())
            return e->source && folded(e->source->name).startsWith(QLatin1String(title)) &&
                   e->source->role == QLatin1String("page tab") && e->source->has("selected");
        return false;
      });
    };
    EXPECT_TRUE(heardTab("Your turn")) << tabs << ": the keyboard came to the tabs unheard; last "
                                       << reader.lastFocus().toStdString();
    ASSERT_NO_FATAL_FAILURE(xkey("Right"));
    ASSERT_EQ(env->ui()->mailFilter(), MailFilter::waiting);
    EXPECT_TRUE(heardTab("Their turn")) << tabs << ": the reader did not hear Their turn chosen; "
                                        << "last " << reader.lastFocus().toStdString();
    ASSERT_NO_FATAL_FAILURE(xkey("Left"));
    EXPECT_TRUE(heardTab("Your turn")) << tabs << ": the reader did not hear Your turn chosen; "
                                       << "last " << reader.lastFocus().toStdString();
  }
}

// The settings window opens with the keyboard on the row of the page it shows: the reader says
// where the owner is, and Tab goes on from there.
TEST_F(ReaderInTheProgramsWindow, SettingsOpenWithTheKeyboardOnThePageShown) {
  test::ScreenReader reader;
  const QString attached = reader.attach();
  ASSERT_TRUE(attached.isEmpty()) << attached.toStdString();
  env->ui()->setSettingsTab(SettingsTab::activity);
  shell->showSettings();
  QQuickWindow* settings = nullptr;
  for (QWindow* w : QGuiApplication::topLevelWindows())
    if (w->objectName() == QLatin1String("settings")) settings = qobject_cast<QQuickWindow*>(w);
  ASSERT_TRUE(settings);
  ASSERT_TRUE(QTest::qWaitForWindowActive(settings, test::kEventWait));
  QQuickItem* row = nullptr;
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        row = walk::findWhere(*settings, [](QQuickItem* item) {
          return walk::isType(item, QStringLiteral("NavRow")) &&
                 item->property("title").toString() == u"Activity";
        });
        return row && row->hasActiveFocus();
      },
      test::kEventWait))
      << "the settings window opened with the keyboard on " << focusPath(*settings);
  EXPECT_TRUE(reader.waitFor([&] { return folded(reader.lastFocus()) == u"Activity"; }))
      << "the reader is on \"" << reader.lastFocus().toStdString() << "\"";
}

// In the command bar Down moves the highlight while the keyboard stays in the field: the reader's
// focus goes to the highlighted row, so it can say what Return opens.
TEST_F(ReaderInTheProgramsWindow, HearsTheRowTheCommandBarHighlights) {
  ASSERT_NO_FATAL_FAILURE(clickToday());
  test::ScreenReader reader;
  const QString attached = reader.attach();
  ASSERT_TRUE(attached.isEmpty()) << attached.toStdString();
  env->ui()->setCommandBarOpen(true);
  ASSERT_TRUE(QTest::qWaitFor([&] { return walk::find(*window, QStringLiteral("commandField")); },
                              test::kEventWait));
  walk::settle();
  const auto highlighted = [&]() -> QQuickItem* {
    return walk::findWhere(*window, [](QQuickItem* item) {
      return walk::isType(item, QStringLiteral("CommandRow")) &&
             item->property("entry").toMap().value(QStringLiteral("selected")).toBool();
    });
  };
  for (int i = 0; i < 2; ++i) {
    const int before = env->ui()->commandSelection();
    xkey("Down");
    ASSERT_NE(env->ui()->commandSelection(), before) << "Down did not move the highlight";
    const QString name = spokenName(highlighted());
    ASSERT_FALSE(name.isEmpty()) << "no row is highlighted";
    EXPECT_TRUE(reader.waitFor([&] { return folded(reader.lastFocus()) == name; }))
        << "after Down the reader is on \"" << reader.lastFocus().toStdString() << "\", not \""
        << name.toStdString() << "\"";
  }
}

// Tab onto the week's blocks moves the reader's focus with the ring, block to block.
TEST_F(ReaderInTheProgramsWindow, HearsTheWeekBlockTabReaches) {
  ASSERT_NO_FATAL_FAILURE(clickToday());
  env->goTo(QStringLiteral("calendar"));
  env->ui()->setCalendarModeText(QStringLiteral("week"));
  walk::settle();
  test::ScreenReader reader;
  const QString attached = reader.attach();
  ASSERT_TRUE(attached.isEmpty()) << attached.toStdString();
  QQuickItem* ring = walk::find(*window, QStringLiteral("blockFocus"));
  ASSERT_TRUE(ring);
  ring->forceActiveFocus(Qt::TabFocusReason);
  walk::settle();
  QStringList heard;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(ring->hasActiveFocus());
    const QRectF bounds = ring->property("bounds").toRectF();
    QQuickItem* block = walk::findWhere(*window, [&](QQuickItem* item) {
      return item->parentItem() == ring->parentItem() && item != ring &&
             QRectF(item->x(), item->y(), item->width(), item->height()) == bounds &&
             !spokenName(item).isEmpty();
    });
    ASSERT_TRUE(block) << "no block's button where the ring is";
    const QString name = spokenName(block);
    EXPECT_TRUE(reader.waitFor([&] { return folded(reader.lastFocus()) == name; }))
        << "on block " << i + 1 << " the reader is on \"" << reader.lastFocus().toStdString()
        << "\", not \"" << name.toStdString() << "\"";
    heard << name;
    xkey("Tab");
  }
  EXPECT_EQ(heard.removeDuplicates(), 0) << "Tab did not move from block to block";
}

// Return on a meeting of Today's agenda opens it in the Calendar with the keyboard in its panel:
// the reader hears a control of the panel, Tab and Shift+Tab go round the panel's own controls in
// the order they show, each named, and never out to the events beneath; Escape closes the panel
// and gives the keyboard and the reader to the event's own block in the week, or its row in the
// list.
TEST_F(ReaderInTheProgramsWindow, AnEventOpenedFromTodayHasTheKeyboardInItsPanel) {
  test::ScreenReader reader;
  const QString attached = reader.attach();
  ASSERT_TRUE(attached.isEmpty()) << attached.toStdString();
  for (const bool week : {true, false}) {
    SCOPED_TRACE(week ? "week" : "list");
    env->ui()->setCalendarModeText(week ? QStringLiteral("week") : QStringLiteral("list"));
    env->goTo(QStringLiteral("today"));
    walk::settle();
    QQuickItem* row = walk::findWhere(*window, [](QQuickItem* item) {
      const QVariantMap entry = item->property("entry").toMap();
      return item->objectName().startsWith(QLatin1String("agendaRow:")) && item->isVisible() &&
             entry.value(QStringLiteral("kind")).toString() == u"event" &&
             !entry.value(QStringLiteral("past")).toBool();
    });
    ASSERT_TRUE(row) << "no meeting ahead on Today's agenda";
    const QString eventId = row->property("entry").toMap().value(QStringLiteral("id")).toString();
    const QString title = row->property("entry").toMap().value(QStringLiteral("title")).toString();
    row->forceActiveFocus(Qt::TabFocusReason);
    walk::settle();
    ASSERT_NO_FATAL_FAILURE(xkey("Return"));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
          return env->ui()->place() == Place::calendar &&
                 env->ui()->selectedEventIdText() == eventId;
        },
        test::kEventWait))
        << "Return did not open the event in the Calendar";
    QQuickItem* panel = nullptr;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
          panel = walk::find(*window, QStringLiteral("eventPanel"));
          return panel && panel->isVisible() && walk::hasFocusIn(*window, panel);
        },
        test::kEventWait))
        << "the panel opened without the keyboard, which is on " << focusPath(*window);
    const QString first = spokenName(window->activeFocusItem());
    EXPECT_TRUE(reader.waitFor([&] { return folded(reader.lastFocus()) == first; }))
        << "the reader is on \"" << reader.lastFocus().toStdString() << "\", not \""
        << first.toStdString() << "\"";

    // Round the panel once: each stop named, in the order the panel shows them.
    std::vector<QQuickItem*> stops;
    for (int i = 0; i < 12; ++i) {
      QQuickItem* at = window->activeFocusItem();
      ASSERT_TRUE(walk::hasFocusIn(*window, panel))
          << "Tab left the panel for " << focusPath(*window);
      if (!stops.empty() && at == stops.front()) break;
      EXPECT_FALSE(spokenName(at).isEmpty())
          << "a stop of the panel has no name: " << focusPath(*window);
      stops.push_back(at);
      ASSERT_NO_FATAL_FAILURE(xkey("Tab"));
    }
    ASSERT_EQ(window->activeFocusItem(), stops.front()) << "Tab did not come round the panel";
    ASSERT_GE(stops.size(), 2u);
    for (size_t i = 1; i < stops.size(); ++i) {
      const QPointF a = stops[i - 1]->mapToScene(QPointF(0, 0));
      const QPointF b = stops[i]->mapToScene(QPointF(0, 0));
      EXPECT_TRUE(b.y() > a.y() + 1 || (std::abs(b.y() - a.y()) <= 14 && b.x() > a.x()))
          << spokenName(stops[i]).toStdString() << " comes after "
          << spokenName(stops[i - 1]).toStdString() << " but shows before it";
    }
    ASSERT_NO_FATAL_FAILURE(xkey("shift+Tab"));
    EXPECT_EQ(window->activeFocusItem(), stops.back())
        << "Shift+Tab left the panel for " << focusPath(*window);

    ASSERT_NO_FATAL_FAILURE(xkey("Escape"));
    EXPECT_EQ(env->ui()->selectedEventIdText(), QString()) << "Escape did not close the panel";
    if (week) {
      QQuickItem* ring = walk::find(*window, QStringLiteral("blockFocus"));
      ASSERT_TRUE(ring);
      ASSERT_TRUE(QTest::qWaitFor([&] { return ring->hasActiveFocus(); }, test::kEventWait))
          << "closing the panel gave the keyboard to " << focusPath(*window);
      EXPECT_EQ(ring->property("blockId").toString(), eventId)
          << "the keyboard is on another event";
    } else {
      ASSERT_TRUE(QTest::qWaitFor(
          [&] {
            QQuickItem* at = window->activeFocusItem();
            return at && at->objectName() == QStringLiteral("row-") + eventId;
          },
          test::kEventWait))
          << "closing the panel gave the keyboard to " << focusPath(*window);
    }
    EXPECT_TRUE(reader.waitFor([&] { return folded(reader.lastFocus()).contains(folded(title)); }))
        << "the reader is on \"" << reader.lastFocus().toStdString() << "\", not the event \""
        << title.toStdString() << "\"";
  }
}

// What the keyboard's focus does not show is announced: the place 1, 2 and 3 switch to, the
// conversation Return opens (its title), the toast of a change with its Undo.
TEST_F(ReaderInTheProgramsWindow, AnnouncesThePlaceTheOpenedConversationAndTheToast) {
  ASSERT_NO_FATAL_FAILURE(clickToday());
  test::ScreenReader reader;
  const QString attached = reader.attach();
  ASSERT_TRUE(attached.isEmpty()) << attached.toStdString();
  const auto announced = [&](const QString& text) { return toldAloud(reader, text); };
  for (const auto& [k, place] : {std::pair{Qt::Key_3, "Calendar"}, std::pair{Qt::Key_2, "Mail"},
                                 std::pair{Qt::Key_1, "Today"}}) {
    key(k);
    EXPECT_TRUE(announced(QLatin1String(place))) << place << " was not announced";
  }

  key(Qt::Key_2);
  key(Qt::Key_J);
  key(Qt::Key_Return);
  ASSERT_TRUE(QTest::qWaitFor([&] { return env->ui()->conversationOpen(); }, test::kEventWait));
  EXPECT_TRUE(announced(selectedSubject())) << "opening did not announce its title";

  key(Qt::Key_E);
  (void)QTest::qWaitFor(
      [&] {
        deliver();
        return !env->ui()->toastText().isEmpty();
      },
      test::kEventWait);
  const QString toast = env->ui()->toastText();
  ASSERT_FALSE(toast.isEmpty()) << "e showed no toast";
  ASSERT_TRUE(env->ui()->toastHasUndo());
  EXPECT_TRUE(announced(toast + QStringLiteral(", Undo"))) << "the toast was not announced";
}

// Today's "Show less" by keys folds the card and keeps the keyboard on the button: the reader is
// told its new name.
TEST_F(ReaderInTheProgramsWindow, HearsTheFoldButtonsNewNameAfterFolding) {
  ASSERT_NO_FATAL_FAILURE(clickToday());
  env->ui()->setTodayExpanded(true);
  walk::settle();
  QQuickItem* fold = walk::find(*window, QStringLiteral("foldButton"));
  ASSERT_TRUE(fold);
  fold->forceActiveFocus(Qt::TabFocusReason);
  test::ScreenReader reader;
  const QString attached = reader.attach();
  ASSERT_TRUE(attached.isEmpty()) << attached.toStdString();
  ASSERT_NO_FATAL_FAILURE(xkey("Return"));
  ASSERT_FALSE(env->ui()->todayExpanded());
  ASSERT_TRUE(fold->hasActiveFocus());
  const QString now = spokenName(fold);
  ASSERT_TRUE(now.startsWith(QStringLiteral("Show "))) << now.toStdString();
  EXPECT_TRUE(toldAloud(reader, now)) << "the reader was not told \"" << now.toStdString() << "\"";
}

// Switching into Mail makes the list and, with a conversation open, the reading pane; their rows
// keep coming while the list fills (here: mail arriving as the owner switches). A reader drops
// what comes inside such a burst or right behind it, so the place is announced only once the
// burst is through: nothing of the switch comes after the announcement. Calendar and Today are
// announced as before.
TEST_F(ReaderInTheProgramsWindow, AnnouncesMailOnceItsBurstIsThrough) {
  ASSERT_NO_FATAL_FAILURE(clickToday());
  key(Qt::Key_2);
  key(Qt::Key_J);
  key(Qt::Key_Return);
  ASSERT_TRUE(QTest::qWaitFor([&] { return env->ui()->conversationOpen(); }, test::kEventWait));
  key(Qt::Key_1);
  QTest::qWait(800);
  test::ScreenReader reader;
  const QString attached = reader.attach();
  ASSERT_TRUE(attached.isEmpty()) << attached.toStdString();
  const auto shownAt = [&](size_t from, const char* name) -> std::optional<size_t> {
    const auto& events = reader.heard();
    for (size_t i = from; i < events.size(); ++i) {
      const auto& e = events[i];
      if (e.type == QLatin1String("object:state-changed:showing") && e.detail == 1 && e.source &&
          e.source->role == QLatin1String("notification") && folded(e.source->name) == name)
        return i;
    }
    return std::nullopt;
  };

  size_t start = reader.heard().size();
  key(Qt::Key_2);
  // New mail comes in, a row every 150 ms for a second, at the top of Your turn.
  const auto all = store.all<Conversation>();
  const auto sample = std::find_if(all.begin(), all.end(), [](const Conversation& c) {
    return c.state == ConversationState::needsYou;
  });
  ASSERT_NE(sample, all.end());
  for (int i = 1; i <= 7; ++i) {
    Conversation c = *sample;
    c.id = "arriving-" + std::to_string(i);
    c.providerThreadId = c.id;
    c.subject = "Arriving " + std::to_string(i);
    c.lastMessageAt = addSeconds(clock.now(), 60.0 * i);
    store.save(c);
    deliver();
    QTest::qWait(150);
  }
  ASSERT_TRUE(reader.waitFor([&] { return shownAt(start, "Mail").has_value(); }))
      << "Mail was not announced";
  QTest::qWait(1000);
  (void)reader.heard();
  const auto& events = reader.heard();
  const size_t at = *shownAt(start, "Mail");
  size_t before = 0;
  for (size_t i = start; i < at; ++i)
    if (events[i].source && folded(events[i].source->name).contains(u"Arriving")) ++before;
  EXPECT_GT(before, 0u) << "the arriving rows were not heard before the announcement";
  for (size_t i = at + 1; i < events.size(); ++i) {
    const auto& e = events[i];
    const bool own = e.source && e.source->role == QLatin1String("notification");
    EXPECT_TRUE(own) << "after the announcement came " << e.type.toStdString() << " "
                     << (e.source ? e.source->say() : std::string("(gone)"));
  }

  for (const auto& [k, place] : {std::pair{Qt::Key_3, "Calendar"}, std::pair{Qt::Key_1, "Today"}}) {
    start = reader.heard().size();
    key(k);
    EXPECT_TRUE(reader.waitFor([&] { return shownAt(start, place).has_value(); }))
        << place << " was not announced";
  }
}

// An item outside every window is not said to appear: its state tells the reader it is invisible.
// A place's view taken apart sends dozens of these for parts a reader then finds gone, each a round
// trip for a busy reader while the next place's events wait. In the window it is heard appearing.
TEST_F(ReaderInTheProgramsWindow, AnItemOutsideTheWindowIsNotSaidToAppear) {
  test::ScreenReader reader;
  const QString attached = reader.attach();
  ASSERT_TRUE(attached.isEmpty()) << attached.toStdString();
  QQmlComponent component(qmlEngine(window));
  component.setData(
      "import QtQuick\nItem { width: 10; height: 10; Accessible.role: "
      "Accessible.StaticText; Accessible.name: \"Outside\" }",
      QUrl(QStringLiteral("qrc:/test/Outside.qml")));
  std::unique_ptr<QQuickItem> item(qobject_cast<QQuickItem*>(component.create()));
  ASSERT_TRUE(item) << component.errorString().toStdString();
  const auto appeared = [&] {
    int n = 0;
    for (const auto& e : reader.heard())
      if (e.type == QLatin1String("object:state-changed:showing") && e.detail == 1 && e.source &&
          folded(e.source->name) == u"Outside")
        ++n;
    return n;
  };
  item->setVisible(false);
  item->setVisible(true);
  item->setParentItem(window->contentItem());
  item->setVisible(false);
  item->setVisible(true);
  ASSERT_TRUE(reader.waitFor([&] { return appeared() > 0; })) << "in the window it was not heard";
  QTest::qWait(300);
  EXPECT_EQ(appeared(), 1) << "outside the window it was said to appear";
}

// Today's next event has its panel made ahead in a closed popover. A sync that renames the event
// changes what that panel would say, but a panel nobody sees announces nothing: it would speak
// over (or in place of) what the owner did. Opened, the panel says its event.
TEST_F(ReaderInTheProgramsWindow, AClosedEventPanelAnnouncesNothing) {
  ASSERT_NO_FATAL_FAILURE(clickToday());
  // A closed popover's content hangs outside the window's items.
  auto* panel = window->findChild<QQuickItem*>(QStringLiteral("briefPanel"));
  ASSERT_TRUE(panel) << "Today has no next event's panel";
  ASSERT_FALSE(panel->isVisible());
  const std::string id = panel->property("eventId").toString().toStdString();
  auto event = store.get<Event>(id);
  ASSERT_TRUE(event) << "the panel's event " << id << " is not stored";
  test::ScreenReader reader;
  const QString attached = reader.attach();
  ASSERT_TRUE(attached.isEmpty()) << attached.toStdString();
  event->title = "Renamed call";
  store.save(*event);
  deliver();
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return panel->property("spokenTitle").toString().contains(u"Renamed call"); },
      test::kEventWait))
      << "the panel did not take the new title";
  QTest::qWait(1500);
  for (const auto& e : reader.heard())
    EXPECT_FALSE(e.source && e.source->role == QLatin1String("notification") &&
                 e.source->name.contains(u"Renamed call"))
        << "the closed panel announced " << e.source->say();

  // Opened, it says its event; so does the calendar's panel beside the event.
  const auto said = [&] {
    int n = 0;
    for (const auto& e : reader.heard())
      if (e.type == QLatin1String("object:state-changed:showing") && e.detail == 1 && e.source &&
          e.source->role == QLatin1String("notification") &&
          e.source->name.startsWith(u"Renamed call"))
        ++n;
    return n;
  };
  env->ui()->setBriefEventIdText(QString::fromStdString(id));
  EXPECT_TRUE(reader.waitFor([&] { return said() == 1; })) << "the opened popover said nothing";
  env->ui()->setBriefEventIdText({});
  env->goTo(QStringLiteral("calendar"));
  walk::settle();
  env->ui()->setSelectedEventIdText(QString::fromStdString(id));
  EXPECT_TRUE(reader.waitFor([&] { return said() == 2; })) << "the calendar's panel said nothing";
}

// The snooze date sheet opens with the keyboard and the reader's focus on its day; Right moves the
// day and the reader hears the new one; the hour wheel's name carries the hour it shows.
TEST_F(ReaderInTheProgramsWindow, TheDateSheetTakesTheKeyboardAndItsArrowsMoveTheDay) {
  ASSERT_NO_FATAL_FAILURE(clickToday());
  env->goTo(QStringLiteral("mail"));
  for (const auto& c : env->conversations())
    if (c.state == ConversationState::needsYou) {
      env->selectConversation(QString::fromStdString(c.id), true);
      break;
    }
  walk::settle();
  test::ScreenReader reader;
  const QString attached = reader.attach();
  ASSERT_TRUE(attached.isEmpty()) << attached.toStdString();
  env->ui()->setSnoozeDatePicker(true);
  QQuickItem* grid = nullptr;
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return (grid = walk::find(*window, QStringLiteral("monthGrid"))) != nullptr; },
      test::kEventWait));
  walk::settle();
  ASSERT_TRUE(grid->hasActiveFocus()) << "the sheet opened without the keyboard on its day";
  const QString day = spokenName(grid);
  EXPECT_TRUE(reader.waitFor([&] { return folded(reader.lastFocus()) == day; }))
      << "the reader is on \"" << reader.lastFocus().toStdString() << "\", not \""
      << day.toStdString() << "\"";
  // Each arrow takes the reader's focus to the day it reaches: a reader speaks a new focus, where
  // it leaves a new name of the grid unsaid.
  for (const char* arrow : {"Right", "Down"}) {
    xkey(arrow);
    const QString next = spokenName(grid);
    EXPECT_NE(next.toStdString(), day.toStdString()) << arrow << " did not move the day";
    EXPECT_TRUE(reader.waitFor([&] { return folded(reader.lastFocus()) == next; }))
        << "after " << arrow << " the reader is on \"" << reader.lastFocus().toStdString()
        << "\", not \"" << next.toStdString() << "\"";
    EXPECT_TRUE(grid->hasActiveFocus()) << "the keyboard left the day";
  }

  QQuickItem* hour = walk::find(*window, QStringLiteral("hourWheel"));
  ASSERT_TRUE(hour);
  const int shown = hour->property("currentIndex").toInt();
  EXPECT_EQ(spokenName(hour).toStdString(),
            QStringLiteral("Hour, %1").arg(shown, 2, 10, QLatin1Char('0')).toStdString());
}

// The new event's "Starts" by keys: the reader is told the time each key sets (a combo box's new
// name a reader leaves unsaid), and the month and wheels are heard opening with the time they set.
TEST_F(ReaderInTheProgramsWindow, HearsTheTimeTheKeysSetInTheNewEventSheet) {
  ASSERT_NO_FATAL_FAILURE(clickToday());
  key(Qt::Key_3);
  test::ScreenReader reader;
  const QString attached = reader.attach();
  ASSERT_TRUE(attached.isEmpty()) << attached.toStdString();
  ASSERT_NO_FATAL_FAILURE(xkey("ctrl+shift+e"));
  QQuickItem* starts = nullptr;
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return (starts = walk::find(*window, QStringLiteral("startsPicker"))) != nullptr; },
      test::kEventWait));
  ASSERT_NO_FATAL_FAILURE(xkey("Tab"));
  ASSERT_TRUE(starts->hasActiveFocus()) << "Tab from the title did not reach Starts";
  const auto announced = [&](const QString& text) { return toldAloud(reader, text); };
  const auto shown = [&] {
    return folded(
        starts->findChild<QObject*>(QStringLiteral("pickerText"))->property("text").toString());
  };
  for (const char* k : {"Right", "Up", "shift+Down"}) {
    const QString before = shown();
    ASSERT_NO_FATAL_FAILURE(xkey(k));
    ASSERT_NE(shown(), before) << k << " did not move the time";
    EXPECT_TRUE(announced(QStringLiteral("Starts, ") + shown()))
        << "after " << k << " the reader was not told " << shown().toStdString();
  }
  ASSERT_NO_FATAL_FAILURE(xkey("space"));
  EXPECT_TRUE(reader.waitFor([&] {
    return folded(reader.lastFocus()) == QStringLiteral("Starts, ") + shown();
  })) << "the wheels opened unheard: the reader is on \""
      << reader.lastFocus().toStdString() << "\"";
}

// The new event sheet is a dialog the reader hears named "New event", and a start the keys move
// past the end takes the end along: the event keeps its hour, no end shows before its start.
TEST_F(ReaderInTheProgramsWindow, TheNewEventSheetIsNamedAndItsEndFollowsItsStart) {
  ASSERT_NO_FATAL_FAILURE(clickToday());
  key(Qt::Key_3);
  ASSERT_NO_FATAL_FAILURE(xkey("ctrl+shift+e"));
  QQuickItem* starts = nullptr;
  QQuickItem* ends = nullptr;
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        starts = walk::find(*window, QStringLiteral("startsPicker"));
        ends = walk::find(*window, QStringLiteral("endsPicker"));
        return starts && ends && starts->isVisible();
      },
      test::kEventWait));
  walk::settle();
  QString error;
  const auto tree = test::ScreenReader::tree(&error);
  ASSERT_TRUE(tree) << error.toStdString();
  int dialogs = 0;
  tree->each([&](const Heard& h) {
    if (h.role != u"dialog" || !h.has("showing")) return;
    ++dialogs;
    EXPECT_EQ(folded(h.name).toStdString(), "New event") << h.say();
  });
  EXPECT_EQ(dialogs, 1) << "the sheet is not one dialog";

  const auto at = [](QQuickItem* picker) {
    return picker->property("value").toDateTime().toSecsSinceEpoch();
  };
  ASSERT_EQ(at(ends) - at(starts), 3600);
  ASSERT_NO_FATAL_FAILURE(xkey("Tab"));
  ASSERT_TRUE(starts->hasActiveFocus()) << "Tab from the title did not reach Starts";
  // A day later: past the end, which moves with it.
  const qint64 start = at(starts);
  ASSERT_NO_FATAL_FAILURE(xkey("Right"));
  ASSERT_EQ(at(starts) - start, 24 * 3600) << "Right did not move the start a day";
  EXPECT_EQ(at(ends) - at(starts), 3600) << "the end did not follow the start";
  // Back a day: the end comes back with it, so a start tried later leaves no longer event.
  ASSERT_NO_FATAL_FAILURE(xkey("Left"));
  ASSERT_EQ(at(starts), start) << "Left did not move the start back a day";
  EXPECT_EQ(at(ends) - at(starts), 3600) << "the end did not come back with the start";
  ASSERT_NO_FATAL_FAILURE(xkey("Escape"));
}

// In an open conversation Tab goes on from the toolbar to the fold over the earlier messages and
// then to the prompt at the foot; the reader hears each as Tab reaches it. Return on the fold
// unfolds it and leaves the keyboard in the window; Space on the prompt opens the reply.
TEST_F(ReaderInTheProgramsWindow, TabReachesTheFoldAndTheReplyPromptAndTheirKeysAct) {
  ASSERT_NO_FATAL_FAILURE(clickToday());
  env->goTo(QStringLiteral("mail"));
  QQuickItem* fold = nullptr;
  QQuickItem* prompt = nullptr;
  for (const auto& c : env->conversations()) {
    env->selectConversation(QString::fromStdString(c.id), true);
    walk::settle();
    fold = walk::find(*window, QStringLiteral("fold"));
    prompt = walk::find(*window, QStringLiteral("restingComposer"));
    if (fold && fold->isVisible() && fold->isEnabled() && prompt) break;
    fold = nullptr;
  }
  ASSERT_TRUE(fold) << "no conversation of the sample folds an earlier message";
  test::ScreenReader reader;
  const QString attached = reader.attach();
  ASSERT_TRUE(attached.isEmpty()) << attached.toStdString();
  const auto heard = [&](QQuickItem* item) {
    const QString name = spokenName(item);
    return !name.isEmpty() && reader.waitFor([&] { return folded(reader.lastFocus()) == name; });
  };

  int foldAt = -1;
  for (int i = 0; i < 40 && foldAt < 0; ++i) {
    xkey("Tab");
    if (fold->hasActiveFocus()) foldAt = i;
    ASSERT_FALSE(prompt->hasActiveFocus()) << "Tab reached the prompt before the fold";
  }
  ASSERT_GE(foldAt, 0) << "Tab never reached \"" << spokenName(fold).toStdString() << "\"";
  EXPECT_TRUE(heard(fold)) << "on the fold the reader is on \"" << reader.lastFocus().toStdString()
                           << "\"";
  xkey("Return");
  EXPECT_TRUE(env->ui()->showEarlier()) << "Return on the fold did not unfold it";
  QQuickItem* now = window->activeFocusItem();
  EXPECT_TRUE(now && now != window->contentItem() && now->activeFocusOnTab())
      << "unfolding dropped the keyboard";

  bool reached = prompt->hasActiveFocus();
  for (int i = 0; i < 40 && !reached; ++i) {
    xkey("Tab");
    reached = prompt->hasActiveFocus();
  }
  ASSERT_TRUE(reached) << "Tab never reached \"" << spokenName(prompt).toStdString() << "\"";
  EXPECT_TRUE(heard(prompt)) << "on the prompt the reader is on \""
                             << reader.lastFocus().toStdString() << "\"";
  xkey("space");
  EXPECT_EQ(env->ui()->composer(), ComposerMode::reply) << "Space on the prompt opened no reply";
}

// Return on the whole-width list opens the conversation and puts that list out of sight: the
// keyboard goes with the selection to the list beside the conversation (or, with that list put
// away, to the conversation's first control), so the next Tab goes into the open conversation
// and not from a hidden list past it to the sidebar. Closing it hands the keyboard back.
TEST_F(ReaderInTheProgramsWindow, ReturnFromTheListLeavesTheKeyboardWhereTheOwnerSees) {
  ASSERT_NO_FATAL_FAILURE(clickToday());
  test::ScreenReader reader;
  const QString attached = reader.attach();
  ASSERT_TRUE(attached.isEmpty()) << attached.toStdString();
  for (const bool listPutAway : {false, true}) {
    SCOPED_TRACE(listPutAway ? "the list beside it put away" : "the list beside it shown");
    env->ui()->setMailListCollapsed(listPutAway);
    key(Qt::Key_2);
    key(Qt::Key_J);
    QQuickItem* full = walk::find(*window, QStringLiteral("mailList"));
    ASSERT_TRUE(full && full->hasActiveFocus()) << "j did not give the list the keyboard";
    key(Qt::Key_Return);
    ASSERT_TRUE(QTest::qWaitFor([&] { return env->ui()->conversationOpen(); }, test::kEventWait));
    walk::settle();
    QQuickItem* view = walk::find(*window, QStringLiteral("conversationView"));
    QQuickItem* compact = walk::find(*window, QStringLiteral("compactList"));
    ASSERT_TRUE(view && compact);
    QQuickItem* now = window->activeFocusItem();
    EXPECT_TRUE(now && now->isVisible()) << "the keyboard stayed on the hidden list";
    if (!listPutAway) {
      EXPECT_TRUE(compact->hasActiveFocus());
    }

    xkey("Tab");
    now = window->activeFocusItem();
    ASSERT_TRUE(now);
    EXPECT_TRUE(view->isAncestorOf(now))
        << "Tab went to \"" << spokenName(now).toStdString() << "\", not into the conversation";
    const QString name = spokenName(now);
    EXPECT_TRUE(!name.isEmpty() && reader.waitFor([&] {
      return folded(reader.lastFocus()) == name;
    })) << "the reader is on \""
        << reader.lastFocus().toStdString() << "\"";

    if (!listPutAway) {
      key(Qt::Key_J);
      ASSERT_TRUE(compact->hasActiveFocus());
      env->ui()->setConversationOpen(false);
      walk::settle();
      QTest::qWait(50);
      walk::settle();
      EXPECT_TRUE(full->hasActiveFocus()) << "closing the conversation left the keyboard behind";
    } else {
      env->ui()->setConversationOpen(false);
      env->ui()->setMailListCollapsed(false);
    }
    key(Qt::Key_1);
  }
}

// Every message a newsletter's page with a link.
class ReaderInAnHTMLBody : public ReaderInTheProgramsWindow {
 protected:
  void moreMail() override {
    auto messages = store.all<Message>();
    for (Message& m : messages)
      m.bodyHTML =
          "<h2>Quarterly figures</h2><p>Read the <a href=\"https://example.net/report\">full "
          "report</a> today.</p><h3>Next</h3><p>More soon.</p>";
    store.saveAll(messages);
  }
};

// While a body's page has the keyboard its letters are the page's (a reader's browse mode walks
// the page by h, k, e ...), never Norl's shortcuts: nothing is archived, snoozed or opened and
// the place stays. Escape gives the keyboard back to the list, where the letters are Norl's.
TEST_F(ReaderInAnHTMLBody, TheBodysLettersAreThePagesAndEscapeGivesNorlItsKeys) {
  ASSERT_NO_FATAL_FAILURE(clickToday());
  key(Qt::Key_2);
  key(Qt::Key_J);
  key(Qt::Key_Return);
  ASSERT_TRUE(QTest::qWaitFor([&] { return env->ui()->conversationOpen(); }, test::kEventWait));
  QQuickItem* body = nullptr;
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        body = walk::findWhere(*window, [](QQuickItem* item) {
          return item->objectName() == QLatin1String("bodyView") &&
                 item->property("loadProgress").toInt() == 100;
        });
        return body != nullptr;
      },
      test::kEventWait))
      << "the body never loaded";
  body->forceActiveFocus(Qt::TabFocusReason);
  walk::settle();
  ASSERT_TRUE(walk::hasFocusIn(*window, body));
  const auto open = env->ui()->selectedConversationId();
  ASSERT_TRUE(open);
  const auto stateOf = [&] { return store.get<Conversation>(*open)->state; };
  const auto state = stateOf();
  for (const int k : {Qt::Key_H, Qt::Key_K, Qt::Key_J, Qt::Key_E, Qt::Key_T, Qt::Key_S, Qt::Key_Y,
                      Qt::Key_D, Qt::Key_3, Qt::Key_Down}) {
    const std::string name = QKeySequence(k).toString().toStdString();
    key(k);
    deliver();
    EXPECT_EQ(env->ui()->place(), Place::mail) << name << " left Mail";
    EXPECT_EQ(env->ui()->selectedConversationId(), open) << name << " moved the selection";
    EXPECT_TRUE(env->ui()->conversationOpen()) << name << " closed the conversation";
    EXPECT_FALSE(env->ui()->snoozeOpen()) << name << " opened Later";
    EXPECT_EQ(stateOf(), state) << name << " acted on the conversation";
    EXPECT_TRUE(walk::hasFocusIn(*window, body)) << name << " took the keyboard from the page";
  }
  key(Qt::Key_Escape);
  EXPECT_FALSE(walk::hasFocusIn(*window, body)) << "Escape left the keyboard in the page";
  EXPECT_TRUE(env->ui()->conversationOpen()) << "Escape from the page closed the conversation";
  EXPECT_TRUE(walk::find(*window, QStringLiteral("compactList"))->hasActiveFocus())
      << "the list beside the conversation does not have the keyboard";
  key(Qt::Key_J);
  EXPECT_NE(env->ui()->selectedConversationId(), open) << "j is Norl's again";
}

// A conversation opened from the command bar (Ctrl+K, its subject, Return) leaves the keyboard
// where an open from the list does, on the list beside it, and the reader is told so, also once
// the body's page has loaded, never that the page has it; e, k and t then act as from the list.
TEST_F(ReaderInAnHTMLBody, AnOpenFromTheCommandBarIsHeardWhereTheKeyboardIs) {
  ASSERT_NO_FATAL_FAILURE(clickToday());
  test::ScreenReader reader;
  const QString attached = reader.attach();
  ASSERT_TRUE(attached.isEmpty()) << attached.toStdString();
  std::optional<Conversation> target;
  for (const auto& c : env->conversations())
    if (c.state == ConversationState::needsYou && !c.subject.empty()) {
      target = c;
      break;
    }
  ASSERT_TRUE(target) << "the sample has no conversation in Your turn";
  ASSERT_NO_FATAL_FAILURE(xkey("ctrl+k"));
  QQuickItem* field = nullptr;
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        field = walk::find(*window, QStringLiteral("commandField"));
        return field && field->property("editing").toBool();
      },
      test::kEventWait))
      << "Ctrl+K gave the command bar no keyboard";
  // Its subject up to the first letter a key cannot type.
  QString subject = QString::fromStdString(target->subject);
  for (qsizetype i = 0; i < subject.size(); ++i)
    if (subject[i].unicode() > 126) subject.truncate(i);
  typeInto(window, subject);
  walk::settle();
  const size_t beforeOpen = reader.heard().size();
  ASSERT_NO_FATAL_FAILURE(xkey("Return"));
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        return env->ui()->conversationOpen() && env->ui()->selectedConversationId() == target->id;
      },
      test::kEventWait))
      << "Return did not open \"" << target->subject << "\"";
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        return walk::findWhere(*window, [](QQuickItem* item) {
                 return item->objectName() == QLatin1String("bodyView") &&
                        item->property("loadProgress").toInt() == 100;
               }) != nullptr;
      },
      test::kEventWait))
      << "the body never loaded";
  walk::settle();
  QQuickItem* compact = walk::find(*window, QStringLiteral("compactList"));
  ASSERT_TRUE(compact);
  EXPECT_TRUE(compact->hasActiveFocus())
      << "the list beside the conversation does not have the keyboard, as after an open from it";
  const QString name = spokenName(window->activeFocusItem());
  ASSERT_FALSE(name.isEmpty()) << "the keyboard is on nothing a reader can name";
  EXPECT_TRUE(reader.waitFor([&] { return folded(reader.lastFocus()) == name; }))
      << "the reader is on \"" << reader.lastFocus().toStdString() << "\", not \""
      << name.toStdString() << "\"";
  const auto& all = reader.heard();
  for (size_t i = beforeOpen; i < all.size(); ++i)
    if (all[i].focuses() && all[i].source)
      EXPECT_NE(all[i].source->role.toStdString(), "document web")
          << "the reader was told the body's page has the keyboard";

  // The keys act as from the list: e archives the open conversation, j and k step and t goes to
  // the Calendar.
  key(Qt::Key_E);
  deliver();
  EXPECT_EQ(store.get<Conversation>(target->id)->state, ConversationState::done)
      << "e did not archive the open conversation";
  // j steps to the next conversation and k back, the list keeping the keyboard.
  const auto afterDone = env->ui()->selectedConversationId();
  key(Qt::Key_J);
  const auto next = env->ui()->selectedConversationId();
  EXPECT_NE(next, afterDone) << "j did not step";
  key(Qt::Key_K);
  EXPECT_EQ(env->ui()->selectedConversationId(), afterDone) << "k did not step back";
  EXPECT_TRUE(compact->hasActiveFocus()) << "the list lost the keyboard";
  EXPECT_EQ(env->ui()->place(), Place::mail);
  key(Qt::Key_T);
  EXPECT_EQ(env->ui()->place(), Place::calendar) << "t did not go to the Calendar";
}

// Tab into a body's page lands on its first link, and where the link goes is shown over the body
// and said to the reader.
TEST_F(ReaderInAnHTMLBody, ALinkWithTheKeyboardSaysWhereItGoes) {
  ASSERT_NO_FATAL_FAILURE(clickToday());
  test::ScreenReader reader;
  const QString attached = reader.attach();
  ASSERT_TRUE(attached.isEmpty()) << attached.toStdString();
  key(Qt::Key_2);
  key(Qt::Key_J);
  key(Qt::Key_Return);
  ASSERT_TRUE(QTest::qWaitFor([&] { return env->ui()->conversationOpen(); }, test::kEventWait));
  QQuickItem* body = nullptr;
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        body = walk::findWhere(*window, [](QQuickItem* item) {
          return item->objectName() == QLatin1String("bodyView") &&
                 item->property("loadProgress").toInt() == 100;
        });
        return body != nullptr;
      },
      test::kEventWait))
      << "the body never loaded";
  body->forceActiveFocus(Qt::TabFocusReason);
  walk::settle();
  const QString target = QStringLiteral("https://example.net/report");
  QQuickItem* shown = nullptr;
  EXPECT_TRUE(QTest::qWaitFor(
      [&] {
        shown = walk::findWhere(*window, [&](QQuickItem* item) {
          return item->objectName() == QLatin1String("linkTarget") && item->isVisible();
        });
        return shown != nullptr;
      },
      test::kEventWait))
      << "no link's address beside the body";
  if (shown) {
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(shown);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->text(QAccessible::Name), target);
  }
  EXPECT_TRUE(reader.waitFor([&] {
    for (const auto& e : reader.heard())
      if (e.type == QLatin1String("object:state-changed:showing") && e.detail == 1 && e.source &&
          e.source->role == QLatin1String("notification") &&
          folded(e.source->name) == QStringLiteral("Goes to ") + target)
        return true;
    return false;
  })) << "the reader was not told where the link goes";
  EXPECT_TRUE(walk::hasFocusIn(*window, body)) << "the page lost the keyboard";
}

// A long Your turn of unread mail: more rows than the list beside a conversation shows.
class ReaderThroughALongList : public ReaderInTheProgramsWindow {
 protected:
  virtual int moreCount() const { return 24; }
  void moreMail() override {
    std::vector<Conversation> more;
    std::vector<Message> messages;
    const auto all = store.all<Conversation>();
    const auto sample = std::find_if(all.begin(), all.end(), [](const Conversation& c) {
      return c.state == ConversationState::needsYou && c.messageCount > 0;
    });
    ASSERT_NE(sample, all.end());
    const auto letters = store.children<Message>(sample->id);
    for (int i = 1; i <= moreCount(); ++i) {
      Conversation c = *sample;
      c.id = "more-" + std::to_string(i);
      c.providerThreadId = c.id;
      c.subject = std::string("Invoice batch ") + (i < 10 ? "0" : "") + std::to_string(i);
      c.unread = true;
      c.lastMessageAt = addSeconds(clock.now(), -3600.0 * 30 - 600.0 * i);
      for (Message m : letters) {
        m.id = c.id + "-" + m.id;
        m.conversationId = c.id;
        m.providerMessageId = m.id;
        m.subject = c.subject;
        messages.push_back(std::move(m));
      }
      more.push_back(std::move(c));
    }
    store.saveAll(more);
    store.saveAll(messages);
  }
  // The last focus events the reader heard, for a failure's message.
  static std::string heardLately(test::ScreenReader& reader) {
    std::string out = "; it heard:";
    const auto& events = reader.heard();
    for (size_t i = events.size() > 12 ? events.size() - 12 : 0; i < events.size(); ++i)
      out += "\n  " + events[i].type.toStdString() + " " + std::to_string(events[i].detail) + " " +
             (events[i].source ? events[i].source->say() : std::string("(gone)"));
    return out;
  }
  // The compact list's row of the selected conversation, if it made one.
  QQuickItem* selectedRow() {
    QQuickItem* list = walk::find(*window, QStringLiteral("compactList"));
    const auto id = env->ui()->selectedConversationId();
    if (!list || !id) return nullptr;
    const QString name = QStringLiteral("compact-") + QString::fromStdString(*id);
    return walk::findWhere(*window, [&](QQuickItem* item) {
      return item->objectName() == name && item->isVisible() && list->isAncestorOf(item);
    });
  }
  // Whether the compact list shows the selected conversation's row whole.
  bool selectedRowInView() {
    QQuickItem* list = walk::find(*window, QStringLiteral("compactList"));
    QQuickItem* row = selectedRow();
    if (!list || !row) return false;
    const QRectF box = row->mapRectToItem(list, row->boundingRect());
    return box.top() >= -0.5 && box.bottom() <= list->height() + 0.5;
  }
};

// With a conversation open, j walks down unread mail: opening each marks it read, which rebuilds
// the rows. The list beside it keeps the open row in view, and a reader that takes its time over
// each event (reading the row, its list and the rows beside it) still finds the row j selected.
TEST_F(ReaderThroughALongList, KeepsTheListAndTheReaderOnTheOpenRow) {
  ASSERT_NO_FATAL_FAILURE(clickToday());
  test::ScreenReader reader;
  const QString attached = reader.attach(0.15);
  ASSERT_TRUE(attached.isEmpty()) << attached.toStdString();

  key(Qt::Key_2);
  ASSERT_EQ(env->ui()->place(), Place::mail);
  key(Qt::Key_J);
  key(Qt::Key_Return);
  ASSERT_TRUE(QTest::qWaitFor([&] { return env->ui()->conversationOpen(); }, test::kEventWait));
  int steps = 0;
  for (; steps < 14; ++steps) {
    const QString before = selectedSubject();
    key(Qt::Key_J);
    (void)QTest::qWaitFor([&] { return selectedSubject() != before; }, test::kEventWait);
    const QString subject = selectedSubject();
    ASSERT_NE(subject.toStdString(), before.toStdString()) << "j did not move the selection";
    // The row the reader was sent to, as the reader will ask it.
    const QPointer<QQuickItem> told = selectedRow();
    ASSERT_TRUE(told) << "the list shows no row for " << subject.toStdString();
    // Opening it marked it read: the rows are made again from the store.
    (void)QTest::qWaitFor(
        [&] {
          deliver();
          const auto c = store.get<Conversation>(*env->ui()->selectedConversationId());
          return c && !c->unread;
        },
        test::kEventWait);
    walk::settle();
    QTest::qWait(200);
    // A reader that reaches the row only now still finds it, the same one.
    EXPECT_TRUE(told && told == selectedRow())
        << "after " << steps + 1 << " j the row the reader was sent to is gone";
    // The list glides the row into view.
    EXPECT_TRUE(QTest::qWaitFor([&] { return selectedRowInView(); }, test::kEventWait))
        << "after " << steps + 1 << " j the list lost \"" << subject.toStdString()
        << "\" from view";
    EXPECT_TRUE(reader.waitFor([&] { return folded(reader.lastFocus()).contains(subject); }))
        << "after " << steps + 1 << " j the reader is on \"" << reader.lastFocus().toStdString()
        << "\", not \"" << subject.toStdString() << "\"" << heardLately(reader);
    if (HasFailure()) break;
  }
}

// A Your turn of seventy conversations: the one the owner opens stands far down the list beside it.
class ReaderThroughAVeryLongList : public ReaderThroughALongList {
 protected:
  int moreCount() const override { return 70; }
};

// Done (e), Not mine (n) and Later (s) on a conversation far down the list: its row leaves the
// list beside the open conversation, which keeps its place; the next conversation opens in view,
// its row keeps the keyboard and the ring, and the reader names it.
TEST_F(ReaderThroughAVeryLongList, TriageFarDownKeepsTheOwnersPlace) {
  ASSERT_NO_FATAL_FAILURE(clickToday());
  test::ScreenReader reader;
  const QString attached = reader.attach();
  ASSERT_TRUE(attached.isEmpty()) << attached.toStdString();
  key(Qt::Key_2);
  ASSERT_EQ(env->ui()->place(), Place::mail);
  const MailRowsModel& rows = *env->mailRowsModel();
  ASSERT_GT(rows.count(), 60);
  env->selectConversation(rows.idAt(44), true);
  walk::settle();
  // j takes the list beside the conversation to the next row, with the keyboard.
  key(Qt::Key_J);
  ASSERT_TRUE(QTest::qWaitFor([&] { return selectedRowInView(); }, test::kEventWait));
  QQuickItem* list = walk::find(*window, QStringLiteral("compactList"));
  ASSERT_TRUE(list && list->hasActiveFocus());

  // Where the keyboard is, for a failure's message.
  const auto keyboardOn = [&] {
    QQuickItem* now = window->activeFocusItem();
    return std::string(now ? now->metaObject()->className() : "nothing");
  };
  for (const int k : {Qt::Key_E, Qt::Key_N, Qt::Key_S, Qt::Key_E}) {
    const std::string name = QKeySequence(k).toString().toStdString();
    const QString gone = QString::fromStdString(*env->ui()->selectedConversationId());
    int at = 0;
    while (at < rows.count() && rows.idAt(at) != gone) ++at;
    ASSERT_GE(at, 40) << name;
    const QString next = rows.idAt(at + 1);
    const QString subject = subjectOf(next.toStdString());
    key(k);
    // Later opens the panel with the keyboard on its first time; Return takes it. The panel
    // gives its first time the keyboard a turn of the event loop after it opens: Return waits
    // for that, as an owner's eye would.
    if (k == Qt::Key_S) {
      ASSERT_TRUE(QTest::qWaitFor(
          [&] {
            QQuickItem* now = window->activeFocusItem();
            return now && walk::isType(now, QStringLiteral("SnoozeRow"));
          },
          test::kEventWait))
          << "Later's panel did not give its first time the keyboard";
      key(Qt::Key_Return);
    }
    // The change is stored and the rows are made again without it.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
          deliver();
          walk::settle();
          return rows.idAt(at) == next;
        },
        30000))
        << "after " << name << " the row stayed in the list"
        << (env->ui()->snoozeOpen()
                ? " (Later's panel is still open, the keyboard on " + keyboardOn() + ")"
                : std::string());
    walk::settle();
    EXPECT_EQ(env->ui()->selectedConversationId().value_or(""), next.toStdString()) << name;
    EXPECT_TRUE(env->ui()->conversationOpen()) << name;
    EXPECT_TRUE(QTest::qWaitFor([&] { return selectedRowInView(); }, test::kEventWait))
        << "after " << name << " the next row is out of sight";
    QQuickItem* row = selectedRow();
    ASSERT_TRUE(row) << name;
    EXPECT_TRUE(list->hasActiveFocus()) << "after " << name << " the list lost the keyboard";
    EXPECT_TRUE(row->property("readerFocus").toBool())
        << "after " << name << " no row has the keyboard";
    EXPECT_TRUE(reader.waitFor([&] { return folded(reader.lastFocus()).contains(subject); }))
        << "after " << name << " the reader is on \"" << reader.lastFocus().toStdString()
        << "\", not \"" << subject.toStdString() << "\"" << heardLately(reader);
    if (HasFailure()) break;
  }
}

// Later (s) on the very last row of the long list, ten times over: each time the panel opens with
// the keyboard on its first time, so Return and the arrows act there, and Escape hands the
// keyboard back to the list.
TEST_F(ReaderThroughAVeryLongList, LaterOnTheLastRowTakesTheKeyboardEveryTime) {
  ASSERT_NO_FATAL_FAILURE(clickToday());
  key(Qt::Key_2);
  ASSERT_EQ(env->ui()->place(), Place::mail);
  const MailRowsModel& rows = *env->mailRowsModel();
  ASSERT_GT(rows.count(), 60);
  // A reader follows, as the owner's did.
  test::ScreenReader reader;
  const QString attached = reader.attach();
  ASSERT_TRUE(attached.isEmpty()) << attached.toStdString();
  const auto inPanel = [&] {
    QQuickItem* now = window->activeFocusItem();
    return now && walk::isType(now, QStringLiteral("SnoozeRow"));
  };
  for (int round = 1; round <= 10; ++round) {
    SCOPED_TRACE(round);
    // In the list, and beside the open conversation.
    env->selectConversation(rows.idAt(rows.count() - 1), round % 2 == 0);
    walk::settle();
    key(Qt::Key_J);  // the last row stays selected; its list takes the keyboard
    // Later as the X server sends it.
    xkey("s");
    ASSERT_TRUE(QTest::qWaitFor(inPanel, test::kEventWait))
        << "Later's panel opened without the keyboard";
    // Nothing takes it away while the owner looks at the panel.
    for (int i = 0; i < 5; ++i) walk::settle();
    QTest::qWait(100);
    EXPECT_TRUE(inPanel()) << "the keyboard left the open panel";
    key(Qt::Key_Down);
    EXPECT_TRUE(inPanel()) << "Down left the panel";
    key(Qt::Key_Escape);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !env->ui()->snoozeOpen(); }, test::kEventWait));
    env->ui()->setConversationOpen(false);
    walk::settle();
  }
}

// j walks the full list far down, out of sight of the list beside a conversation; Return opens
// the conversation with its row in view in that list.
TEST_F(ReaderThroughAVeryLongList, ReturnFarDownOpensWithItsRowInView) {
  ASSERT_NO_FATAL_FAILURE(clickToday());
  key(Qt::Key_2);
  ASSERT_EQ(env->ui()->place(), Place::mail);
  for (int i = 0; i < 50; ++i) key(Qt::Key_J);
  ASSERT_FALSE(env->ui()->conversationOpen());
  const QString subject = selectedSubject();
  key(Qt::Key_Return);
  ASSERT_TRUE(QTest::qWaitFor([&] { return env->ui()->conversationOpen(); }, test::kEventWait));
  EXPECT_EQ(selectedSubject().toStdString(), subject.toStdString());
  EXPECT_TRUE(QTest::qWaitFor([&] { return selectedRowInView(); }, test::kEventWait))
      << "\"" << subject.toStdString() << "\" opened out of sight of the list beside it";
}

// On Today j and k step through the owner's-turn rows: the reader hears the row each selects.
TEST_F(ReaderInTheProgramsWindow, FollowsTheTodayRowsTheKeysSelect) {
  ASSERT_NO_FATAL_FAILURE(clickToday());

  test::ScreenReader reader;
  const QString attached = reader.attach();
  ASSERT_TRUE(attached.isEmpty()) << attached.toStdString();

  for (const int k : {Qt::Key_J, Qt::Key_J, Qt::Key_K}) {
    const std::string name = QKeySequence(k).toString().toStdString();
    const QString before = env->ui()->todaySelectionText();
    key(k);
    (void)QTest::qWaitFor([&] { return env->ui()->todaySelectionText() != before; },
                          test::kEventWait);
    const QString id = env->ui()->todaySelectionText();
    ASSERT_NE(id.toStdString(), before.toStdString()) << name << " did not move the selection";
    QQuickItem* row = walk::find(*window, QStringLiteral("needsRow:") + id);
    ASSERT_TRUE(row) << name << " selected a row Today does not show";
    QAccessibleInterface* said = QAccessible::queryAccessibleInterface(row);
    ASSERT_TRUE(said);
    const QString rowName = folded(said->text(QAccessible::Name));
    EXPECT_TRUE(reader.waitFor([&] { return folded(reader.lastFocus()) == rowName; }))
        << "after " << name << " the reader is on \"" << reader.lastFocus().toStdString()
        << "\", not \"" << rowName.toStdString() << "\"";
  }
}

}  // namespace
}  // namespace norl
