#pragma once

// What the command bar shows and does, for QML: its rows in sections with the highlighted one,
// each row's texts, the typed text with the token rule, the chips and the footer's filters.

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QVariantList>

#include "app/state/shared/AppEnvironment.h"

namespace norl {

class CommandBarState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(norl::AppEnvironment* env READ env WRITE setEnv NOTIFY envChanged)
  // Each entry: { header } for a section title, or a row { index, kind, selected, ... }.
  Q_PROPERTY(QVariantList entries READ entries NOTIFY rowsChanged)
  Q_PROPERTY(QStringList chips READ chips NOTIFY rowsChanged)

 public:
  explicit CommandBarState(QObject* parent = nullptr) : QObject(parent) {}

  [[nodiscard]] AppEnvironment* env() const { return env_; }
  void setEnv(AppEnvironment* env);
  [[nodiscard]] QVariantList entries() const;
  [[nodiscard]] QStringList chips() const;

  // The field's text changed by typing: stored, then a finished filter word becomes a token.
  Q_INVOKABLE void edit(const QString& text);
  Q_INVOKABLE void removeToken(int position);
  Q_INVOKABLE void filterButton(const QString& label);
  Q_INVOKABLE void perform(int index);

 Q_SIGNALS:
  void envChanged();
  void rowsChanged();

 private:
  QPointer<AppEnvironment> env_;
};

}  // namespace norl
