#pragma once

// A screen reader's client attached to this program over the desktop's accessibility bus: a
// Python program on the system's at-spi bindings (screen_reader.py). It reads the window's tree
// as a reader finds it, or walks it once and then follows its events, reading each source, as a
// reader does while the owner works.

#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace norl::test {

// One object of the tree as the reader finds it.
struct Heard {
  QString role;
  QString name;
  QString description;
  QStringList states;
  QString text;
  QStringList actions;
  std::vector<Heard> children;

  [[nodiscard]] bool has(const char* state) const { return states.contains(QLatin1String(state)); }
  static Heard from(const QJsonObject& o);
  // Visits this object and everything under it, depth first.
  void each(const std::function<void(const Heard&)>& visit) const;
  // The first object under this one (this one included) the test accepts.
  [[nodiscard]] const Heard* first(const std::function<bool(const Heard&)>& test) const;
  // Role, name and states, for a failure's message.
  [[nodiscard]] std::string say() const;
};

// One event the reader heard: its type ("focus:", "object:state-changed:selected"), its first
// detail and its source as the reader read it (empty when the source was gone).
struct HeardEvent {
  QString type;
  int detail = 0;
  std::optional<Heard> source;
  // What a text change inserted or deleted, or empty.
  QString data;
  // Whether the event moves the reader's focus onto its source.
  [[nodiscard]] bool focuses() const;
};

// The text a person reads on the screen, as a reader would say it: spaces folded, the marks that
// only fence a right-to-left name dropped.
QString folded(QString text);

class ScreenReader {
 public:
  ScreenReader() = default;
  ~ScreenReader() { detach(); }
  ScreenReader(const ScreenReader&) = delete;
  ScreenReader& operator=(const ScreenReader&) = delete;

  // The window's tree as the reader finds it now, hidden subtrees left out; empty with the error
  // when the reader found none. NORL_READER_DUMP=1 prints it, to see why a walk fails.
  static std::optional<Heard> tree(QString* error);

  // Every object of the program, hidden ones too and without their children, as any client on
  // the bus can read them; empty with the error when the reader found none.
  static std::vector<Heard> every(QString* error);

  // Invokes the first action of the first shown object named so, as a reader does when the owner
  // activates it; the action's name, or empty with the error.
  static QString act(const QString& name, QString* error);

  // Starts the client and waits while it walks this program's tree (the main loop runs
  // meanwhile, so the window answers it); then it follows the program's events until detached.
  // Empty when attached, else what went wrong. With secondsAnEvent the client takes that long
  // over each focus event before it reads the source, its parent and its siblings, as a reader
  // does while it works out what to say.
  QString attach(double secondsAnEvent = 0);
  // Ends the client: closes its input, then stops it by its own process id if it lingers.
  void detach();
  // How many objects the first walk read.
  [[nodiscard]] int walked() const { return walked_; }
  // The events that reached the client so far.
  const std::vector<HeardEvent>& heard();
  // The name of the object the reader's focus went to last, or empty.
  QString lastFocus();
  // Runs the main loop until what the reader heard satisfies the test, at most the time given;
  // whether it did. The client asks the window about every event over the bus, several round
  // trips each, so after a burst (a place or a conversation appearing, a list's rows made again)
  // it runs behind, on two cores shared with other tests by half a minute and more: the default
  // is only a safety net, and a test that passes never waits it out.
  bool waitFor(const std::function<bool()>& test, int milliseconds = kBehind);
  // How far behind the window the client may run before a test gives up on it.
  static constexpr int kBehind = 180000;

 private:
  QProcess client_;
  QByteArray pending_;
  std::vector<HeardEvent> events_;
  int walked_ = 0;
};

}  // namespace norl::test
