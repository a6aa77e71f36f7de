/*
 * Keeps a list of value maps and tells its views how each new list differs from the old. setRows
 * compares the key values through RowChanges, then removes, inserts and updates rows in that
 * order; setMaps wraps its maps and goes the same way. roleNames and data must agree on the
 * numbering of roles, which starts at Qt::UserRole + 1 in the order of roles_.
 */
#include "app/state/shared/KeyedRowsModel.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/state/shared/RowChanges.h"

namespace norl {

KeyedRowsModel::KeyedRowsModel(QList<QByteArray> roles, QByteArray key, QObject* parent)
    : QAbstractListModel(parent), roles_(std::move(roles)), key_(QString::fromUtf8(key)) {}

void KeyedRowsModel::setRows(const QVariantList& rows) {
  const int before = count();
  std::vector<std::string> was;
  std::vector<std::string> is;
  for (const QVariant& row : rows_) was.push_back(row.toMap().value(key_).toString().toStdString());
  for (const QVariant& row : rows) is.push_back(row.toMap().value(key_).toString().toStdString());
  // These views point into the strings of was and is, which therefore must stay unchanged while
  // the rows are compared.
  const std::vector<std::string_view> wasIds(was.begin(), was.end());
  const std::vector<std::string_view> isIds(is.begin(), is.end());
  // A page's list is short: any change of its rows is told row by row.
  if (const auto changes = RowChanges::between(
          wasIds, isIds, static_cast<size_t>(rows.size()) + static_cast<size_t>(before))) {
    for (const auto& run : changes->removed) {
      beginRemoveRows({}, run.first, run.last);
      // The run includes its last row, hence the + 1: a run from 2 to 4 erases three rows.
      rows_.erase(rows_.begin() + run.first, rows_.begin() + run.last + 1);
      endRemoveRows();
    }
    for (const auto& run : changes->inserted) {
      beginInsertRows({}, run.first, run.last);
      for (int i = run.first; i <= run.last; ++i) rows_.insert(i, rows[i]);
      endInsertRows();
    }
    // By now rows_ has the length and key order of the new list, so equal indexes mean the same
    // row and only changed contents are announced.
    for (int i = 0; i < count(); ++i) {
      if (rows_[i] == rows[i]) continue;
      rows_[i] = rows[i];
      Q_EMIT dataChanged(index(i, 0), index(i, 0));
    }
  } else {
    // Reached only when no key is in both lists, as when one is empty; the run limit, both sizes
    // added together, cannot be exceeded.
    beginResetModel();
    rows_ = rows;
    endResetModel();
  }
  if (count() != before) Q_EMIT countChanged();
}

void KeyedRowsModel::setMaps(const QVariantList& maps, const QString& idField) {
  QVariantList rows;
  rows.reserve(maps.size());
  for (const QVariant& map : maps)
    rows.push_back(
        QVariantMap{{key_, map.toMap().value(idField)}, {QStringLiteral("fields"), map}});
  setRows(rows);
}

int KeyedRowsModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : count();
}

QVariant KeyedRowsModel::data(const QModelIndex& index, int role) const {
  // Undoes the numbering of roleNames; built-in roles such as Qt::DisplayRole come out negative
  // and get an empty value.
  const int at = role - Qt::UserRole - 1;
  if (!index.isValid() || index.row() >= count() || at < 0 || at >= roles_.size()) return {};
  return rows_[index.row()].toMap().value(QString::fromUtf8(roles_[at]));
}

QHash<int, QByteArray> KeyedRowsModel::roleNames() const {
  QHash<int, QByteArray> names;
  for (int i = 0; i < roles_.size(); ++i) names.insert(Qt::UserRole + 1 + i, roles_[i]);
  return names;
}

}  // namespace norl
