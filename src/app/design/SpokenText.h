#pragma once

// What a screen reader says for an element: the texts it shows, as one phrase.

#include <QString>
#include <QStringList>

namespace norl {

class SpokenText {
 public:
  SpokenText() = delete;
  // The text without the marks that only fence a right-to-left run on the screen (a reader
  // would spell them out or stumble on them).
  [[nodiscard]] static QString plain(const QString& text);
  // The parts a row or a card shows, in reading order, as one name: each part plain and
  // trimmed, empty parts left out, the rest joined by ", ".
  [[nodiscard]] static QString combine(const QStringList& parts);
};

}  // namespace norl
