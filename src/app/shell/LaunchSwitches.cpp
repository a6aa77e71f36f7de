#include "app/shell/LaunchSwitches.h"

namespace norl {

namespace {

std::optional<QString> after(const QStringList& args, const QString& name) {
  const auto i = args.indexOf(name);
  if (i < 0 || i + 1 >= args.size()) return std::nullopt;
  return args[i + 1];
}

std::optional<QString> prefixed(const QStringList& args, const QString& prefix) {
  for (const auto& a : args)
    if (a.startsWith(prefix)) return a.mid(prefix.size());
  return std::nullopt;
}

}  // namespace

LaunchSwitches LaunchSwitches::parse(const QStringList& args, const QString& currentDir) {
  LaunchSwitches out;
  if (args.contains(QStringLiteral("--render-snapshots"))) {
    out.renderSnapshots = after(args, QStringLiteral("--render-snapshots"))
                              .value_or(currentDir + QStringLiteral("/build/snapshots"));
  }
  out.demo = args.contains(QStringLiteral("--demo"));
  if (out.demo && args.contains(QStringLiteral("--place"))) {
    const auto place = after(args, QStringLiteral("--place"));
    if (place == QStringLiteral("today")) out.place = Place::today;
    if (place == QStringLiteral("mail")) out.place = Place::mail;
    if (place == QStringLiteral("calendar")) out.place = Place::calendar;
    if (out.place) {
      if (auto id = after(args, QStringLiteral("--open"))) out.open = id->toStdString();
    }
  }
  out.capture = prefixed(args, QStringLiteral("--capture="));
  if (out.capture) out.walk = prefixed(args, QStringLiteral("--walk="));
  for (const auto& a : args.mid(1)) {
    if (a.startsWith(QStringLiteral("norl://"))) {
      out.url = a;
      break;
    }
  }
  return out;
}

}  // namespace norl
