#include "app/design/DesktopAppearance.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>

#include <string_view>
#include <utility>

#include "app/design/DesignTokens.h"
#include "core/util/Log.h"

namespace norl {

namespace {

constexpr const char* kService = "org.freedesktop.portal.Desktop";
constexpr const char* kPath = "/org/freedesktop/portal/desktop";
constexpr const char* kInterface = "org.freedesktop.portal.Settings";
constexpr const char* kGroup = "org.freedesktop.appearance";
// The desktop's switch for animations (false: the owner wants less motion).
constexpr const char* kInterfaceGroup = "org.gnome.desktop.interface";
constexpr const char* kAnimations = "enable-animations";
// How long the first read waits for a portal, for read().
constexpr int kFirstTimeoutMs = 500;

// The portal wraps the value in one or two variants.
std::optional<uint> unwrap(QVariant value) {
  while (value.canConvert<QDBusVariant>() && value.userType() == qMetaTypeId<QDBusVariant>())
    value = value.value<QDBusVariant>().variant();
  bool ok = false;
  const uint number = value.toUInt(&ok);
  if (!ok) return std::nullopt;
  return number;
}

QDBusMessage readCall(const char* key, const char* group) {
  QDBusMessage call =
      QDBusMessage::createMethodCall(QString::fromLatin1(kService), QString::fromLatin1(kPath),
                                     QString::fromLatin1(kInterface), QStringLiteral("Read"));
  call << QString::fromLatin1(group) << QString::fromLatin1(key);
  return call;
}

std::optional<uint> valueOf(const QDBusMessage& reply) {
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
    return std::nullopt;
  return unwrap(reply.arguments().first());
}

struct Answer {
  std::optional<uint> value;
  bool late = false;  // no answer in time: the portal may still be starting
};

// A missing portal must not hold up the first window, so each read waits at most timeoutMs.
Answer readKey(QDBusConnection& bus, const char* key, const char* group, int timeoutMs) {
  if (!bus.isConnected()) return {};
  const QDBusMessage reply = bus.call(readCall(key, group), QDBus::Block, timeoutMs);
  const bool late = reply.type() == QDBusMessage::ErrorMessage &&
                    (reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.NoReply") ||
                     reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.Timeout") ||
                     reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.TimedOut"));
  return {valueOf(reply), late};
}

QString nameOf(const char* group, const char* key) {
  return QString::fromLatin1(group) + u'/' + QString::fromLatin1(key);
}

}  // namespace

ColorEnvironment DesktopAppearance::environment(std::optional<uint> colorScheme,
                                                std::optional<uint> contrast) {
  return ColorEnvironment{colorScheme == 1u, contrast == 1u, true};
}

ColorEnvironment DesktopAppearance::read() {
  QDBusConnection bus = QDBusConnection::sessionBus();
  return environment(readKey(bus, "color-scheme", kGroup, kFirstTimeoutMs).value,
                     readKey(bus, "contrast", kGroup, kFirstTimeoutMs).value);
}

DesktopAppearance::DesktopAppearance(QObject* parent, QDBusConnection bus, int lateAfterMs,
                                     int answerWithinMs)
    : QObject(parent), bus_(std::move(bus)) {
  // Follows changes from the start, so that a change heard before a late answer wins over it.
  // The slot's argument type is found by its name, known only once registered.
  qRegisterMetaType<QDBusVariant>("QDBusVariant");
  if (bus_.isConnected() &&
      !bus_.connect(QString::fromLatin1(kService), QString::fromLatin1(kPath),
                    QString::fromLatin1(kInterface), QStringLiteral("SettingChanged"), this,
                    SLOT(settingChanged(QString, QString, QDBusVariant))))
    Log::ui.error("Cannot follow the desktop's appearance: %{public}s",
                  bus_.lastError().message().toStdString());
  const Answer scheme = readKey(bus_, "color-scheme", kGroup, lateAfterMs);
  colorScheme_ = scheme.value;
  // A portal late for the first value is not waited for again: the window opens light, and
  // turns as the portal says once it answers.
  Answer contrast{std::nullopt, scheme.late};
  Answer animations{std::nullopt, scheme.late};
  if (!scheme.late) {
    contrast = readKey(bus_, "contrast", kGroup, lateAfterMs);
    animations = readKey(bus_, kAnimations, kInterfaceGroup, lateAfterMs);
  }
  contrast_ = contrast.value;
  apply();
  DesignTokens::shared().setReduceMotion(animations.value == 0u);
  if (scheme.late) askLater("color-scheme", kGroup, answerWithinMs);
  if (contrast.late) askLater("contrast", kGroup, answerWithinMs);
  if (animations.late) askLater(kAnimations, kInterfaceGroup, answerWithinMs);
}

void DesktopAppearance::apply() {
  DesignTokens::shared().setEnvironment(environment(colorScheme_, contrast_));
}

void DesktopAppearance::askLater(const char* key, const char* group, int answerWithinMs) {
  if (!bus_.isConnected()) return;
  auto* watcher =
      new QDBusPendingCallWatcher(bus_.asyncCall(readCall(key, group), answerWithinMs), this);
  ++awaited_;
  connect(watcher, &QDBusPendingCallWatcher::finished, this,
          [this, key, group](QDBusPendingCallWatcher* w) {
            w->deleteLater();
            --awaited_;
            const std::optional<uint> value = valueOf(w->reply());
            if (!value || heard_.contains(nameOf(group, key))) return;
            if (group == std::string_view(kInterfaceGroup))
              DesignTokens::shared().setReduceMotion(*value == 0u);
            else if (key == std::string_view("color-scheme"))
              colorScheme_ = value;
            else
              contrast_ = value;
            apply();
            Q_EMIT lateAnswerApplied();
          });
}

void DesktopAppearance::settingChanged(const QString& group, const QString& key,
                                       const QDBusVariant& value) {
  heard_.append(group + u'/' + key);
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
  apply();
}

}  // namespace norl
