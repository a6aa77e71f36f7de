#include "app/state/mail/BodyViews.h"

#include <QQmlEngine>
#include <QQuickItem>

#include "app/state/mail/MailBody.h"
#include "core/util/Log.h"

namespace norl {

namespace {
constexpr const char* kKeeperName = "norl-body-views";
}

BodyViews::BodyViews(QQmlEngine& engine) : QObject(&engine), component_(&engine) {
  setObjectName(QLatin1String(kKeeperName));
  // Made from the engine's root context, so a view's context is its own and lasts as long as it.
  component_.setData("import Norl\nBodyView {}\n", QUrl(QStringLiteral("qrc:/norl-mail/BodyViewHost.qml")));
}

BodyViews& BodyViews::of(QQmlEngine& engine) {
  if (auto* keeper = engine.findChild<BodyViews*>(QLatin1String(kKeeperName), Qt::FindDirectChildrenOnly))
    return *keeper;
  return *new BodyViews(engine);
}

BodyViews* BodyViews::create(QQmlEngine* qml, QJSEngine*) {
  BodyViews* keeper = &of(*qml);
  QQmlEngine::setObjectOwnership(keeper, QQmlEngine::CppOwnership);
  return keeper;
}

QQuickItem* BodyViews::show(QQuickItem* frame, MailBody* body) {
  if (!frame || !body) return nullptr;
  QObject* made = component_.createWithInitialProperties({{QStringLiteral("body"), QVariant::fromValue(body)}});
  auto* view = qobject_cast<QQuickItem*>(made);
  if (!view) {
    delete made;
    Log::ui.error("A mail body's web view could not be made: %{public}s", component_.errorString().toStdString());
    return nullptr;
  }
  QQmlEngine::setObjectOwnership(view, QQmlEngine::CppOwnership);
  view->setParent(this);
  view->setParentItem(frame);
  return view;
}

void BodyViews::drop(QQuickItem* view) {
  if (!view || view->parent() != this) return;
  view->setProperty("body", QVariant::fromValue<QObject*>(nullptr));
  QMetaObject::invokeMethod(view, "stop");
  view->setVisible(false);
  view->setParentItem(nullptr);
  // Not at once: the call may come from inside one of the view's own signals.
  view->deleteLater();
}

int BodyViews::held() const {
  return static_cast<int>(findChildren<QQuickItem*>(Qt::FindDirectChildrenOnly).size());
}

}  // namespace norl
