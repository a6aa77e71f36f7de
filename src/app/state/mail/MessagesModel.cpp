/*
 * Feeds a QML list with one row per message and turns the list handed to show() into one of a few
 * model changes: rows inserted above, rows inserted below, single rows redrawn, or a full reset.
 * Views read a row back through data(), which calls load_ for the message role, so rows_ must
 * already hold the new state when a change is announced.
 */
#include "app/state/mail/MessagesModel.h"

#include <algorithm>

namespace norl {

namespace {

using Rows = std::vector<MessagesModel::Row>;

// Whether `part` stands in `whole` at `at`, row for row.
bool standsAt(const Rows& whole, const Rows& part, size_t at) {
  // The caller makes sure that at + part.size() does not pass whole.size(), because this form of
  // std::equal checks no end for the second range.
  return std::equal(part.begin(), part.end(), whole.begin() + static_cast<std::ptrdiff_t>(at));
}

}  // namespace

void MessagesModel::replace(std::vector<Row> rows) {
  beginResetModel();
  rows_ = std::move(rows);
  endResetModel();
}

void MessagesModel::show(std::vector<Row> rows) {
  const size_t before = rows_.size();
  const size_t after = rows.size();
  if (before == 0 && after == 0) return;
  if (before == 0 || after == 0) {
    // Another conversation, or none.
    replace(std::move(rows));
  } else if (after > before && standsAt(rows, rows_, after - before)) {
    // Unfolded: the earlier messages go above the ones shown.
    beginInsertRows({}, 0, static_cast<int>(after - before - 1));
    rows_ = std::move(rows);
    endInsertRows();
  } else if (after > before && standsAt(rows, rows_, 0)) {
    // New messages below.
    beginInsertRows({}, static_cast<int>(before), static_cast<int>(after - 1));
    rows_ = std::move(rows);
    endInsertRows();
  } else if (after == before) {
    // The same messages, some perhaps stored anew: only those rows are redrawn.
    for (size_t i = 0; i < after; ++i) {
      if (rows_[i] == rows[i]) continue;
      // A different id means another list of the same length, so the reset also covers rows
      // already redrawn.
      if (rows_[i].id != rows[i].id) {
        replace(std::move(rows));
        break;
      }
      rows_[i] = rows[i];
      const QModelIndex at = index(static_cast<int>(i));
      Q_EMIT dataChanged(at, at);
    }
    // The length is unchanged on this path, so countChanged stays silent.
    return;
  } else {
    // Reached with fewer rows, or with more when a shown row changed its stamp as others arrived,
    // since both insert tests compare stamps as well as ids.
    replace(std::move(rows));
  }
  Q_EMIT countChanged();
}

void MessagesModel::redraw(const QString& id) {
  for (size_t i = 0; i < rows_.size(); ++i)
    if (rows_[i].id == id) {
      const QModelIndex at = index(static_cast<int>(i));
      Q_EMIT dataChanged(at, at);
      return;
    }
}

int MessagesModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant MessagesModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || static_cast<size_t>(index.row()) >= rows_.size())
    return {};
  const Row& row = rows_[static_cast<size_t>(index.row())];
  switch (role) {
    case MessageRole:
      return load_ ? load_(row) : QVariant();
    case IdRole:
      return row.id;
    default:
      return {};
  }
}

QHash<int, QByteArray> MessagesModel::roleNames() const {
  return {{MessageRole, "message"}, {IdRole, "messageId"}};
}

}  // namespace norl
