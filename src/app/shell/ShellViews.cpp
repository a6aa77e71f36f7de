/*
 * Builds the shell's QML views in two stages: a component is compiled once per engine and kind and
 * kept, then each call makes a new item from it. The application state is handed over after the
 * object exists but before its creation is completed.
 */
#include "app/shell/ShellViews.h"

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QVariantMap>

#include <map>
#include <memory>

#include "app/state/shared/AppEnvironment.h"

namespace norl {

namespace {

// Shown in the settings window until the settings screens exist.
constexpr char kSettingsStandIn[] = R"(import QtQuick
import Norl
Rectangle {
    required property AppEnvironment env
    color: T.window
    Text {
        anchors.centerIn: parent
        text: "Settings"
        font: T.title
        color: T.textSecondary
    }
}
)";

QQmlComponent* component(QQmlEngine& engine, ShellViews::Kind kind) {
  // One compiled component per engine and view.
  static std::map<std::pair<QQmlEngine*, ShellViews::Kind>, std::unique_ptr<QQmlComponent>> cache;
  auto key = std::make_pair(&engine, kind);
  auto& slot = cache[key];
  if (slot) return slot.get();
  slot = std::make_unique<QQmlComponent>(&engine);
  // The key holds the engine's address, so the entry must go with the engine: a later engine at
  // the same address would otherwise get a component bound to the dead one.
  QObject::connect(&engine, &QObject::destroyed, [key] { cache.erase(key); });
  if (kind == ShellViews::Kind::root) {
    slot->setData("import Norl\nRootView {}\n", QUrl(QStringLiteral("qrc:/norl-shell/RootViewHost.qml")));
  } else {
    slot->setData("import Norl\nSettingsRoot {}\n", QUrl(QStringLiteral("qrc:/norl-shell/SettingsRootHost.qml")));
    if (slot->isError()) {
      slot = std::make_unique<QQmlComponent>(&engine);
      slot->setData(kSettingsStandIn, QUrl(QStringLiteral("qrc:/norl-shell/SettingsStandIn.qml")));
    }
  }
  return slot.get();
}

}  // namespace

QQuickItem* ShellViews::create(QQmlEngine& engine, Kind kind, AppEnvironment& env,
                               QString* error) {
  QQmlComponent* c = component(engine, kind);
  if (c->isError()) {
    if (error) *error = c->errorString();
    return nullptr;
  }
  QObject* object = c->beginCreate(engine.rootContext());
  if (!object) {
    if (error) *error = c->errorString();
    return nullptr;
  }
  if (object->metaObject()->indexOfProperty("env") >= 0)
    c->setInitialProperties(object, {{QStringLiteral("env"), QVariant::fromValue(&env)}});
  c->completeCreate();
  auto* item = qobject_cast<QQuickItem*>(object);
  if (!item) {
    delete object;
    if (error) *error = QStringLiteral("the view is not an item");
    return nullptr;
  }
  // Explicit C++ ownership keeps the QML garbage collector from deleting an item that the caller
  // must delete.
  QQmlEngine::setObjectOwnership(item, QQmlEngine::CppOwnership);
  return item;
}

}  // namespace norl
