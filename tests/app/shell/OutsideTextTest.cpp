// Text that comes from outside (names, subjects, snippets, attachment names, Today items, events,
// agents and their notes) is shown as text in every place of the live window: a sender named
// `Rich<img src="http://...">` shows those characters and makes no request. Qt's text items read
// such a text as rich text unless told otherwise, and fetch its images through the engine's own
// network access, where no content policy of the message body applies.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/design/DesignSystem.h"
#include "app/shell/ShellViews.h"
#include "app/state/shared/AppContext.h"
#include "app/state/shell/UIState.h"
#include "app/support/AppFixture.h"
#include "core/demo/DemoData.h"
#include "core/models/ActivityEntry.h"
#include "core/models/AgentRecord.h"
#include "core/models/CalendarInfo.h"
#include "core/models/ContextChip.h"
#include "core/models/Conversation.h"
#include "core/models/Draft.h"
#include "core/models/Event.h"
#include "core/models/Handoff.h"
#include "core/models/Message.h"
#include "core/models/TodayItem.h"
#include "support/HostileServer.h"

namespace norl {
namespace {

// Items that show only the program's own text and need markup (a link inside a sentence).
const std::set<QString> kRichAllowed{QStringLiteral("GoogleDataNotice")};

// The QML type an item was declared as ("NorlMenuItem"), or its C++ class for a plain Text.
QString typeName(const QObject* item) {
  const QString name = QString::fromLatin1(item->metaObject()->className());
  const qsizetype cut = name.indexOf(QLatin1String("_QMLTYPE"));
  return cut < 0 ? name : name.left(cut);
}

class OutsideText : public AppFixture {
 protected:
  OutsideText() { clock.set(berlin(2026, 3, 25, 9, 18)); }

  void SetUp() override {
    DemoData::seed(store, clock.now());
    makeHostile();
    makeEnv();
    AppContext::shared().setEnv(env.get());
    DesignSystem::install(engine);
    window.resize(1240, 780);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  }
  void TearDown() override {
    view.reset();
    AppContext::shared().setEnv(nullptr);
  }

  // Every text of the sample world from outside gets markup that would fetch an image from the
  // loopback server, named after the field it is in, and a bold word.
  std::string hostile(const std::string& field) const {
    return "Rich<img src=\"" + server.url("/" + field + ".png") + "\"><b>bold</b>";
  }
  void mark(std::string& text, const std::string& field) const { text += " " + hostile(field); }
  void mark(std::optional<std::string>& text, const std::string& field) const {
    text = text.value_or("") + " " + hostile(field);
  }
  void mark(Person& person, const std::string& field) const { mark(person.name, field); }

  void makeHostile() {
    auto conversations = store.all<Conversation>();
    for (auto& c : conversations) {
      mark(c.subject, "subject");
      mark(c.snippet, "snippet");
      for (Person& p : c.participants) mark(p, "participant");
      mark(c.reason, "reason");
      mark(c.note, "note");
      mark(c.kindLabel, "kind");
      if (c.actionLabel) mark(c.actionLabel, "action");
      c.hasAttachments = true;
    }
    store.saveAll(conversations);
    auto messages = store.all<Message>();
    for (auto& m : messages) {
      mark(m.from, "sender");
      for (Person& p : m.to) mark(p, "recipient");
      mark(m.subject, "message-subject");
      mark(m.bodyText, "body-text");
      m.attachments.push_back(
          AttachmentRef{"a-" + m.id, "Rich<img src=\"" + server.url("/attachment.png") + "\">.pdf",
                        "application/pdf", 2048, std::nullopt});
    }
    store.saveAll(messages);
    auto today = store.all<TodayItem>();
    for (auto& t : today) {
      mark(t.title, "today-title");
      mark(t.detail, "today-detail");
      if (t.actionLabel) mark(t.actionLabel, "today-action");
    }
    store.saveAll(today);
    auto events = store.all<Event>();
    for (auto& e : events) {
      mark(e.title, "event-title");
      mark(e.location, "event-location");
      mark(e.notes, "event-notes");
      mark(e.brief, "event-brief");
      for (Attendee& a : e.attendees) mark(a.person, "attendee");
      if (e.organizer) mark(*e.organizer, "organizer");
    }
    store.saveAll(events);
    auto agents = store.all<AgentRecord>();
    for (auto& a : agents) mark(a.name, "agent");
    store.saveAll(agents);
    auto activity = store.all<ActivityEntry>();
    for (auto& a : activity) mark(a.summary, "activity");
    store.saveAll(activity);
    auto calendars = store.all<CalendarInfo>();
    for (auto& c : calendars) mark(c.name, "calendar");
    store.saveAll(calendars);
    auto chips = store.all<ContextChip>();
    for (auto& c : chips) mark(c.text, "chip");
    store.saveAll(chips);
    auto drafts = store.all<Draft>();
    for (auto& d : drafts) {
      mark(d.subject, "draft-subject");
      mark(d.body, "draft-body");
      for (Person& p : d.to) mark(p, "draft-to");
    }
    store.saveAll(drafts);
    auto handoffs = store.all<Handoff>();
    for (auto& h : handoffs) {
      mark(h.instruction, "handoff");
      for (HandoffStep& s : h.steps) mark(s.text, "handoff-step");
      if (h.resultNote) mark(h.resultNote, "handoff-result");
      if (h.error) mark(h.error, "handoff-error");
    }
    store.saveAll(handoffs);
  }

  void showView(ShellViews::Kind kind) {
    view.reset();
    settle();
    QString error;
    view.reset(ShellViews::create(engine, kind, *env, &error));
    ASSERT_TRUE(view) << error.toStdString();
    view->setParentItem(window.contentItem());
    view->setSize(QSizeF(window.size()));
    settle();
  }
  void settle() {
    for (int i = 0; i < 5; ++i) {
      QCoreApplication::processEvents();
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
  }
  // Lets a place lay out and any image request it would make go out.
  void arrive() {
    deliver();
    settle();
    QTest::qWait(150);
    settle();
  }

  // Looks at every text item of the window as the place shows it: each must be plain unless it is
  // one of ours that needs markup. Notes the texts seen.
  void look(const std::string& place) {
    SCOPED_TRACE(place);
    arrive();
    int texts = 0;
    std::function<void(QQuickItem*)> walk = [&](QQuickItem* item) {
      if (item->inherits("QQuickText") || item->inherits("QQuickTextEdit")) {
        ++texts;
        const QString text = item->property("text").toString();
        if (text.contains(QLatin1String("Rich<img"))) shownLiterally.insert(place);
        const bool plain = item->property("textFormat").toInt() == Qt::PlainText;
        if (!plain && !kRichAllowed.contains(typeName(item))) {
          const QQmlContext* context = qmlContext(item);
          ADD_FAILURE() << "not plain text: " << typeName(item).toStdString() << " in "
                        << (context ? context->baseUrl().fileName().toStdString() : "?")
                        << " showing \"" << text.left(80).toStdString() << "\"";
        }
      }
      for (QQuickItem* child : item->childItems()) walk(child);
    };
    walk(window.contentItem());
    EXPECT_GT(texts, 0);
  }

  test::HostileServer server;
  QQmlEngine engine;
  QQuickWindow window;
  std::unique_ptr<QQuickItem> view;
  std::set<std::string> shownLiterally;  // places where the markup showed as characters
};

// Every place of both windows over a sample world whose outside texts all carry markup.
TEST_F(OutsideText, EveryPlaceShowsOutsideTextAsTextAndFetchesNothing) {
  showView(ShellViews::Kind::root);
  UIState& ui = *env->ui();
  look("today");

  ui.setPlaceText(QStringLiteral("mail"));
  for (const char* filter : {"needsYou", "waiting", "fyi", "everything"}) {
    ui.setMailFilterText(QString::fromLatin1(filter));
    look(std::string("mail list ") + filter);
  }
  // Each conversation with its messages, attachments, note and chips.
  std::vector<std::string> ids;
  for (const Conversation& c : env->conversations()) ids.push_back(c.id);
  ASSERT_FALSE(ids.empty());
  for (const std::string& id : ids) {
    env->openConversationById(QString::fromStdString(id));
    look("conversation " + id);
  }
  ui.setCommandBarOpen(true);
  look("command bar");
  ui.setCommandText(QStringLiteral("Rich"));
  env->waitForCommandRows();
  look("command bar search");
  ui.setCommandBarOpen(false);

  ui.setPlaceText(QStringLiteral("calendar"));
  for (const char* mode : {"week", "day", "list"}) {
    ui.setCalendarModeText(QString::fromLatin1(mode));
    look(std::string("calendar ") + mode);
  }
  ui.setCalendarModeText(QStringLiteral("week"));
  ui.setSelectedEventIdText(QStringLiteral("e-investor"));
  look("event panel");

  showView(ShellViews::Kind::settings);
  for (const char* tab : {"accounts", "calendars", "agents", "sources", "activity", "general"}) {
    ui.setSettingsTabText(QString::fromLatin1(tab));
    look(std::string("settings ") + tab);
  }

  QTest::qWait(300);
  std::string asked;
  for (const auto& r : server.requests()) asked += " " + r.path;
  EXPECT_EQ(server.requests().size(), 0u) << "requests for:" << asked;
  for (const char* place : {"today", "mail list needsYou", "event panel", "settings agents"})
    EXPECT_TRUE(shownLiterally.contains(place)) << place << " shows the markup as characters";
}

}  // namespace
}  // namespace norl
