#pragma once

// Open at login: an XDG autostart entry for the program, written when the owner turns it on and
// removed when they turn it off.

#include <QString>

#include <filesystem>

namespace norl {

class LoginItem {
 public:
  // folder: the autostart folder; program: what the entry starts.
  LoginItem(std::filesystem::path folder, QString program);
  // $XDG_CONFIG_HOME/autostart (~/.config/autostart) starting this very program.
  static LoginItem standard();

  // Writes or removes the entry; throws std::runtime_error when the folder refuses.
  void set(bool on) const;
  [[nodiscard]] bool isSet() const;
  [[nodiscard]] std::filesystem::path path() const { return folder_ / "norl.desktop"; }
  // The entry's text.
  [[nodiscard]] QString entry() const;

  // One argument of an Exec line by the desktop entry rules: quoted when it holds a reserved
  // character, with the characters that stay special inside quotes escaped, and then escaped
  // again as a string value (backslashes doubled, '%' written "%%").
  [[nodiscard]] static QString execArgument(const QString& argument);

 private:
  std::filesystem::path folder_;
  QString program_;
};

}  // namespace norl
