#pragma once

// Which family the interface fonts use where Inter is missing.

#include <QString>
#include <QStringList>

#include <array>
#include <functional>

namespace norl::F {

// The families tried, in order, where Inter is missing.
inline constexpr std::array<const char*, 4> kFallbackFamilies{"Noto Sans", "Lato", "Source Sans 3",
                                                              "Cantarell"};

// Inter when installed, else the first of kFallbackFamilies that has a true Medium face, given
// whether a family is installed and the style names it has; empty for the system's default.
QString chooseFamily(const std::function<bool(const QString&)>& installed,
                     const std::function<QStringList(const QString&)>& styles);

}  // namespace norl::F
