#pragma once

// The rows of the Today list (Your-turn conversations and open Today items without a time),
// rebuilt when the application state reloads what they show; never on a clock tick.

#include <QtQml/qqmlregistration.h>
#include <QAbstractListModel>

#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "app/state/shared/AppEnvironment.h"

namespace norl {

class TodayRowsModel : public QAbstractListModel {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("The application state builds the Today rows")
  Q_PROPERTY(int count READ count NOTIFY countChanged)

 public:
  enum Role {
    RowIdRole = Qt::UserRole + 1,
    KindRole,  // "conversation" or "item"
    ConversationIdRole,
    ItemIdRole,
    TitleRole,
    DetailRole,
    PersonRole,
    DateRole,
    SourceRole,
    ActionLabelRole,
    ToneRole,
    UrlRole,
    AccountColorRole,
    UnreadRole,
    ChipTextRole,
    ChipToneRole,
  };
  struct Row {
    TodayRow row;
    std::optional<RowChip> chip;
    std::optional<Person> counterpart;
  };
  using AccountLookup = std::function<std::optional<Account>(std::string_view id)>;

  explicit TodayRowsModel(QObject* parent = nullptr) : QAbstractListModel(parent) {}
  void reset(std::vector<Row> rows, const AccountLookup& account);

  [[nodiscard]] int count() const { return static_cast<int>(rows_.size()); }
  [[nodiscard]] const std::vector<Row>& rows() const { return rows_; }
  Q_INVOKABLE QString rowIdAt(int row) const;

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

 Q_SIGNALS:
  void countChanged();

 private:
  std::vector<Row> rows_;
  std::vector<QString> accountColors_;
};

}  // namespace norl
