#pragma once

// The messages the open conversation shows, for a list that makes a view only for those in and
// near sight. A row is a message's id and the stamp of its stored bytes; what a view shows of it
// is asked of the pane only when the view is made, so a long conversation's earlier messages cost
// nothing until they come near sight. A change touches only the rows it concerns: unfolding
// inserts the earlier messages above, a new message is appended below, a message stored anew
// redraws its own row, and the views of the others (their loaded bodies among them) stay.

#include <QtQml/qqmlregistration.h>
#include <QAbstractListModel>
#include <QVariant>

#include <cstddef>
#include <functional>
#include <vector>

namespace norl {

class MessagesModel : public QAbstractListModel {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("The conversation pane fills its messages")
  Q_PROPERTY(int count READ count NOTIFY countChanged)

 public:
  enum Role { MessageRole = Qt::UserRole + 1, IdRole };
  struct Row {
    QString id;
    size_t stamp = 0;
    bool operator==(const Row&) const = default;
  };
  // What a view shows of a row (a map with at least an "id").
  using Load = std::function<QVariant(const Row&)>;

  explicit MessagesModel(QObject* parent = nullptr) : QAbstractListModel(parent) {}

  void setLoad(Load load) { load_ = std::move(load); }
  // Shows these messages, oldest first.
  void show(std::vector<Row> rows);
  // Redraws the row of this message, when it shows (what the view shows of it changed, its
  // stored bytes did not).
  void redraw(const QString& id);

  [[nodiscard]] int count() const { return static_cast<int>(rows_.size()); }
  [[nodiscard]] const std::vector<Row>& rows() const { return rows_; }

  [[nodiscard]] int rowCount(const QModelIndex& parent = {}) const override;
  [[nodiscard]] QVariant data(const QModelIndex& index, int role) const override;
  [[nodiscard]] QHash<int, QByteArray> roleNames() const override;

 Q_SIGNALS:
  void countChanged();

 private:
  void replace(std::vector<Row> rows);

  std::vector<Row> rows_;
  Load load_;
};

}  // namespace norl
