#pragma once

// The command line of the program: each switch is looked up in the whole argument list (the
// program path included), case-sensitively, and the first match wins.

#include <QString>
#include <QStringList>

#include <optional>
#include <string>

#include "app/state/shell/UIState.h"

namespace norl {

struct LaunchSwitches {
  // --render-snapshots [DIR]: the folder (the next argument whatever it looks like, else
  // "<current folder>/build/snapshots").
  std::optional<QString> renderSnapshots;
  bool demo = false;
  // --place today|mail|calendar, demo launches only; --open ID only together with a place.
  std::optional<Place> place;
  std::optional<std::string> open;
  // --capture=DIR and --walk=NAME.
  std::optional<QString> capture;
  std::optional<QString> walk;
  // A second launch hands over its norl:// URL.
  std::optional<QString> url;
  // --help or -h (not as the value of another switch): the usage is printed and nothing starts.
  bool help = false;

  // What `norl --help` prints.
  static const char* const usage;

  [[nodiscard]] static LaunchSwitches parse(const QStringList& arguments,
                                            const QString& currentDir);
};

}  // namespace norl
