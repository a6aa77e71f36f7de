/*
 * Serves a prepared list of Today rows to QML as a flat list model. reset() swaps in a whole new
 * set of rows and works out one account colour per row in the same step, so data() only has to
 * look values up by index. A row carries either a conversation or an item, and data() chooses its
 * source by which of the two is present. A role needs an entry in roleNames() as well as a case in
 * data() before QML can read it by name.
 */
#include "app/state/today/TodayRowsModel.h"

#include <utility>

#include "app/state/shared/AccountColors.h"
#include "app/state/shared/Formatting.h"
#include "app/state/shared/QtStrings.h"

namespace norl {

void TodayRowsModel::reset(std::vector<Row> rows, const AccountLookup& account) {
  // Read before rows_ is replaced, because count() reports the live size; swapping 4 rows for 4
  // others resets the model without emitting countChanged.
  const int before = count();
  beginResetModel();
  rows_ = std::move(rows);
  accountColors_.clear();
  accountColors_.reserve(rows_.size());
  AccountColors colors(account);
  // Entry i of accountColors_ belongs to row i, so a row without a conversation still pushes an
  // empty string; skipping it would shift later colours onto the wrong rows.
  for (const auto& r : rows_) {
    const auto* c = r.row.conversation();
    accountColors_.push_back(c ? colors.of(c->accountId) : QString());
  }
  endResetModel();
  if (count() != before) Q_EMIT countChanged();
}

QString TodayRowsModel::rowIdAt(int row) const {
  if (row < 0 || row >= count()) return {};
  return QString::fromStdString(rows_[static_cast<size_t>(row)].row.id());
}

int TodayRowsModel::rowCount(const QModelIndex& parent) const {
  // Rows have no children, so a valid parent reports zero.
  return parent.isValid() ? 0 : count();
}

QVariant TodayRowsModel::data(const QModelIndex& index, int role) const {
  // isValid() already rejects negative rows, which leaves only the upper bound to check.
  if (!index.isValid() || index.row() >= count()) return {};
  const size_t i = static_cast<size_t>(index.row());
  const Row& r = rows_[i];
  const Conversation* c = r.row.conversation();
  const TodayItem* item = r.row.item();
  const auto text = [](const std::string& s) { return QString::fromStdString(s); };
  switch (role) {
    case RowIdRole:
      return text(r.row.id());
    case KindRole:
      return c ? QStringLiteral("conversation") : QStringLiteral("item");
    case ConversationIdRole:
      // Without a conversation the item is dereferenced unchecked, here and for the title and
      // detail, so each row must hold one or the other.
      return c ? text(c->id) : (item->conversationId ? text(*item->conversationId) : QString());
    case ItemIdRole:
      return item ? text(item->id) : QString();
    case TitleRole:
      return c ? qsShown(c->subject) : text(item->title);
    case DetailRole:
      return c ? Labels::cleanSnippet(text(c->snippet)) : text(item->detail);
    case PersonRole:
      return r.counterpart ? qsShown(r.counterpart->displayName()) : QString();
    case DateRole:
      return UIState::toDateTime(r.row.orderKey());
    case SourceRole:
      return item ? UIState::rawText(item->source) : QStringLiteral("mail");
    case ActionLabelRole:
      return item && item->actionLabel ? text(*item->actionLabel) : QString();
    case ToneRole:
      return item ? text(item->tone) : QString();
    case UrlRole:
      return item && item->url ? text(*item->url) : QString();
    case AccountColorRole:
      return accountColors_[i];
    case UnreadRole:
      return c && c->unread;
    case ChipTextRole:
      return r.chip ? r.chip->text : QString();
    case ChipToneRole:
      return r.chip ? QString::fromLatin1(toneText(r.chip->tone).data()) : QString();
    default:
      return {};
  }
}

QHash<int, QByteArray> TodayRowsModel::roleNames() const {
  return {{RowIdRole, "rowId"},
          {KindRole, "kind"},
          {ConversationIdRole, "conversationId"},
          {ItemIdRole, "itemId"},
          {TitleRole, "title"},
          {DetailRole, "detail"},
          {PersonRole, "person"},
          {DateRole, "date"},
          {SourceRole, "source"},
          {ActionLabelRole, "actionLabel"},
          {ToneRole, "tone"},
          {UrlRole, "url"},
          {AccountColorRole, "accountColor"},
          {UnreadRole, "unread"},
          {ChipTextRole, "chipText"},
          {ChipToneRole, "chipTone"}};
}

}  // namespace norl
