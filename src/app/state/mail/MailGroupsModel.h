#pragma once

// The mail rows with their day group as a role, for the list's sections. The groups come from
// mailGroups() over the rows, the filter and the present; they are worked out again when the rows
// are rebuilt, the filter changes or the present moves to another day, never on a clock tick.
// Each row's reason line is worked out when the list asks for it, so only for rows in view.

#include <QtQml/qqml.h>
#include <QtQml/qqmlregistration.h>
#include <QIdentityProxyModel>
#include <QPointer>

#include <optional>
#include <vector>

#include "app/state/shared/AppEnvironment.h"

namespace norl {

// The proxy's bases as QML's tools see them.
struct ForeignAbstractItemModel {
  Q_GADGET
  QML_FOREIGN(QAbstractItemModel)
  QML_ANONYMOUS
};
struct ForeignAbstractProxyModel {
  Q_GADGET
  QML_FOREIGN(QAbstractProxyModel)
  QML_ANONYMOUS
};
struct ForeignIdentityProxyModel {
  Q_GADGET
  QML_FOREIGN(QIdentityProxyModel)
  QML_ANONYMOUS
};

class MailGroupsModel : public QIdentityProxyModel {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(norl::AppEnvironment* env READ env WRITE setEnv NOTIFY envChanged)
  Q_PROPERTY(int count READ count NOTIFY countChanged)

 public:
  // group: the day group's title; reasonLine: why the conversation stands where it does, else
  // its cleaned snippet.
  enum Role { GroupRole = Qt::UserRole + 100, ReasonRole };

  explicit MailGroupsModel(QObject* parent = nullptr);

  [[nodiscard]] AppEnvironment* env() const { return env_; }
  void setEnv(AppEnvironment* env);
  [[nodiscard]] int count() const { return rowCount(); }
  // The title of a row's group; empty outside the list.
  [[nodiscard]] QString groupAt(int row) const;
  // The row of a conversation, -1 when it is not listed.
  Q_INVOKABLE int rowOf(const QString& conversationId) const;

  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

 Q_SIGNALS:
  void envChanged();
  void countChanged();

 private:
  // notify: tell the list the titles changed (not while the rows are being reset).
  void regroup(bool notify = true);
  void regroupIfDayMoved();

  QPointer<AppEnvironment> env_;
  std::vector<QString> groups_;  // by row
  std::optional<int32_t> day_;   // the day the groups were made for
};

}  // namespace norl
