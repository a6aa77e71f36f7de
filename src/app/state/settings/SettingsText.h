#pragma once

// Small conversions the settings helpers share between C++ values and what QML reads.

#include <QString>

#include <optional>
#include <string_view>

#include "core/util/Json.h"

namespace norl::settings {

// A UTF-8 view as a QString.
[[nodiscard]] inline QString qtext(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// An enumeration from the raw value QML passes; none for any other text.
template <class E>
[[nodiscard]] std::optional<E> fromText(const QString& raw) {
  return enumFromText<E>(raw.toStdString());
}

// A key of the maps QML reads.
[[nodiscard]] inline QString key(const char* name) {
  return QString::fromLatin1(name);
}

// The short names the settings models call the two above by; several models compile together in
// one batch, so they take these names from here rather than each defining its own.
namespace shorthand {
inline constexpr auto q = qtext;
inline constexpr auto k = key;
}  // namespace shorthand

}  // namespace norl::settings
