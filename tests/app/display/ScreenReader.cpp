#include "app/display/ScreenReader.h"

#include "app/display/LiveDisplay.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

namespace norl::test {

QString ScreenReader::attach() {
  client_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  LiveDisplay::endWithThisProgram(client_);
  client_.start(QStringLiteral("/usr/bin/python3"),
                {QStringLiteral(NORL_DISPLAY_TESTS_DIR "/reader_client.py"),
                 QCoreApplication::applicationName()});
  if (!client_.waitForStarted(10000)) return QStringLiteral("the reader's client did not start");
  // A real event loop rather than a polling wait: the client's walk asks the window one thing
  // at a time, and each answer waits for the loop.
  QEventLoop loop;
  QTimer::singleShot(60000, &loop, &QEventLoop::quit);
  QObject::connect(&client_, &QProcess::readyReadStandardOutput, &loop, [&] {
    output_ += client_.readAllStandardOutput();
    if (output_.contains('\n')) loop.quit();
  });
  QObject::connect(&client_, &QProcess::finished, &loop, &QEventLoop::quit);
  loop.exec();
  const bool walkedTree = output_.contains('\n');
  const QByteArray first = output_.left(output_.indexOf('\n'));
  if (!walkedTree || !first.startsWith("ready "))
    return QStringLiteral("the reader's client did not attach: ") + QString::fromUtf8(first);
  walked_ = first.mid(6).toInt();
  return {};
}

int ScreenReader::heard() {
  output_ += client_.readAllStandardOutput();
  return static_cast<int>(output_.count("\nevent "));
}

void ScreenReader::detach() {
  if (client_.state() == QProcess::NotRunning) return;
  client_.terminate();
  if (!client_.waitForFinished(5000)) client_.kill();
  client_.waitForFinished(2000);
}

}  // namespace norl::test
