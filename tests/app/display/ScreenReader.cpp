/*
 * Runs a Python client as a child process and turns the JSON it prints into Heard trees and
 * HeardEvent records. The client questions this same process over the bus, so the waits for its
 * answers go through runUntil, which keeps the event loop turning. One-shot calls start a client
 * of their own, wait for it to exit and parse its whole output. The attached client lives on
 * between calls and prints one JSON object a line, which heard() drains into events_. That path
 * needs attach() first, and detach() or the destructor ends it.
 */
#include "app/display/ScreenReader.h"

#include "app/display/LiveDisplay.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTimer>

#include <cstdio>

namespace norl::test {

namespace {

// How long a walk of the whole window may take: the client asks the window for each object over
// the bus, and on two cores shared with other tests that takes minutes, not seconds. A walk that
// ends returns at once.
constexpr int kWalkLimit = 240000;

QStringList arguments(const char* mode, const QStringList& more = {}) {
  return QStringList{QStringLiteral(NORL_DISPLAY_TESTS_DIR "/screen_reader.py"),
                     QLatin1String(mode), QString::number(QCoreApplication::applicationPid())} +
         more;
}

// Runs the main loop until done() holds or the client ends, at most the time given. A real event
// loop rather than a polling wait: the client asks the window one thing at a time, and each answer
// waits for the loop.
void runUntil(QProcess& client, int milliseconds, const std::function<bool()>& done) {
  // Output that is already buffered raises no further signal, so without this check a condition
  // that already holds could wait out the whole limit.
  if (done()) return;
  QEventLoop loop;
  QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
  // done() is tested again only when output arrives, so a condition that depends on anything else
  // goes unnoticed until then. The loop is the context object, which drops the connection and the
  // pending timer when this function returns.
  QObject::connect(&client, &QProcess::readyReadStandardOutput, &loop, [&] {
    if (done()) loop.quit();
  });
  // The client's end stops the wait whether or not done() holds, so callers must check their
  // condition again afterwards.
  QObject::connect(&client, &QProcess::finished, &loop, &QEventLoop::quit);
  loop.exec();
}

void dump(const Heard& h, int depth) {
  // The star takes the field width from depth * 2 and pads an empty string to it, so depth 3
  // indents by six spaces.
  std::fprintf(stderr, "%*s%s \"%s\" {%s} %s\n", depth * 2, "", h.say().c_str(),
               h.description.toStdString().c_str(), h.text.left(60).toStdString().c_str(),
               h.actions.join(QLatin1Char(',')).toStdString().c_str());
  for (const Heard& c : h.children) dump(c, depth + 1);
}

}  // namespace

// Keys missing from the JSON read as empty strings or arrays, so a partial object gives empty
// fields rather than a failure.
Heard Heard::from(const QJsonObject& o) {
  Heard h{o[u"role"].toString(),
          o[u"name"].toString(),
          o[u"description"].toString(),
          {},
          o[u"text"].toString(),
          {},
          {}};
  for (const auto& s : o[u"states"].toArray()) h.states << s.toString();
  for (const auto& a : o[u"actions"].toArray()) h.actions << a.toString();
  for (const auto& c : o[u"children"].toArray()) h.children.push_back(from(c.toObject()));
  return h;
}

void Heard::each(const std::function<void(const Heard&)>& visit) const {
  visit(*this);
  for (const Heard& c : children) c.each(visit);
}

// The result points into this tree and is valid only while the tree lives; it is null when nothing
// matches.
const Heard* Heard::first(const std::function<bool(const Heard&)>& test) const {
  if (test(*this)) return this;
  for (const Heard& c : children)
    if (const Heard* found = c.first(test)) return found;
  return nullptr;
}

std::string Heard::say() const {
  return (role + QStringLiteral(" \"") + name + QStringLiteral("\" [") +
          states.join(QLatin1Char(' ')) + QStringLiteral("]"))
      .toStdString();
}

// A detail of 1 means the state was gained; the same event type with 0 reports focus leaving and
// must not count.
bool HeardEvent::focuses() const {
  return detail == 1 &&
         (type.startsWith(QLatin1String("focus")) || type == u"object:state-changed:focused");
}

// The isolate marks go first, so that spaces on both sides of one become neighbours and
// simplified() folds them into a single space.
QString folded(QString text) {
  text.remove(QChar(0x2068)).remove(QChar(0x2069));
  return text.simplified();
}

std::optional<Heard> ScreenReader::tree(QString* error) {
  QProcess reader;
  reader.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  LiveDisplay::endWithThisProgram(reader);
  reader.start(QStringLiteral("/usr/bin/python3"), arguments("tree"));
  // The reply is one JSON document, so it is parsed only after the client has exited and its
  // output is complete.
  runUntil(reader, kWalkLimit, [&] { return reader.state() == QProcess::NotRunning; });
  if (reader.state() != QProcess::NotRunning) {
    reader.kill();
    reader.waitForFinished(2000);
    *error = QStringLiteral("the reader did not finish its walk");
    return std::nullopt;
  }
  const QJsonDocument doc = QJsonDocument::fromJson(reader.readAllStandardOutput());
  // Empty or malformed output parses to a null document, which is no object and so is reported
  // here too.
  if (!doc.isObject() || doc.object().contains(u"error")) {
    *error = QStringLiteral("the reader found no tree: ") + QString::fromUtf8(doc.toJson());
    return std::nullopt;
  }
  Heard root = Heard::from(doc.object());
  if (qEnvironmentVariableIsSet("NORL_READER_DUMP")) dump(root, 0);
  return root;
}

std::vector<Heard> ScreenReader::every(QString* error) {
  QProcess reader;
  reader.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  LiveDisplay::endWithThisProgram(reader);
  reader.start(QStringLiteral("/usr/bin/python3"), arguments("every"));
  runUntil(reader, kWalkLimit, [&] { return reader.state() == QProcess::NotRunning; });
  if (reader.state() != QProcess::NotRunning) {
    reader.kill();
    reader.waitForFinished(2000);
    *error = QStringLiteral("the reader did not finish its walk");
    return {};
  }
  const QJsonDocument doc = QJsonDocument::fromJson(reader.readAllStandardOutput());
  if (!doc.isArray()) {
    *error = QStringLiteral("the reader found nothing: ") + QString::fromUtf8(doc.toJson());
    return {};
  }
  std::vector<Heard> all;
  for (const auto& o : doc.array()) all.push_back(Heard::from(o.toObject()));
  return all;
}

QString ScreenReader::act(const QString& name, QString* error) {
  QProcess reader;
  reader.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  LiveDisplay::endWithThisProgram(reader);
  reader.start(QStringLiteral("/usr/bin/python3"), arguments("act", {name}));
  runUntil(reader, kWalkLimit, [&] { return reader.state() == QProcess::NotRunning; });
  if (reader.state() != QProcess::NotRunning) {
    reader.kill();
    reader.waitForFinished(2000);
    *error = QStringLiteral("the reader did not finish acting");
    return {};
  }
  const QJsonObject answer = QJsonDocument::fromJson(reader.readAllStandardOutput()).object();
  // Unreadable output becomes an empty object, whose missing "done" reads as false, so it counts
  // as a failure.
  if (answer.contains(u"error") || !answer[u"done"].toBool()) {
    *error = QStringLiteral("the reader could not act: ") +
             QString::fromUtf8(QJsonDocument(answer).toJson(QJsonDocument::Compact));
    return {};
  }
  return answer[u"action"].toString();
}

QString ScreenReader::attach(double secondsAnEvent) {
  client_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  LiveDisplay::endWithThisProgram(client_);
  client_.start(
      QStringLiteral("/usr/bin/python3"),
      arguments("follow",
                secondsAnEvent > 0 ? QStringList{QString::number(secondsAnEvent)} : QStringList{}));
  if (!client_.waitForStarted(10000)) return QStringLiteral("the reader's client did not start");
  // Events the window sends while the client walks it (an announcement going) may come first.
  QJsonObject first;
  QByteArray line;
  // Events that arrive before "ready" are discarded here and never reach events_. A line without a
  // type, unparsable ones included, ends the attempt with an error.
  while (first[u"type"].toString() != u"ready") {
    runUntil(client_, kWalkLimit, [&] { return client_.canReadLine(); });
    if (!client_.canReadLine())
      return QStringLiteral("the reader's client did not walk the window");
    line = client_.readLine();
    first = QJsonDocument::fromJson(line).object();
    if (!first.contains(u"type"))
      return QStringLiteral("the reader's client did not attach: ") + QString::fromUtf8(line);
  }
  walked_ = first[u"walked"].toInt();
  return {};
}

// Events are only appended, so an index taken earlier stays valid. A later call may reallocate the
// vector, so pointers and references to its elements must not be kept across calls.
const std::vector<HeardEvent>& ScreenReader::heard() {
  while (client_.canReadLine()) {
    const QJsonObject o = QJsonDocument::fromJson(client_.readLine()).object();
    HeardEvent event{o[u"type"].toString(), o[u"detail"].toInt(), std::nullopt,
                     o[u"data"].toString()};
    if (o[u"source"].isObject()) event.source = Heard::from(o[u"source"].toObject());
    events_.push_back(std::move(event));
  }
  return events_;
}

QString ScreenReader::lastFocus() {
  const auto& events = heard();
  // Searches from the newest event back and passes over focus events whose source was gone, so the
  // name may come from an earlier focus.
  for (auto e = events.rbegin(); e != events.rend(); ++e)
    if (e->focuses() && e->source) return e->source->name;
  return {};
}

bool ScreenReader::waitFor(const std::function<bool()>& test, int milliseconds) {
  // Nothing here drains the client's output: the test has to call heard() or lastFocus() itself to
  // see new events.
  runUntil(client_, milliseconds, test);
  return test();
}

void ScreenReader::detach() {
  if (client_.state() == QProcess::NotRunning) return;
  client_.closeWriteChannel();
  // The loop runs meanwhile: the client may be asking the window about an event as it stops.
  runUntil(client_, 5000, [&] { return client_.state() == QProcess::NotRunning; });
  // A client that ignores its closed input gets a terminate request and then a kill; with the wait
  // above this takes about 12 seconds at most (5 + 5 + 2).
  if (client_.state() != QProcess::NotRunning) {
    client_.terminate();
    if (!client_.waitForFinished(5000)) client_.kill();
    client_.waitForFinished(2000);
  }
}

}  // namespace norl::test
