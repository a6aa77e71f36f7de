#pragma once

// Key glyphs of the other desktop's writing ("⌘K", "⌃⌘S") become this desktop's words: Command
// is Ctrl, Control with Command is Ctrl+Shift. Every key cap, hint, tooltip, sentence and menu
// shortcut goes through here.

#include <QString>

namespace norl {

class KeyLabels {
 public:
  KeyLabels() = delete;
  // The text with every run of modifier glyphs (and the key after it) spelled out:
  // "Press ⌘K" gives "Press Ctrl+K", "⌘↵" gives "Ctrl+↵", a lone "⌘" gives "Ctrl".
  [[nodiscard]] static QString label(const QString& text);
  // The same shortcut in QKeySequence's portable text ("⌘↵" gives "Ctrl+Return").
  [[nodiscard]] static QString keySequence(const QString& glyphs);
};

}  // namespace norl
