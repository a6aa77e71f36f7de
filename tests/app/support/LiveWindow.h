#pragma once

// The sample workspace in the live main window, with the agent server behind it: the fixture of
// the walks through the window, offscreen and on a real display.

#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <memory>

#include "agents/server/AgentSecrets.h"
#include "agents/server/AgentServer.h"
#include "app/design/DesignSystem.h"
#include "app/shell/PreviewServices.h"
#include "app/shell/ShellViews.h"
#include "app/state/shared/AppContext.h"
#include "app/state/shell/UIState.h"
#include "app/support/AppFixture.h"
#include "app/support/WindowWalk.h"
#include "core/demo/DemoData.h"
#include "core/models/Conversation.h"

namespace norl {

class LiveWindow : public AppFixture {
 protected:
  // A weekday morning, so the sample day has meetings ahead and the snooze panel its presets.
  LiveWindow() { clock.set(berlin(2026, 3, 25, 9, 18)); }

  void SetUp() override {
    if (sample) DemoData::seed(store, clock.now());
    makeEnv();
    server = AgentServer::make(env->workspace(), secrets, serverOptions);
    env->setAgentServer(server);
    env->setRoutine(std::make_shared<PreviewRoutine>(store));
    AppContext::shared().setEnv(env.get());
    DesignSystem::install(engine);
    QString error;
    view.reset(ShellViews::create(engine, ShellViews::Kind::root, *env, &error));
    ASSERT_TRUE(view) << error.toStdString();
    window.resize(1240, 780);
    view->setParentItem(window.contentItem());
    view->setSize(QSizeF(1240, 780));
    window.show();
    // Bounded far beyond a busy machine's time: only a window that never shows reaches it.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, 60000));
    settle();
  }
  void TearDown() override {
    view.reset();
    AppContext::shared().setEnv(nullptr);
    if (server) server->stop();
  }

  UIState& ui() { return *env->ui(); }
  // The settings window's content in place of the main view, as large as the window; empty when
  // it shows, else why not.
  QString showSettings() {
    view.reset();
    QString error;
    view.reset(ShellViews::create(engine, ShellViews::Kind::settings, *env, &error));
    if (!view) return error.isEmpty() ? QStringLiteral("no settings view") : error;
    view->setParentItem(window.contentItem());
    view->setSize(QSizeF(window.size()));
    return {};
  }
  // The settings page of that tab in a window tall enough for the whole page, so the rows at its
  // foot take clicks; empty when it shows, else why not.
  QString showTallSettings(const char* tab) {
    window.resize(1240, 2400);
    if (const QString error = showSettings(); !error.isEmpty()) return error;
    ui().setSettingsTabText(QString::fromLatin1(tab));
    settle();
    return {};
  }
  void settle() { walk::settle(); }
  // Lets what the window dropped be deleted (deferred deletes run only from an event loop).
  void drain() {
    QTest::qWait(20);
    settle();
  }
  QQuickItem* find(const QString& name) { return walk::find(window, name); }
  // The item of that name once it shows (a layer fading in becomes visible at its first frame).
  QQuickItem* waitFor(const QString& name) {
    QQuickItem* found = nullptr;
    (void)QTest::qWaitFor([&] { return (found = find(name)) != nullptr; }, 2000);
    settle();
    return found;
  }
  QQuickItem* findType(const QString& type) { return walk::findType(window, type); }
  // Whether the keyboard reaches the item within a moment (a field may take it a frame late).
  bool takesTheKeyboard(QQuickItem* item) {
    return QTest::qWaitFor([&] { return hasFocusIn(item); }, 1000);
  }
  void click(QQuickItem* item, QPointF at) {
    QTest::mouseClick(&window, Qt::LeftButton, {}, item->mapToScene(at).toPoint());
    settle();
  }
  void key(Qt::Key k, Qt::KeyboardModifiers modifiers = {}) {
    QTest::keyClick(&window, k, modifiers);
    settle();
  }
  bool hasFocusIn(QQuickItem* item) { return walk::hasFocusIn(window, item); }
  QString firstNeedsYou() {
    for (const auto& c : env->conversations())
      if (c.state == ConversationState::needsYou) return QString::fromStdString(c.id);
    return {};
  }

  std::shared_ptr<AgentSecretStoring> secrets = std::make_shared<MemoryAgentSecrets>();
  // Set in a fixture's constructor: without the sample data the window opens on the first run.
  bool sample = true;
  // Set in a fixture's constructor: SetUp makes the server with them.
  AgentServer::Options serverOptions;
  std::shared_ptr<AgentServer> server;
  QQmlEngine engine;
  QQuickWindow window;
  std::unique_ptr<QQuickItem> view;
};

}  // namespace norl
