#pragma once

// A screen reader's client attached to this program over the accessibility bus: a Python
// program on the system's at-spi bindings that walks the window's tree once and then follows
// its events, reading each source, as a reader does while the owner works.

#include <QProcess>
#include <QString>

namespace norl::test {

class ScreenReader {
 public:
  ScreenReader() = default;
  ~ScreenReader() { detach(); }
  ScreenReader(const ScreenReader&) = delete;
  ScreenReader& operator=(const ScreenReader&) = delete;

  // Starts the client and waits while it walks this program's tree (the main loop runs
  // meanwhile, so the window answers it). Empty when attached, else what went wrong.
  QString attach();
  // Ends the client, by its own process id.
  void detach();
  // How many objects the first walk read.
  [[nodiscard]] int walked() const { return walked_; }
  // How many events reached the client so far.
  [[nodiscard]] int heard();

 private:
  QProcess client_;
  QByteArray output_;
  int walked_ = 0;
};

}  // namespace norl::test
