#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRegularExpression>

#include "app/design/DesignSystem.h"
#include "app/state/mail/MailBodies.h"
#include "app/state/mail/MailBody.h"
#include "app/support/AppFixture.h"

namespace norl {
namespace {

// A local web server on loopback serving one image and noting every request it gets.
class ImageServer {
 public:
  explicit ImageServer(const QString& folder) {
    QFile image(folder + QStringLiteral("/dot.png"));
    image.open(QIODevice::WriteOnly);
    image.write(QByteArray::fromBase64(
        "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg=="));
    image.close();
    process_.setProcessChannelMode(QProcess::MergedChannels);
    process_.start(QStringLiteral("python3"),
                   {QStringLiteral("-u"), QStringLiteral("-m"), QStringLiteral("http.server"),
                    QStringLiteral("0"), QStringLiteral("--bind"), QStringLiteral("127.0.0.1"),
                    QStringLiteral("--directory"), folder});
    QElapsedTimer t;
    t.start();
    const QRegularExpression serving(QStringLiteral("port (\\d+)"));
    while (port_ == 0 && t.elapsed() < 10000) {
      process_.waitForReadyRead(100);
      log_ += QString::fromUtf8(process_.readAll());
      const auto m = serving.match(log_);
      if (m.hasMatch()) port_ = m.captured(1).toInt();
    }
  }
  ~ImageServer() {
    process_.kill();
    process_.waitForFinished(2000);
  }
  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] int imageRequests() {
    log_ += QString::fromUtf8(process_.readAll());
    return static_cast<int>(log_.count(QStringLiteral("GET /dot.png")));
  }

 private:
  QProcess process_;
  QString log_;
  int port_ = 0;
};

class HTMLBodyTest : public AppFixture {
 protected:
  void SetUp() override {
    DesignSystem::install(engine);
    makeEnv();
  }
  // Shows one body in a window; the body's state object is `body` of the item.
  QQuickItem* show(const QString& html, const QString& sender) {
    QQmlComponent component(&engine);
    component.setData("import QtQuick\nimport Norl\nHTMLBody { width: 600 }", QUrl());
    QVariantMap props{{QStringLiteral("env"), QVariant::fromValue(env.get())},
                      {QStringLiteral("html"), html},
                      {QStringLiteral("sender"), sender}};
    auto* item = qobject_cast<QQuickItem*>(component.createWithInitialProperties(props));
    EXPECT_TRUE(item) << component.errorString().toStdString();
    if (!item) return nullptr;
    window.resize(640, 800);
    item->setParentItem(window.contentItem());
    window.show();
    return item;
  }
  static MailBody* bodyOf(QQuickItem* item) {
    return qvariant_cast<MailBody*>(item->property("body"));
  }
  // Runs the event loop until `done` holds or the time is up.
  template <class F>
  bool waitFor(F done, int ms = 15000) {
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < ms) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
      deliver();
    }
    return done();
  }
  void pause(int ms) {
    waitFor([] { return false; }, ms);
  }

  QQmlEngine engine;
  QQuickWindow window;
};

TEST_F(HTMLBodyTest, RemoteImagesWaitForShowAndAlwaysStoresTheSenderOnce) {
  QTemporaryDir folder;
  ImageServer server(folder.path());
  ASSERT_GT(server.port(), 0);
  const QString html = QStringLiteral("<p>Hello</p><img src=\"http://127.0.0.1:%1/dot.png\" "
                                      "width=\"20\" height=\"300\">")
                           .arg(server.port());
  QQuickItem* item = show(html, QStringLiteral("Ann@Example.NET"));
  ASSERT_TRUE(item);
  MailBody* body = bodyOf(item);
  ASSERT_TRUE(body);
  EXPECT_TRUE(body->bannerShown());
  ASSERT_TRUE(waitFor([&] { return body->height() > 40; })) << "the body loads and is measured";
  pause(1000);
  EXPECT_EQ(server.imageRequests(), 0) << "no request without permission";

  body->setShowOnce(true);
  EXPECT_FALSE(body->bannerShown());
  EXPECT_TRUE(waitFor([&] { return server.imageRequests() == 1; })) << "one request after Show";

  body->allowAlways();
  body->allowAlways();
  deliver();
  const auto settings = store.get<AppSettings>("app");
  ASSERT_TRUE(settings.has_value());
  EXPECT_EQ(settings->remoteContentSenders, std::vector<std::string>{"ann@example.net"});
  delete item;
}

TEST_F(HTMLBodyTest, ALargeBodyLoadsThroughTheScheme) {
  QString html = QStringLiteral("<div>");
  const QString line = QStringLiteral("<p>") + QString(200, QLatin1Char('x')) + QStringLiteral("</p>");
  while (html.size() < 3 * 1024 * 1024) html += line;
  html += QStringLiteral("</div>");
  QQuickItem* item = show(html, QStringLiteral("ann@example.net"));
  ASSERT_TRUE(item);
  MailBody* body = bodyOf(item);
  EXPECT_FALSE(body->bannerShown());
  EXPECT_TRUE(waitFor([&] { return body->height() > 10000; }, 30000)) << body->height();
  delete item;
}

TEST(MailBodiesFilter, OnlyTheDocumentAndPermittedRemoteRequestsGoOut) {
  MailBodies& bodies = MailBodies::shared();
  const QUrl closed = bodies.add("<p>a</p>", false);
  const QUrl open = bodies.add("<p>b</p>", true);
  const QUrl image(QStringLiteral("https://example.com/a.png"));
  EXPECT_TRUE(bodies.allows(closed, QUrl()));
  EXPECT_FALSE(bodies.allows(image, closed));
  EXPECT_TRUE(bodies.allows(image, open));
  EXPECT_TRUE(bodies.allows(QUrl(QStringLiteral("data:image/png;base64,AAAA")), closed));
  EXPECT_FALSE(bodies.allows(QUrl(QStringLiteral("file:///etc/passwd")), open));
  EXPECT_FALSE(bodies.allows(open, closed)) << "one body cannot load another's document";
  EXPECT_FALSE(bodies.allows(image, QUrl(QStringLiteral("https://elsewhere.example"))));
  bodies.remove(open);
  EXPECT_FALSE(bodies.allows(image, open)) << "a forgotten body fetches nothing";
  EXPECT_EQ(bodies.document(closed), QByteArray("<p>a</p>"));
  bodies.remove(closed);
}

}  // namespace
}  // namespace norl
