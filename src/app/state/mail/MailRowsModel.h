#pragma once

// The rows of the Mail list, rebuilt when the application state reloads what they show or the
// filter or scope changes; never on a clock tick. Rows that stay are kept in place. Each row carries its chip, worked out once.

#include <QtQml/qqmlregistration.h>
#include <QAbstractListModel>

#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "app/state/shared/RowChip.h"
#include "core/models/Account.h"
#include "core/models/Conversation.h"

namespace norl {

class MailRowsModel : public QAbstractListModel {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("The application state builds the mail rows")
  Q_PROPERTY(int count READ count NOTIFY countChanged)

 public:
  enum Role {
    IdRole = Qt::UserRole + 1,
    SubjectRole,
    SnippetRole,
    AccountIdRole,
    AccountColorRole,
    PersonRole,
    PersonEmailRole,
    DateRole,
    UnreadRole,
    StateRole,
    HasAttachmentsRole,
    MessageCountRole,
    CameBackRole,
    HasDraftRole,
    ChipTextRole,
    ChipToneRole,
  };
  struct Row {
    // Points into the loaded conversations and keeps them alive: a reload replaces them whole.
    std::shared_ptr<const Conversation> conversation;
    std::optional<RowChip> chip;
    std::optional<Person> counterpart;
    bool hasDraft = false;
  };
  using AccountLookup = std::function<std::optional<Account>(std::string_view id)>;

  explicit MailRowsModel(QObject* parent = nullptr) : QAbstractListModel(parent) {}
  void reset(std::vector<Row> rows, const AccountLookup& account);

  [[nodiscard]] int count() const { return static_cast<int>(rows_.size()); }
  [[nodiscard]] const std::vector<Row>& rows() const { return rows_; }
  // The conversation id of a row; empty outside the list.
  Q_INVOKABLE QString idAt(int row) const;

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

 Q_SIGNALS:
  void countChanged();
  // The rows were made again: reset, or changed in place (inPlace) with the conversations that
  // came or went inserted or removed alone.
  void rebuilt(bool inPlace);

 private:
  // More separate runs of rows coming and going than this (another filter, another scope): the
  // list starts again from the top.
  static constexpr size_t kMostRunsInPlace = 16;

  std::vector<Row> rows_;
  std::vector<QString> accountColors_;
};

}  // namespace norl
