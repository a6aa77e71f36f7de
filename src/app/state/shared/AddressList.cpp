/*
 * Turns the free text of an address field into a list of lower-cased addresses in one pass.
 */
#include "app/state/shared/AddressList.h"

#include <QRegularExpression>

namespace norl {

std::vector<std::string> typedAddresses(const QString& text) {
  static const QRegularExpression separators(QStringLiteral("[,; ]"));
  const auto blank = [](QChar c) { return c.isSpace() && c != u'\n' && c != u'\r'; };
  std::vector<std::string> out;
  for (const QString& piece : text.split(separators, Qt::SkipEmptyParts)) {
    qsizetype start = 0, end = piece.size();
    while (start < end && blank(piece[start])) ++start;
    while (end > start && blank(piece[end - 1])) --end;
    // A piece of blanks alone, such as a lone tab, becomes empty here and fails the "@" test
    // below.
    const QString address = piece.mid(start, end - start);
    if (address.contains(u'@')) out.push_back(address.toLower().toStdString());
  }
  return out;
}

}  // namespace norl
