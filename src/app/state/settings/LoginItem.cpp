/*
 * Writes, removes and looks for the desktop entry that starts the program at login. set() builds
 * the file text through entry(), which puts the program path through execArgument(). The existence
 * of the file is the only state: isSet() reads neither a stored flag nor the entry's content.
 */
#include "app/state/settings/LoginItem.h"

#include <QCoreApplication>
#include <QSaveFile>

#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace norl {

LoginItem::LoginItem(std::filesystem::path folder, QString program)
    : folder_(std::move(folder)), program_(std::move(program)) {}

LoginItem LoginItem::standard() {
  std::filesystem::path config;
  // A relative XDG_CONFIG_HOME is ignored, as the base directory rules ask, and HOME is used
  // instead.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') {
    config = xdg;
  } else if (const char* home = std::getenv("HOME"); home != nullptr) {
    config = std::filesystem::path(home) / ".config";
  }
  return LoginItem(config / "autostart", QCoreApplication::applicationFilePath());
}

QString LoginItem::execArgument(const QString& argument) {
  static const QString reserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");
  bool quote = argument.isEmpty();
  for (const QChar c : argument)
    if (reserved.contains(c)) quote = true;
  QString arg;
  // For /opt/my $app the blank asks for quotes, the dollar sign gets one backslash, and the
  // replacement below doubles it, giving "/opt/my \\$app" with the quotes.
  for (const QChar c : argument) {
    if (quote && (c == QChar('"') || c == QChar('`') || c == QChar('$') || c == QChar('\\')))
      arg += QChar('\\');
    arg += c;
  }
  if (quote) arg = QChar('"') + arg + QChar('"');
  // The value of a string key: a backslash is written twice; '%' starts a field code.
  arg.replace(QStringLiteral("\\"), QStringLiteral("\\\\"));
  arg.replace(QStringLiteral("%"), QStringLiteral("%%"));
  return arg;
}

QString LoginItem::entry() const {
  return QStringLiteral(
             "[Desktop Entry]\nType=Application\nName=Norl\nComment=Mail and calendar, "
             "sorted by whose turn it is\nExec=") +
         execArgument(program_) +
         QStringLiteral("\nTerminal=false\nX-GNOME-Autostart-enabled=true\n");
}

void LoginItem::set(bool on) const {
  std::error_code ec;
  if (!on) {
    // Removing an entry that is not there sets no error, so turning off twice succeeds.
    std::filesystem::remove(path(), ec);
    if (ec) throw std::runtime_error("Could not remove " + path().string() + ": " + ec.message());
    return;
  }
  if (folder_.empty()) throw std::runtime_error("No folder for autostart entries");
  std::filesystem::create_directories(folder_, ec);
  if (ec) throw std::runtime_error("Could not create " + folder_.string() + ": " + ec.message());
  // QSaveFile writes to a temporary file and replaces the entry at commit(), so a failed write
  // leaves the old entry whole.
  QSaveFile file(QString::fromStdString(path().string()));
  if (!file.open(QIODevice::WriteOnly) || file.write(entry().toUtf8()) < 0 || !file.commit())
    throw std::runtime_error("Could not write " + path().string() + ": " +
                             file.errorString().toStdString());
}

bool LoginItem::isSet() const {
  return std::filesystem::exists(path());
}

}  // namespace norl
