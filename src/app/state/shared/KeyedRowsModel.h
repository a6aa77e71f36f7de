#pragma once

// Rows of plain values for a page's list, each known by one of its values (an agent's or an
// account's id). A new set of rows changes the list in place: a row that stays keeps its
// delegate, and with it a menu it has open, while its texts change; only rows that come or go
// are inserted or removed.

#include <QtQml/qqmlregistration.h>
#include <QAbstractListModel>
#include <QByteArray>
#include <QList>
#include <QVariantList>
#include <QVariantMap>

namespace norl {

class KeyedRowsModel : public QAbstractListModel {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("A page's helper makes its rows")
  Q_PROPERTY(int count READ count NOTIFY countChanged)

 public:
  // roles: the keys of each row's map, which the delegates read as properties; key: the one that
  // tells rows apart.
  KeyedRowsModel(QList<QByteArray> roles, QByteArray key, QObject* parent = nullptr);

  // Makes the list show `rows` (maps holding the roles).
  void setRows(const QVariantList& rows);
  // For a list whose roles are the key and "fields" (made with those two): each map of `maps`
  // becomes a row whose fields are the whole map, told apart by the map's `idField`.
  void setMaps(const QVariantList& maps, const QString& idField);
  [[nodiscard]] int count() const { return static_cast<int>(rows_.size()); }
  [[nodiscard]] const QVariantList& rows() const { return rows_; }

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

 Q_SIGNALS:
  void countChanged();

 private:
  QList<QByteArray> roles_;
  QString key_;
  QVariantList rows_;
};

}  // namespace norl
