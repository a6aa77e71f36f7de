/*
 * Lays group titles and reason lines over the rows of the environment's MailRowsModel without
 * changing their number or order, so one row number fits the source, this proxy and groups_.
 * setEnv ties the sources of change to regroup, which fills groups_ from mailGroups(); data()
 * answers the two added roles itself and passes the others on. Titles are kept by row, so they
 * have to be remade before a view hears that rows came or went.
 */
#include "app/state/mail/MailGroupsModel.h"

#include <unicode/calendar.h>

#include <memory>

#include "app/state/mail/MailRowsModel.h"
#include "app/state/mail/MailScreens.h"
#include "app/state/shared/Formatting.h"
#include "core/util/LocalDay.h"

namespace norl {

namespace {

// The day number of a date by a calendar in ICU's default time zone, empty when ICU cannot make
// the calendar. Two empty results compare equal, so regroupIfDayMoved then sees no move.
std::optional<int32_t> dayOf(Date date) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::Calendar> calendar(icu::Calendar::createInstance(status));
  if (U_FAILURE(status)) return std::nullopt;
  return julianDay(*calendar, date);
}

}  // namespace

// A reset announces the count even when the number of rows stays the same.
MailGroupsModel::MailGroupsModel(QObject* parent) : QIdentityProxyModel(parent) {
  connect(this, &QAbstractItemModel::modelReset, this, &MailGroupsModel::countChanged);
  connect(this, &QAbstractItemModel::rowsInserted, this, &MailGroupsModel::countChanged);
  connect(this, &QAbstractItemModel::rowsRemoved, this, &MailGroupsModel::countChanged);
}

void MailGroupsModel::setEnv(AppEnvironment* env) {
  if (env_ == env) return;
  // The filter state and the rows model are separate senders, so each needs its own disconnect, or
  // the old ones would still regroup this model.
  if (env_) {
    disconnect(env_, nullptr, this, nullptr);
    disconnect(env_->ui(), nullptr, this, nullptr);
    if (env_->mailRowsModel()) disconnect(env_->mailRowsModel(), nullptr, this, nullptr);
  }
  env_ = env;
  if (env_) {
    // The rows model resets after every rebuild; the groups are made first, so the list's
    // sections are right when it reads the new rows.
    connect(env_->mailRowsModel(), &QAbstractItemModel::modelAboutToBeReset, this,
            [this] { groups_.clear(); });
    connect(env_->mailRowsModel(), &QAbstractItemModel::modelReset, this,
            [this] { regroup(false); });
    // A row that came or went: the groups follow the rows before the list hears of them (these
    // run before the proxy passes the change on); the titles are told once all have changed.
    connect(env_->mailRowsModel(), &QAbstractItemModel::rowsRemoved, this,
            [this] { regroup(false); });
    connect(env_->mailRowsModel(), &QAbstractItemModel::rowsInserted, this,
            [this] { regroup(false); });
    // Rows changed in place may stand in other groups now (a day, a state).
    connect(env_->mailRowsModel(), &MailRowsModel::rebuilt, this, [this](bool inPlace) {
      // After a full reset the modelReset handler has already regrouped, so only in-place changes
      // are left to handle.
      if (inPlace) regroup();
    });
    connect(env_->ui(), &UIState::mailFilterChanged, this, [this] { regroup(); });
    connect(env_, &AppEnvironment::senderRulesChanged, this, [this] { regroup(); });
    connect(env_, &AppEnvironment::nowChanged, this, &MailGroupsModel::regroupIfDayMoved);
    // Comes after the connections above because Qt runs slots in the order they were connected,
    // and the proxy hooks its own handlers to the source here.
    setSourceModel(env_->mailRowsModel());
  } else {
    setSourceModel(nullptr);
  }
  regroup(false);
  Q_EMIT envChanged();
}

void MailGroupsModel::regroup(bool notify) {
  const auto* rows = env_ ? env_->mailRowsModel() : nullptr;
  // A row that mailGroups() puts in no group keeps this empty title.
  groups_.assign(rows ? rows->rows().size() : 0, QString());
  if (rows && env_) {
    std::vector<const Conversation*> list;
    list.reserve(rows->rows().size());
    // Same order as the rows, so the positions in group.rows serve as row numbers in groups_.
    for (const auto& row : rows->rows()) list.push_back(row.conversation.get());
    const Date present = env_->present();
    // Read once, so day_ is the day of the very moment the titles are made for.
    day_ = dayOf(present);
    for (const auto& group : mailGroups(list, env_->ui()->mailFilter(), present))
      for (size_t i : group.rows) groups_[i] = group.title;
  }
  if (notify && rowCount() > 0)
    Q_EMIT dataChanged(index(0, 0), index(rowCount() - 1, 0), {GroupRole, ReasonRole});
}

// With day_ at 100, a present still in day 100 changes nothing and one in day 101 regroups.
void MailGroupsModel::regroupIfDayMoved() {
  if (env_ && dayOf(env_->present()) != day_) regroup();
}

QString MailGroupsModel::groupAt(int row) const {
  if (row < 0 || static_cast<size_t>(row) >= groups_.size()) return {};
  return groups_[static_cast<size_t>(row)];
}

// Searches from the top; the row found holds for this proxy too, as it keeps the source's order.
int MailGroupsModel::rowOf(const QString& conversationId) const {
  const auto* rows = env_ ? env_->mailRowsModel() : nullptr;
  if (!rows || conversationId.isEmpty()) return -1;
  const std::string id = conversationId.toStdString();
  const auto& list = rows->rows();
  for (size_t i = 0; i < list.size(); ++i)
    if (list[i].conversation->id == id) return static_cast<int>(i);
  return -1;
}

QVariant MailGroupsModel::data(const QModelIndex& index, int role) const {
  if (role == GroupRole) return groupAt(index.row());
  if (role == ReasonRole) {
    const auto* rows = env_ ? env_->mailRowsModel() : nullptr;
    if (!rows || index.row() < 0 || index.row() >= rows->count()) return {};
    const Conversation& c = *rows->rows()[static_cast<size_t>(index.row())].conversation;
    // An empty answer means no reason is known, and the snippet stands in.
    if (const auto why = env_->whyIfKnown(c)) return *why;
    return Labels::cleanSnippet(QString::fromStdString(c.snippet));
  }
  return QIdentityProxyModel::data(index, role);
}

QHash<int, QByteArray> MailGroupsModel::roleNames() const {
  auto names = QIdentityProxyModel::roleNames();
  names.insert(GroupRole, "group");
  names.insert(ReasonRole, "reasonLine");
  return names;
}

}  // namespace norl
