/*
 * Builds a LaunchSwitches value from the argument list by separate lookups, so the switches may
 * stand in any order and an argument no lookup asks for is passed over. Some results hang on
 * others: the place is read only for a demo launch, the conversation to open only once a valid
 * place is found, and the walk only with a capture folder. Those checks must therefore run in that
 * order.
 */
#include "app/shell/LaunchSwitches.h"

namespace norl {

namespace {

// Gives nullopt both when the switch is absent and when it is the last argument, so a caller that
// must tell the two apart checks contains() first.
std::optional<QString> after(const QStringList& args, const QString& name) {
  const auto i = args.indexOf(name);
  if (i < 0 || i + 1 >= args.size()) return std::nullopt;
  return args[i + 1];
}

// "--capture=" with nothing after the sign gives an empty string, not nullopt, so the switch still
// counts as given.
std::optional<QString> prefixed(const QStringList& args, const QString& prefix) {
  for (const auto& a : args)
    if (a.startsWith(prefix)) return a.mid(prefix.size());
  return std::nullopt;
}

// Lists the switches whose value is a separate argument; one with an "=" needs no entry here.
bool takesValue(const QString& arg) {
  return arg == QLatin1String("--render-snapshots") || arg == QLatin1String("--place") ||
         arg == QLatin1String("--open");
}

}  // namespace

const char* const LaunchSwitches::usage =
    "Usage: norl [OPTION...] [norl://LINK]\n"
    "Mail and calendar for one owner, sorted by whose turn it is.\n"
    "\n"
    "  --demo                       run on sample data in a throw-away store\n"
    "  --place today|mail|calendar  with --demo: go to that place once the window shows\n"
    "  --open ID                    with --demo and --place: open that conversation\n"
    "  --render-snapshots [DIR]     draw the snapshot scenes into DIR (default\n"
    "                               ./build/snapshots) and leave\n"
    "  --capture=DIR                capture the window into DIR (demo launches)\n"
    "  --walk=NAME                  the walk the capture takes\n"
    "  -h, --help                   print this help and leave\n"
    "\n"
    "A norl:// link is handed to the Norl that is already running.\n";

LaunchSwitches LaunchSwitches::parse(const QStringList& args, const QString& currentDir) {
  LaunchSwitches out;
  // Starts after the program path, so args[i - 1] exists. In "--open -h" the "-h" is the value of
  // --open and prints no help.
  for (qsizetype i = 1; i < args.size(); ++i)
    if ((args[i] == QLatin1String("--help") || args[i] == QLatin1String("-h")) &&
        !takesValue(args[i - 1])) {
      out.help = true;
      break;
    }
  if (args.contains(QStringLiteral("--render-snapshots"))) {
    // The default folder applies only when the switch ends the list.
    out.renderSnapshots = after(args, QStringLiteral("--render-snapshots"))
                              .value_or(currentDir + QStringLiteral("/build/snapshots"));
  }
  out.demo = args.contains(QStringLiteral("--demo"));
  if (out.demo && args.contains(QStringLiteral("--place"))) {
    const auto place = after(args, QStringLiteral("--place"));
    // An unknown word leaves the place unset, and --open is then ignored too.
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
