#pragma once

// The messages the open conversation shows, for a list that makes a view only for those in and
// near sight. A change touches only the rows it concerns: unfolding inserts the earlier messages
// above, a new message is appended below, and the views of the others (their loaded bodies among
// them) stay as they are.

#include <QtQml/qqmlregistration.h>
#include <QAbstractListModel>
#include <QVariantList>

namespace norl {

class MessagesModel : public QAbstractListModel {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("The conversation pane fills its messages")
  Q_PROPERTY(int count READ count NOTIFY countChanged)

 public:
  enum Role { MessageRole = Qt::UserRole + 1, IdRole };

  explicit MessagesModel(QObject* parent = nullptr) : QAbstractListModel(parent) {}

  // Shows these messages (maps with at least an "id"), oldest first.
  void show(const QVariantList& messages);

  [[nodiscard]] int count() const { return static_cast<int>(rows_.size()); }
  [[nodiscard]] const QVariantList& rows() const { return rows_; }

  [[nodiscard]] int rowCount(const QModelIndex& parent = {}) const override;
  [[nodiscard]] QVariant data(const QModelIndex& index, int role) const override;
  [[nodiscard]] QHash<int, QByteArray> roleNames() const override;

 Q_SIGNALS:
  void countChanged();

 private:
  QVariantList rows_;
};

}  // namespace norl
