/*
 * Holds the mail list's rows and, beside them, each row's account colour at the same position.
 * reset() takes a whole new list, compares conversation ids with the old one and either edits the
 * list in place by runs of removed and inserted rows or resets the model outright. Both ways end
 * with rebuilt, whose flag tells listeners such as MailGroupsModel which one was taken. data()
 * reads both vectors by one row number, so they have to change together.
 */
#include "app/state/mail/MailRowsModel.h"

#include <algorithm>
#include <utility>

#include "app/state/shared/AccountColors.h"
#include "app/state/shared/QtStrings.h"
#include "app/state/shared/RowChanges.h"
#include "app/state/shell/UIState.h"

namespace norl {

void MailRowsModel::reset(std::vector<Row> rows, const AccountLookup& account) {
  const int before = count();
  std::vector<QString> colors;
  colors.reserve(rows.size());
  AccountColors accountColors(account);
  for (const auto& row : rows) colors.push_back(accountColors.of(row.conversation->accountId));
  // Rows that stay keep their place: a conversation that leaves the list (done, set aside,
  // later) or comes into it is removed or inserted alone, so the lists keep their rows, their
  // place and whatever a screen reader is reading; the others change in place.
  std::vector<std::string_view> was;
  // Both lists of views point into the conversations' own ids, so they are read only here, before
  // any row is erased or moved.
  std::vector<std::string_view> is;
  was.reserve(rows_.size());
  is.reserve(rows.size());
  for (const auto& row : rows_) was.push_back(row.conversation->id);
  for (const auto& row : rows) is.push_back(row.conversation->id);
  if (const auto changes = RowChanges::between(was, is, kMostRunsInPlace)) {
    // Runs include their last row: first 2 and last 4 erase three rows, hence the + 1. Each run is
    // applied to what the runs before it left, so its numbers must hold at that point.
    for (const auto& run : changes->removed) {
      beginRemoveRows({}, run.first, run.last);
      rows_.erase(rows_.begin() + run.first, rows_.begin() + run.last + 1);
      // Erased before endRemoveRows(), since listeners may call data() as soon as that signals.
      accountColors_.erase(accountColors_.begin() + run.first,
                           accountColors_.begin() + run.last + 1);
      endRemoveRows();
    }
    // A run's numbers are places in the new list, used for both source and target, so lower runs
    // must come first. From A C to A B C D, B goes in at 1 and then D at 3; D first would land
    // past the end of a list of two.
    for (const auto& run : changes->inserted) {
      beginInsertRows({}, run.first, run.last);
      // Copied rather than moved, because the whole of rows is still needed below.
      rows_.insert(rows_.begin() + run.first, rows.begin() + run.first,
                   rows.begin() + run.last + 1);
      accountColors_.insert(accountColors_.begin() + run.first, colors.begin() + run.first,
                            colors.begin() + run.last + 1);
      endInsertRows();
    }
    // The ids already agree here; this brings in the new contents of the rows that stayed.
    // dataChanged names no roles, which tells views that any of them may differ.
    rows_ = std::move(rows);
    accountColors_ = std::move(colors);
    if (count() > 0) Q_EMIT dataChanged(index(0, 0), index(count() - 1, 0));
    if (count() != before) Q_EMIT countChanged();
    // Sent last, when rows, colours and count are all settled.
    Q_EMIT rebuilt(true);
    return;
  }
  // No usable set of runs came back, so views drop their state and read everything again.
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

// A flat list: a row has no children, so a valid parent gives 0.
int MailRowsModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : count();
}

// A row without a counterpart or chip gives empty strings for those roles, while an index outside
// the list or an unknown role gives an invalid QVariant.
QVariant MailRowsModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= count()) return {};
  const size_t i = static_cast<size_t>(index.row());
  const Row& row = rows_[i];
  const Conversation& c = *row.conversation;
  switch (role) {
    case IdRole:
      return QString::fromStdString(c.id);
    case SubjectRole:
      return qsShown(c.subject);
    case SnippetRole:
      return QString::fromStdString(c.snippet);
    case AccountIdRole:
      return QString::fromStdString(c.accountId);
    case AccountColorRole:
      return accountColors_[i];
    case PersonRole:
      return row.counterpart ? qsShown(row.counterpart->displayName()) : QString();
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
      // Only the pointer is passed, so the tone's text has to end in a zero byte.
      return row.chip ? QString::fromLatin1(toneText(row.chip->tone).data()) : QString();
    default:
      return {};
  }
}

// QML delegates read the roles by these names, and MailGroupsModel adds its own two to them. A new
// role needs an entry here as well as a case in data().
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
