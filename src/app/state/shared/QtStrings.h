#pragma once

#include <QString>

#include <string_view>

namespace norl {

// The core's UTF-8 text as a QString.
inline QString qs(std::string_view s) {
  return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

}  // namespace norl
