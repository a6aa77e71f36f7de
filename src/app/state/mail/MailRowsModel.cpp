#include "app/state/mail/MailRowsModel.h"

#include <algorithm>
#include <utility>

#include "app/state/shared/AccountColors.h"
#include "app/state/shell/UIState.h"

namespace norl {

void MailRowsModel::reset(std::vector<Row> rows, const AccountLookup& account) {
  const int before = count();
  std::vector<QString> colors;
  colors.reserve(rows.size());
  AccountColors accountColors(account);
  for (const auto& row : rows) colors.push_back(accountColors.of(row.conversation->accountId));
  // The same conversations in the same order (one read, a chip changed): the rows change in
  // place, so the lists keep their rows, their place and whatever a screen reader is reading.
  const bool sameRows = std::equal(
      rows.begin(), rows.end(), rows_.begin(), rows_.end(),
      [](const Row& a, const Row& b) { return a.conversation->id == b.conversation->id; });
  if (sameRows && !rows_.empty()) {
    rows_ = std::move(rows);
    accountColors_ = std::move(colors);
    Q_EMIT dataChanged(index(0, 0), index(count() - 1, 0));
    Q_EMIT rebuilt(true);
    return;
  }
  beginResetModel();
  rows_ = std::move(rows);
  accountColors_ = std::move(colors);
  endResetModel();
  if (count() != before) Q_EMIT countChanged();
  Q_EMIT rebuilt(false);
}

QString MailRowsModel::idAt(int row) const {
  if (row < 0 || row >= count()) return {};
  return QString::fromStdString(rows_[static_cast<size_t>(row)].conversation->id);
}

int MailRowsModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : count();
}

QVariant MailRowsModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= count()) return {};
  const size_t i = static_cast<size_t>(index.row());
  const Row& row = rows_[i];
  const Conversation& c = *row.conversation;
  switch (role) {
    case IdRole:
      return QString::fromStdString(c.id);
    case SubjectRole:
      return QString::fromStdString(c.subject);
    case SnippetRole:
      return QString::fromStdString(c.snippet);
    case AccountIdRole:
      return QString::fromStdString(c.accountId);
    case AccountColorRole:
      return accountColors_[i];
    case PersonRole:
      return row.counterpart ? QString::fromStdString(row.counterpart->displayName()) : QString();
    case PersonEmailRole:
      return row.counterpart ? QString::fromStdString(row.counterpart->email) : QString();
    case DateRole:
      return UIState::toDateTime(c.lastMessageAt);
    case UnreadRole:
      return c.unread;
    case StateRole:
      return UIState::rawText(c.state);
    case HasAttachmentsRole:
      return c.hasAttachments;
    case MessageCountRole:
      return static_cast<qlonglong>(c.messageCount);
    case CameBackRole:
      return c.cameBackAt.has_value();
    case HasDraftRole:
      return row.hasDraft;
    case ChipTextRole:
      return row.chip ? row.chip->text : QString();
    case ChipToneRole:
      return row.chip ? QString::fromLatin1(toneText(row.chip->tone).data()) : QString();
    default:
      return {};
  }
}

QHash<int, QByteArray> MailRowsModel::roleNames() const {
  return {{IdRole, "conversationId"},
          {SubjectRole, "subject"},
          {SnippetRole, "snippet"},
          {AccountIdRole, "accountId"},
          {AccountColorRole, "accountColor"},
          {PersonRole, "person"},
          {PersonEmailRole, "personEmail"},
          {DateRole, "date"},
          {UnreadRole, "unread"},
          {StateRole, "state"},
          {HasAttachmentsRole, "hasAttachments"},
          {MessageCountRole, "messageCount"},
          {CameBackRole, "cameBack"},
          {HasDraftRole, "hasDraft"},
          {ChipTextRole, "chipText"},
          {ChipToneRole, "chipTone"}};
}

}  // namespace norl
