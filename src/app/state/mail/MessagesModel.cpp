#include "app/state/mail/MessagesModel.h"

#include <QVariantMap>

#include <algorithm>

namespace norl {

namespace {

QString idOf(const QVariant& message) { return message.toMap().value(QStringLiteral("id")).toString(); }

// Whether `part` stands in `whole` at `at`, message for message.
bool standsAt(const QVariantList& whole, const QVariantList& part, qsizetype at) {
  return std::equal(part.begin(), part.end(), whole.begin() + at);
}

}  // namespace

void MessagesModel::show(const QVariantList& messages) {
  const qsizetype before = rows_.size();
  const qsizetype after = messages.size();
  if (before == 0 && after == 0) return;
  if (before == 0 || after == 0) {
    // Another conversation, or none.
    beginResetModel();
    rows_ = messages;
    endResetModel();
  } else if (after > before && standsAt(messages, rows_, after - before)) {
    // Unfolded: the earlier messages go above the ones shown.
    beginInsertRows({}, 0, static_cast<int>(after - before - 1));
    rows_ = messages;
    endInsertRows();
  } else if (after > before && standsAt(messages, rows_, 0)) {
    // New messages below.
    beginInsertRows({}, static_cast<int>(before), static_cast<int>(after - 1));
    rows_ = messages;
    endInsertRows();
  } else if (after == before) {
    // The same messages, some perhaps changed: only those rows are redrawn.
    for (qsizetype i = 0; i < after; ++i) {
      if (rows_.at(i) == messages.at(i)) continue;
      if (idOf(rows_.at(i)) != idOf(messages.at(i))) {
        beginResetModel();
        rows_ = messages;
        endResetModel();
        break;
      }
      rows_[i] = messages.at(i);
      const QModelIndex at = index(static_cast<int>(i));
      Q_EMIT dataChanged(at, at);
    }
    return;
  } else {
    beginResetModel();
    rows_ = messages;
    endResetModel();
  }
  Q_EMIT countChanged();
}

int MessagesModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant MessagesModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rows_.size()) return {};
  const QVariant& row = rows_.at(index.row());
  switch (role) {
    case MessageRole:
      return row;
    case IdRole:
      return idOf(row);
    default:
      return {};
  }
}

QHash<int, QByteArray> MessagesModel::roleNames() const {
  return {{MessageRole, "message"}, {IdRole, "messageId"}};
}

}  // namespace norl
