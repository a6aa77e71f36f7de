#pragma once

// What the Mail list shows besides its rows: the tabs, the scope menu, the empty state, the
// footer, the context menu's items, and the acts of the header and the menu. Worked out again
// whenever one of its inputs may have changed.

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QPointer>
#include <QVariantList>

#include "app/state/shared/AppEnvironment.h"

namespace norl {

class MailScreen : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(norl::AppEnvironment* env READ env WRITE setEnv NOTIFY envChanged)
  // Tabs as { value, title, count }, count absent for Everything.
  Q_PROPERTY(QVariantList fullTabs READ fullTabs NOTIFY changed)
  Q_PROPERTY(QVariantList compactTabs READ compactTabs NOTIFY changed)
  Q_PROPERTY(QString scopeLabel READ scopeLabel NOTIFY changed)
  // The scope menu's accounts as { id, title }.
  Q_PROPERTY(QVariantList scopeItems READ scopeItems NOTIFY changed)
  Q_PROPERTY(QString emptyTitle READ emptyTitleText NOTIFY changed)
  Q_PROPERTY(QString emptyDetail READ emptyDetailText NOTIFY changed)
  Q_PROPERTY(QString footerText READ footerTextNow NOTIFY changed)
  // Footer hints as { keys: [..], label }.
  Q_PROPERTY(QVariantList footerHints READ footerHintList NOTIFY changed)
  Q_PROPERTY(int rowCount READ rowCount NOTIFY changed)

 public:
  explicit MailScreen(QObject* parent = nullptr) : QObject(parent) {}

  [[nodiscard]] AppEnvironment* env() const { return env_; }
  void setEnv(AppEnvironment* env);

  [[nodiscard]] QVariantList fullTabs() const { return tabs(false); }
  [[nodiscard]] QVariantList compactTabs() const { return tabs(true); }
  [[nodiscard]] QString scopeLabel() const;
  [[nodiscard]] QVariantList scopeItems() const;
  [[nodiscard]] QString emptyTitleText() const;
  [[nodiscard]] QString emptyDetailText() const;
  [[nodiscard]] QString footerTextNow() const;
  [[nodiscard]] QVariantList footerHintList() const;
  [[nodiscard]] int rowCount() const;

  // The context menu of a row whose conversation copy is in `state`: { id, title } items.
  Q_INVOKABLE QVariantList menuItems(const QString& state) const;
  // Does what the menu item `id` says for the conversation.
  Q_INVOKABLE void menuAction(const QString& id, const QString& conversationId);
  // The new-message button: closes the overlays, then asks for the new-message sheet.
  Q_INVOKABLE void newMessage();
  // The scope menu: an empty id is all accounts.
  Q_INVOKABLE void chooseScope(const QString& accountId);
  Q_INVOKABLE void chooseFilter(const QString& filter);

 Q_SIGNALS:
  void envChanged();
  void changed();

 private:
  [[nodiscard]] QVariantList tabs(bool compact) const;

  QPointer<AppEnvironment> env_;
};

}  // namespace norl
