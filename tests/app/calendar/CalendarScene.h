#pragma once

// The Calendar place's views in a real window over a real in-memory store: calendars and events
// saved by the test, the views made from QML text, rendered offscreen with the software scene
// graph. The clock is fixed in Berlin (AppFixture).

#include <QtQml/qqmlextensionplugin.h>
#include <QCoreApplication>
#include <QImage>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

#include <memory>
#include <string>
#include <vector>

#include "app/design/DesignSystem.h"
#include "app/design/Token.h"
#include "app/support/AppFixture.h"

namespace norl {

class CalendarScene : public AppFixture {
 protected:
  ~CalendarScene() override {
    if (item) delete item;
    window.reset();
  }

  CalendarInfo calendarOf(const std::string& id, const std::string& accountId, AccountColor color,
                          CalendarSource source = CalendarSource::google) {
    CalendarInfo c(id, accountId, id, "Cal " + id, color, true, source);
    store.save(c);
    return c;
  }
  Event event(const std::string& id, Date start, Date end, const std::string& calendarId = "work") {
    Event e(id, calendarId, "", "Event " + id, start, end, false, {}, std::nullopt, false);
    store.save(e);
    return e;
  }

  // Makes `qml` (a type of the Norl module with its properties) with `env` set, in a window of
  // width by height.
  QQuickItem* show(const QString& qml, int width = 1100, int height = 760) {
    DesignSystem::install(engine);
    QQmlComponent component(&engine);
    component.setData(("import QtQuick\nimport Norl\n" + qml).toUtf8(), QUrl());
    QObject* made = component.createWithInitialProperties(
        {{QStringLiteral("env"), QVariant::fromValue(env.get())}});
    errors = component.errorString();
    item = qobject_cast<QQuickItem*>(made);
    if (!item) return nullptr;
    window = std::make_unique<QQuickWindow>();
    window->resize(width, height);
    item->setParentItem(window->contentItem());
    item->setSize(QSizeF(width, height));
    window->show();
    settle();
    return item;
  }
  // Lets bindings, queued calls and a frame or two run.
  void settle() {
    for (int i = 0; i < 5; ++i) {
      QCoreApplication::processEvents();
      if (window) window->grabWindow();
    }
    QCoreApplication::processEvents();
  }
  QImage grab() { return window->grabWindow(); }
  // The first item of that name in the window's item tree (delegates included).
  QQuickItem* find(const QString& name) const {
    return window ? findIn(window->contentItem(), name) : nullptr;
  }
  static QQuickItem* findIn(QQuickItem* at, const QString& name) {
    if (at->objectName() == name) return at;
    for (QQuickItem* child : at->childItems())
      if (QQuickItem* found = findIn(child, name)) return found;
    return nullptr;
  }

  QQmlEngine engine;
  std::unique_ptr<QQuickWindow> window;
  QQuickItem* item = nullptr;
  QString errors;
};

}  // namespace norl
