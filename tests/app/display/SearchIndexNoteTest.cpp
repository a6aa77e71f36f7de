// A store whose search index an earlier program made, opened in the window: the index is made
// again in the background while the window shows how far it is, searches through the command
// bar answer from the old index meanwhile, and the note goes once the new index is whole. A
// screen reader hears it start and end, not each step.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unicode/uversion.h>

#include <QQuickItem>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/display/LiveDisplay.h"
#include "app/display/ScreenReader.h"
#include "app/shell/KeyRouter.h"
#include "app/shell/NorlApp.h"
#include "app/state/shared/AppEnvironment.h"
#include "app/state/shell/UIState.h"
#include "app/support/Berlin.h"
#include "app/support/WindowWalk.h"
#include "core/models/Account.h"
#include "core/models/Conversation.h"
#include "core/store/EarlierSearchIndex.h"
#include "core/store/NorlStore.h"
#include "core/store/RawDb.h"
#include "core/sync/ProviderRegistry.h"
#include "core/sync/ServicesChanged.h"
#include "core/util/MainQueue.h"

namespace norl {
namespace {

using test::folded;
using test::Heard;
using test::LiveDisplay;
using test::ScreenReader;

// Holds the rebuild before its second batch until released: the first batch is in the new index.
struct SecondBatchGate {
  std::mutex mutex;
  std::condition_variable changed;
  int batches = 0;
  bool released = false;

  bool step(bool whole) {
    std::unique_lock guard(mutex);
    if (!whole && ++batches == 2) {
      changed.notify_all();
      changed.wait(guard, [&] { return released; });
    }
    return true;
  }
  void waitHeld() {
    std::unique_lock guard(mutex);
    changed.wait(guard, [&] { return batches >= 2; });
  }
  void release() {
    std::lock_guard guard(mutex);
    released = true;
    changed.notify_all();
  }
};

// Whether the reader was told the text by a notification appearing (what the program announces).
bool toldAloud(ScreenReader& reader, const QString& text) {
  return reader.waitFor([&] {
    for (const auto& e : reader.heard())
      if (e.type == QLatin1String("object:state-changed:showing") && e.detail == 1 && e.source &&
          e.source->role == QLatin1String("notification") && folded(e.source->name) == text)
        return true;
    return false;
  });
}

// How many notifications the reader was told whose text begins so.
int toldStartingWith(ScreenReader& reader, const QString& start) {
  int n = 0;
  for (const auto& e : reader.heard())
    if (e.type == QLatin1String("object:state-changed:showing") && e.detail == 1 && e.source &&
        e.source->role == QLatin1String("notification") && folded(e.source->name).startsWith(start))
      ++n;
  return n;
}

class SearchIndexNote : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!LiveDisplay::readerMissingReason().isEmpty())
      GTEST_SKIP() << LiveDisplay::readerMissingReason().toStdString();
    path = dir.filePath(QStringLiteral("norl.sqlite")).toStdString();
  }
  void TearDown() override {
    shell.reset();
    KeyRouter::shared().install(nullptr, nullptr);
    gate.release();
    env.reset();
    store.reset();
    NorlStore::onSearchRebuildBatch(nullptr);
  }

  // Enough conversations that the index is made again in several batches; one in Chinese, whose
  // words the earlier index cut only at spaces.
  void fill() {
    NorlStore first(path, queue);
    first.save(Account("acc", AccountKind::google, "me@example.com", "Work", AccountColor::work,
                       AccountStatus::ok, addSeconds(clock.now(), -86400 * 30)));
    std::vector<Conversation> all;
    for (int i = 0; i < 6000; ++i)
      all.push_back(conversation("c" + std::to_string(i),
                                 i % 100 == 7 ? "Budget review " + std::to_string(i)
                                              : "Quarterly notes " + std::to_string(i),
                                 i));
    all.push_back(conversation("cjk", "关于明天会议的安排", 6000));
    first.saveAll(all);
  }
  Conversation conversation(const std::string& id, const std::string& subject, int minutes) {
    return Conversation(id, "acc", "t-" + id, subject, {Person("Bo", "bo@example.net")}, "",
                        addSeconds(clock.now(), -60.0 * (6001 - minutes)), false,
                        ConversationState::needsYou, Actor::rule("Norl"),
                        std::vector<std::string>{}, false, 1, false);
  }
  void makeIndexTheOldWay() { test::makeSearchIndexTheOldWay(path); }
  void makeEnv() {
    AppEnvironment::Options options;
    options.clock = &clock;
    options.servicesChanged = &services;
    options.layout = std::make_shared<QSettings>(dir.filePath(QStringLiteral("layout.ini")),
                                                 QSettings::IniFormat);
    env = std::make_unique<AppEnvironment>(*store, registry, options);
  }
  void deliver() {
    clock.advance(0.06);
    queue.runReady();
    if (env) env->waitForReloads();
  }
  // The ids of the conversations the command bar shows now.
  std::vector<std::string> commandConversations() {
    std::vector<std::string> ids;
    for (const auto& item : env->commandItems())
      if (const auto* c = std::get_if<Conversation>(&item.payload)) ids.push_back(c->id);
    return ids;
  }
  // Types the query into the command bar's field, key by key, and waits until the bar shows
  // what the search found for it.
  bool searchFor(QQuickWindow* window, const QString& query) {
    env->ui()->setCommandText(QString());
    for (const QChar c : query) QTest::keyClick(window, c.toLatin1());
    return QTest::qWaitFor(
        [&] {
          deliver();
          return env->ui()->commandText() == query &&
                 env->commandRowsQuery() == query.toStdString() && !commandConversations().empty();
        },
        test::kEventWait);
  }
  // The note the item shows, when it shows one.
  static QQuickItem* find(QQuickItem* under, const QString& name) {
    if (under->objectName() == name) return under;
    for (QQuickItem* child : under->childItems())
      if (QQuickItem* found = find(child, name)) return found;
    return nullptr;
  }
  static QString shown(QQuickWindow* window, const char* name) {
    QQuickItem* item = find(window->contentItem(), QLatin1String(name));
    if (!item || !item->isVisible()) return {};
    const QVariant text =
        item->property("note").isValid() ? item->property("note") : item->property("text");
    return text.toString();
  }

  QTemporaryDir dir;
  std::string path;
  FixedClock clock{berlin(2026, 3, 25, 9, 18)};
  ManualMainQueue queue{clock};
  ServicesChanged services{queue};
  ProviderRegistry registry;
  SecondBatchGate gate;
  std::unique_ptr<NorlStore> store;
  std::unique_ptr<AppEnvironment> env;
  std::unique_ptr<NorlApp> shell;
};

TEST_F(SearchIndexNote, ShowsTheRemakingOfAnEarlierIndexUntilItIsWhole) {
  fill();
  makeIndexTheOldWay();
  NorlStore::onSearchRebuildBatch([this](bool whole) { return gate.step(whole); });
  store = std::make_unique<NorlStore>(path, queue);
  gate.waitHeld();
  makeEnv();
  shell = std::make_unique<NorlApp>(*env, false);
  shell->showMain();
  auto* window = qobject_cast<QQuickWindow*>(shell->mainWindow());
  ASSERT_TRUE(window);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window, test::kEventWait));
  env->go(Place::mail);
  walk::settle();

  // The sidebar tells how far the index is: part of it, not all.
  const QRegularExpression progress(QStringLiteral("^Indexing mail for search: (\\d+)%$"));
  QString note;
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        note = shown(window, "searchIndexNote");
        return !note.isEmpty();
      },
      test::kEventWait))
      << "the window shows nothing of the index being made; the note is \""
      << env->searchIndexNote().toStdString() << "\"";
  const auto percent = progress.match(note);
  ASSERT_TRUE(percent.hasMatch()) << note.toStdString();
  EXPECT_GT(percent.captured(1).toInt(), 0) << note.toStdString();
  EXPECT_LT(percent.captured(1).toInt(), 100) << note.toStdString();

  ScreenReader reader;
  const QString attached = reader.attach();
  ASSERT_TRUE(attached.isEmpty()) << attached.toStdString();
  {
    QString error;
    const std::optional<Heard> tree = ScreenReader::tree(&error);
    ASSERT_TRUE(tree) << error.toStdString();
    EXPECT_TRUE(tree->first([&](const Heard& h) { return folded(h.name) == note; }))
        << "the reader cannot read " << note.toStdString();
  }

  // Searching meanwhile answers from the old index, and the bar tells the index is being made.
  window->requestActivate();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window, test::kEventWait));
  env->openCommandBar();
  walk::settle();
  ASSERT_TRUE(searchFor(window, QStringLiteral("budget")));
  for (const std::string& id : commandConversations())
    EXPECT_EQ(std::stoi(id.substr(1)) % 100, 7) << id;
  EXPECT_TRUE(shown(window, "commandIndexNote").startsWith(QStringLiteral("Indexing mail")));

  // Made whole: the notes go, the reader hears so once, and the new index answers.
  gate.release();
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        deliver();
        return env->searchIndexNote().isEmpty();
      },
      test::kEventWait));
  walk::settle();
  EXPECT_TRUE(shown(window, "searchIndexNote").isEmpty());
  EXPECT_TRUE(shown(window, "commandIndexNote").isEmpty());
  EXPECT_TRUE(toldAloud(reader, QStringLiteral("Mail is indexed for search")));
  EXPECT_EQ(toldStartingWith(reader, QStringLiteral("Indexing mail")), 0)
      << "the reader was told the steps";
  env->ui()->setCommandText(QStringLiteral("会议"));
  EXPECT_TRUE(QTest::qWaitFor(
      [&] {
        deliver();
        return commandConversations() == std::vector<std::string>{"cjk"};
      },
      test::kEventWait))
      << "the new index does not answer";
}

}  // namespace
}  // namespace norl
