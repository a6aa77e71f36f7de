#pragma once

#include <QString>

#include <string_view>

#include "core/util/DirectionOverrides.h"

namespace norl {

// The core's UTF-8 text as a QString.
inline QString qs(std::string_view s) {
  return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

// A sender's name, a subject or a file name as the owner sees it: without direction overrides,
// which would reorder what follows them ("Invoice<U+202E>gpj.exe" read as "Invoiceexe.jpg").
inline QString qsShown(std::string_view s) {
  return qs(text::withoutDirectionOverrides(s));
}

// Outside text set into a line of ours: a run holding right-to-left letters is isolated, so it
// keeps its own direction without turning the line around it (which would move it to the line's
// end). Other text is returned as it is.
inline QString isolated(const QString& text) {
  for (const QChar c : text) {
    const auto d = c.direction();
    if (d == QChar::DirR || d == QChar::DirAL) return QChar(0x2068) + text + QChar(0x2069);
  }
  return text;
}

}  // namespace norl
