#include <gtest/gtest.h>

#include <memory>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJSValue>
#include <QPointer>
#include <QProcess>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>

#include "app/design/DesignSystem.h"
#include "app/state/mail/BodyLimits.h"
#include "app/state/mail/BodyViews.h"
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
    image.write(
        QByteArray::fromBase64("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwA"
                               "EhQGAhKmMIQAAAABJRU5ErkJggg=="));
    image.close();
    process_.setProcessChannelMode(QProcess::MergedChannels);
    process_.start(QStringLiteral("python3"),
                   {QStringLiteral("-u"), QStringLiteral("-m"), QStringLiteral("http.server"),
                    QStringLiteral("0"), QStringLiteral("--bind"), QStringLiteral("127.0.0.1"),
                    QStringLiteral("--directory"), folder});
    QElapsedTimer t;
    t.start();
    const QRegularExpression serving(QStringLiteral("port (\\d+)"));
    // A loaded machine can take seconds to start Python; the wait ends as soon as it serves.
    while (port_ == 0 && t.elapsed() < 60000) {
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
  QQuickItem* show(const QString& html, const QString& sender, const QString& text = {},
                   bool drawn = true) {
    QQmlComponent component(&engine);
    component.setData("import QtQuick\nimport Norl\nHTMLBody { width: 600 }", QUrl());
    QVariantMap props{{QStringLiteral("env"), QVariant::fromValue(env.get())},
                      {QStringLiteral("html"), html},
                      {QStringLiteral("sender"), sender},
                      {QStringLiteral("text"), text}};
    auto* item = qobject_cast<QQuickItem*>(component.createWithInitialProperties(props));
    EXPECT_TRUE(item) << component.errorString().toStdString();
    if (!item) return nullptr;
    window.resize(640, 800);
    item->setParentItem(window.contentItem());
    if (drawn) window.show();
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
  // The child of that name anywhere below the item.
  static QQuickItem* child(QQuickItem* item, const QString& name) {
    for (QQuickItem* c : item->childItems()) {
      if (c->objectName() == name) return c;
      if (QQuickItem* found = child(c, name)) return found;
    }
    return nullptr;
  }

  QQmlEngine engine;
  QQuickWindow window;
};

TEST_F(HTMLBodyTest, RemoteImagesWaitForShowAndAlwaysStoresTheSenderOnce) {
  QTemporaryDir folder;
  ImageServer server(folder.path());
  ASSERT_GT(server.port(), 0);
  const QString html = QStringLiteral(
                           "<p>Hello</p><img src=\"http://127.0.0.1:%1/dot.png\" "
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

// The body takes its document's height once the document has loaded, with no frame drawn, also
// when the document is shorter than the view's first height: the engine's own contents size is
// never below the view's, so by itself it could only grow the view.
TEST_F(HTMLBodyTest, TheBodyTakesItsDocumentsHeightOnceLoadedWithoutAFrame) {
  struct Case {
    const char* name;
    const char* html;
    double atLeast;
    double below;
  };
  const Case cases[] = {
      {"short", "<p style=\"margin:0;height:10px\">Hi</p>", 10, 40},
      {"tall", "<p style=\"margin:0;height:300px\">Hi</p>", 300, 340},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QQuickItem* item =
        show(QString::fromUtf8(c.html), QStringLiteral("ann@example.net"), {}, false);
    ASSERT_TRUE(item);
    MailBody* body = bodyOf(item);
    ASSERT_TRUE(waitFor([&] {
      const QQuickItem* view = child(item, QStringLiteral("bodyView"));
      return view && view->property("loadProgress").toInt() == 100 &&
             !view->property("loading").toBool();
    })) << "the body never loaded";
    EXPECT_TRUE(waitFor([&] { return body->height() >= c.atLeast && body->height() < c.below; }))
        << "height " << body->height();
    EXPECT_EQ(child(item, QStringLiteral("bodyFrame"))->height(), body->height());
    delete item;
    deliver();
  }
}

// A web view outlives the message view that showed it until the event loop deletes it. What the
// web engine still sends it meanwhile is answered, with nothing fetched, and then it goes.
TEST_F(HTMLBodyTest, AViewGivenBackAnswersWhatItIsStillSentThenGoes) {
  QTemporaryDir folder;
  ImageServer server(folder.path());
  ASSERT_GT(server.port(), 0);
  QQuickItem* item = show(QStringLiteral("<p style=\"height:120px\">Hello</p>"),
                          QStringLiteral("ann@example.net"));
  ASSERT_TRUE(item);
  MailBody* body = bodyOf(item);
  ASSERT_TRUE(waitFor([&] { return body->height() > 40; })) << "the body loads and is measured";
  QPointer<QQuickItem> view = child(item, QStringLiteral("bodyView"));
  ASSERT_TRUE(view);
  EXPECT_EQ(BodyViews::of(engine).held(), 1);

  delete item;
  ASSERT_TRUE(view) << "deleted from the event loop, not inside the message view's teardown";
  EXPECT_FALSE(view->isVisible());
  EXPECT_FALSE(view->parentItem());
  view->setProperty("url", QUrl(QStringLiteral("http://127.0.0.1:%1/dot.png").arg(server.port())));
  // Events only: the deferred delete waits, as it may behind the engine's own tasks.
  EXPECT_TRUE(waitFor([&] { return !view->property("loading").toBool(); }, 5000));
  pause(500);
  EXPECT_EQ(server.imageRequests(), 0);

  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_FALSE(view);
  EXPECT_EQ(BodyViews::of(engine).held(), 0);
}

// A view given back and not yet deleted when its engine goes (a window closed without an event
// loop after it) is deleted with the engine, never left behind without one.
TEST_F(HTMLBodyTest, AViewStillHeldGoesWithItsEngine) {
  QPointer<QQuickItem> view;
  {
    QQmlEngine own;
    DesignSystem::install(own);
    QQmlComponent component(&own);
    component.setData("import QtQuick\nimport Norl\nHTMLBody { width: 600 }", QUrl());
    std::unique_ptr<QQuickItem> item(
        qobject_cast<QQuickItem*>(component.createWithInitialProperties(
            {{QStringLiteral("env"), QVariant::fromValue(env.get())},
             {QStringLiteral("html"), QStringLiteral("<p style=\"height:120px\">Hello</p>")},
             {QStringLiteral("sender"), QStringLiteral("ann@example.net")}})));
    ASSERT_TRUE(item) << component.errorString().toStdString();
    item->setParentItem(window.contentItem());
    window.show();
    MailBody* body = bodyOf(item.get());
    ASSERT_TRUE(waitFor([&] { return body->height() > 40; }));
    view = child(item.get(), QStringLiteral("bodyView"));
    ASSERT_TRUE(view);
    item.reset();
    EXPECT_TRUE(view) << "given back, waiting for the event loop";
  }
  EXPECT_FALSE(view);
  pause(500);
}

TEST_F(HTMLBodyTest, ALargeBodyLoadsThroughTheScheme) {
  QString html = QStringLiteral("<div>");
  const QString line =
      QStringLiteral("<p>") + QString(200, QLatin1Char('x')) + QStringLiteral("</p>");
  while (html.size() < 3 * 1024 * 1024) html += line;
  html += QStringLiteral("</div>");
  QQuickItem* item = show(html, QStringLiteral("ann@example.net"));
  ASSERT_TRUE(item);
  MailBody* body = bodyOf(item);
  EXPECT_FALSE(body->bannerShown());
  // Under what one body may cost: it loads whole, and scrolls inside its capped view.
  EXPECT_FALSE(body->tooCostly());
  EXPECT_TRUE(waitFor([&] { return body->scrollsInside(); }, 120000)) << body->height();
  delete item;
}

// Bodies that once killed the window or left it blank show their text with a sentence saying so,
// and no web view is made for them.
TEST_F(HTMLBodyTest, ABodyPastWhatOneBodyMayCostShowsItsText) {
  const auto repeat = [](const QString& part, int n) {
    QString out;
    out.reserve(part.size() * n);
    for (int i = 0; i < n; ++i) out += part;
    return out;
  };
  struct Row {
    const char* name;
    QString html;
    QString text;
    QString shown;
  } rows[] = {
      {"100,000 divs", repeat(QStringLiteral("<div>row</div>"), 100000),
       QStringLiteral("The plain part."), QStringLiteral("The plain part.")},
      {"a 5 MB nested table, sent as HTML alone",
       QStringLiteral("<p>Quarterly figures</p>") +
           repeat(QStringLiteral("<table><tr><td>cell "), 5 * 1024 * 1024 / 20),
       QString(), QStringLiteral("Quarterly figures")},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    QQuickItem* item = show(r.html, QStringLiteral("ann@example.net"), r.text);
    ASSERT_TRUE(item);
    MailBody* body = bodyOf(item);
    EXPECT_TRUE(body->tooCostly());
    EXPECT_FALSE(body->hasDocument());
    pause(300);
    EXPECT_FALSE(child(item, QStringLiteral("bodyView"))) << "no web view for it";
    QQuickItem* sentence = child(item, QStringLiteral("tooCostly"));
    ASSERT_TRUE(sentence);
    EXPECT_TRUE(sentence->isVisible());
    QQuickItem* text = child(item, QStringLiteral("textVersion"));
    ASSERT_TRUE(text);
    EXPECT_TRUE(text->isVisible());
    EXPECT_TRUE(text->property("text").toString().trimmed().startsWith(r.shown))
        << text->property("text").toString().left(80).toStdString();
    delete item;
  }
}

// A document taller than the cap gets a view of the cap's height, which scrolls inside.
TEST_F(HTMLBodyTest, ATallBodyIsCappedAndScrollsInside) {
  QQuickItem* item =
      show(QStringLiteral("<div style=\"height:200000px\">tall</div>"), QStringLiteral("a@b.c"));
  ASSERT_TRUE(item);
  MailBody* body = bodyOf(item);
  ASSERT_TRUE(waitFor([&] { return body->scrollsInside(); })) << body->height();
  EXPECT_EQ(body->height(), kBodyHeightCap);
  QQuickItem* frame = child(item, QStringLiteral("bodyFrame"));
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->height(), kBodyHeightCap);
  delete item;
}

// A link asking for a new window opens in the default program as any other web link does; the
// same checks on its scheme hold.
TEST_F(HTMLBodyTest, ALinkForANewWindowOpensOutside) {
  struct Row {
    const char* href;
    bool opens;
  } rows[] = {{"https://example.com/blank", true}, {"file:///etc/passwd", false}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.href);
    opener.launched.clear();
    QQuickItem* item = show(QStringLiteral("<a href=\"%1\" target=\"_blank\" style=\"display:block;"
                                           "height:300px\">open</a>")
                                .arg(QString::fromLatin1(r.href)),
                            QStringLiteral("a@b.c"));
    ASSERT_TRUE(item);
    MailBody* body = bodyOf(item);
    ASSERT_TRUE(waitFor([&] { return body->height() >= 300; }));
    QQuickItem* view = child(item, QStringLiteral("bodyView"));
    ASSERT_TRUE(view);
    // The page takes the pointer once it has laid out the link: the hover says so.
    QSignalSpy hovered(view, SIGNAL(linkHovered(QUrl)));
    const QPoint at = view->mapToScene(QPointF(20, 100)).toPoint();
    int step = 0;
    ASSERT_TRUE(waitFor(
        [&] {
          QTest::mouseMove(&window, at + QPoint(++step % 2, 0));
          return hovered.count() > 0;
        },
        10000));
    QTest::mouseClick(&window, Qt::LeftButton, {}, at);
    if (r.opens) {
      EXPECT_TRUE(waitFor([&] { return !opener.launched.empty(); }, 5000));
      ASSERT_EQ(opener.launched.size(), 1u);
      EXPECT_EQ(opener.launched[0], QUrl(QString::fromLatin1(r.href)));
    } else {
      pause(1000);
      EXPECT_TRUE(opener.launched.empty());
    }
    delete item;
  }
}

// A body's animations stop: none ever starts, even one a style attribute marks important (which
// wins over any sheet), and once shown the window draws no further frames for it. An animation
// stopped only after it had started could leave the engine drawing frames for good.
TEST_F(HTMLBodyTest, AnAnimatedBodyDrawsOnceAndRests) {
  const QString html = QStringLiteral(
      "<style>@keyframes spin { from { transform: rotate(0) } to { transform: rotate(360deg) } }"
      ".a { animation: spin 1s linear infinite !important; }</style>"
      "<div class=\"a\" style=\"width:80px;height:80px;background:#c00\"></div>"
      "<div style=\"width:80px;height:80px;background:#0c0;"
      "animation: spin 1s linear infinite !important\"></div>"
      "<div style=\"width:80px;height:80px;transition: width 5s !important\"></div>");
  QQuickItem* item = show(html, QStringLiteral("a@b.c"));
  ASSERT_TRUE(item);
  MailBody* body = bodyOf(item);
  ASSERT_TRUE(waitFor([&] { return body->height() >= 240; }));
  // What the engine says of each element, asked beside the page as the program's own scripts are.
  QObject* view = child(item, QStringLiteral("bodyView"));
  ASSERT_TRUE(view);
  QJSValue box = engine.newObject();
  const QJSValue answer =
      engine.evaluate(QStringLiteral("(function (box) { return function (r) { box.r = r } })"))
          .call({box});
  constexpr quint32 kApplicationWorld = 1;
  ASSERT_TRUE(QMetaObject::invokeMethod(
      view, "runJavaScript",
      Q_ARG(QString, QStringLiteral("Array.from(document.querySelectorAll('div')).map(d => "
                                    "getComputedStyle(d).animationName + '/' + "
                                    "getComputedStyle(d).transitionProperty).join(' ')")),
      Q_ARG(quint32, kApplicationWorld), Q_ARG(QJSValue, answer)));
  ASSERT_TRUE(waitFor([&] { return box.hasProperty(QStringLiteral("r")); }));
  EXPECT_EQ(box.property(QStringLiteral("r")).toString().toStdString(),
            "none/none none/none none/none");
  pause(1500);  // the second measurement and the frames it causes
  int frames = 0;
  const auto counting =
      QObject::connect(&window, &QQuickWindow::frameSwapped, [&frames] { ++frames; });
  pause(1000);
  QObject::disconnect(counting);
  EXPECT_LE(frames, 3) << "the window keeps drawing the body";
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
