#include "app/design/DesktopAppearance.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>

#include "app/design/DesignTokens.h"

namespace norl {

namespace {

constexpr const char* kService = "org.freedesktop.portal.Desktop";
constexpr const char* kPath = "/org/freedesktop/portal/desktop";
constexpr const char* kInterface = "org.freedesktop.portal.Settings";
constexpr const char* kGroup = "org.freedesktop.appearance";
// The desktop's switch for animations (false: the owner wants less motion).
constexpr const char* kInterfaceGroup = "org.gnome.desktop.interface";
constexpr const char* kAnimations = "enable-animations";
// A missing portal must not hold up the first window.
constexpr int kTimeoutMs = 500;

// The portal wraps the value in one or two variants.
std::optional<uint> unwrap(QVariant value) {
  while (value.canConvert<QDBusVariant>() && value.userType() == qMetaTypeId<QDBusVariant>())
    value = value.value<QDBusVariant>().variant();
  bool ok = false;
  const uint number = value.toUInt(&ok);
  if (!ok) return std::nullopt;
  return number;
}

std::optional<uint> readKey(const char* key, const char* group = kGroup) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return std::nullopt;
  QDBusMessage call =
      QDBusMessage::createMethodCall(QString::fromLatin1(kService), QString::fromLatin1(kPath),
                                     QString::fromLatin1(kInterface), QStringLiteral("Read"));
  call << QString::fromLatin1(group) << QString::fromLatin1(key);
  const QDBusMessage reply = bus.call(call, QDBus::Block, kTimeoutMs);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
    return std::nullopt;
  return unwrap(reply.arguments().first());
}

}  // namespace

ColorEnvironment DesktopAppearance::environment(std::optional<uint> colorScheme,
                                                std::optional<uint> contrast) {
  return ColorEnvironment{colorScheme == 1u, contrast == 1u, true};
}

ColorEnvironment DesktopAppearance::read() {
  return environment(readKey("color-scheme"), readKey("contrast"));
}

DesktopAppearance::DesktopAppearance(QObject* parent) : QObject(parent) {
  colorScheme_ = readKey("color-scheme");
  contrast_ = readKey("contrast");
  DesignTokens::shared().setEnvironment(environment(colorScheme_, contrast_));
  DesignTokens::shared().setReduceMotion(readKey(kAnimations, kInterfaceGroup) == 0u);
  QDBusConnection::sessionBus().connect(
      QString::fromLatin1(kService), QString::fromLatin1(kPath), QString::fromLatin1(kInterface),
      QStringLiteral("SettingChanged"), this, SLOT(settingChanged(QString, QString, QDBusVariant)));
}

void DesktopAppearance::settingChanged(const QString& group, const QString& key,
                                       const QDBusVariant& value) {
  if (group == QLatin1String(kInterfaceGroup) && key == QLatin1String(kAnimations)) {
    DesignTokens::shared().setReduceMotion(unwrap(value.variant()) == 0u);
    return;
  }
  if (group != QLatin1String(kGroup)) return;
  if (key == QLatin1String("color-scheme"))
    colorScheme_ = unwrap(value.variant());
  else if (key == QLatin1String("contrast"))
    contrast_ = unwrap(value.variant());
  else
    return;
  DesignTokens::shared().setEnvironment(environment(colorScheme_, contrast_));
}

}  // namespace norl
