#include "app/state/mail/MailBodies.h"

#include <QtWebEngineCore/qwebenginescript.h>
#include <QtWebEngineQuick/qquickwebengineprofile.h>
#include <QBuffer>
#include <QQmlEngine>
#include <QWebEngineUrlRequestInfo>
#include <QWebEngineUrlRequestInterceptor>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWebEngineUrlSchemeHandler>

#include "core/util/Log.h"

namespace norl {

namespace {

class DocumentHandler : public QWebEngineUrlSchemeHandler {
 public:
  DocumentHandler(MailBodies& bodies, QObject* parent)
      : QWebEngineUrlSchemeHandler(parent), bodies_(bodies) {}
  void requestStarted(QWebEngineUrlRequestJob* job) override {
    const auto document = bodies_.document(job->requestUrl());
    if (!document || job->requestMethod() != "GET") {
      job->fail(QWebEngineUrlRequestJob::UrlNotFound);
      return;
    }
    auto* buffer = new QBuffer(job);
    buffer->setData(*document);
    buffer->open(QIODevice::ReadOnly);
    job->reply("text/html;charset=utf-8", buffer);
  }

 private:
  MailBodies& bodies_;
};

class RemoteFilter : public QWebEngineUrlRequestInterceptor {
 public:
  RemoteFilter(MailBodies& bodies, QObject* parent)
      : QWebEngineUrlRequestInterceptor(parent), bodies_(bodies) {}
  void interceptRequest(QWebEngineUrlRequestInfo& info) override {
    if (bodies_.allows(info.requestUrl(), info.firstPartyUrl())) return;
    bodies_.countRefusal();
    info.block(true);
  }

 private:
  MailBodies& bodies_;
};

}  // namespace

void MailBodies::prepareEngine() {
  // The engine builds a page's accessibility tree only while Qt's accessibility is on (a reader
  // listens), and on Linux only where this allows it; without it a body is an empty document
  // to the reader. Nothing is built while no reader listens.
  if (!qEnvironmentVariableIsSet("QTWEBENGINE_ENABLE_LINUX_ACCESSIBILITY"))
    qputenv("QTWEBENGINE_ENABLE_LINUX_ACCESSIBILITY", "1");
  QWebEngineUrlScheme s(scheme);
  s.setSyntax(QWebEngineUrlScheme::Syntax::Path);
  // Its documents may not reach local files or other local schemes.
  s.setFlags(QWebEngineUrlScheme::SecureScheme);
  QWebEngineUrlScheme::registerScheme(s);
}

MailBodies& MailBodies::shared() {
  static auto* instance = new MailBodies;
  return *instance;
}

MailBodies* MailBodies::create(QQmlEngine*, QJSEngine*) {
  MailBodies* instance = &shared();
  QQmlEngine::setObjectOwnership(instance, QQmlEngine::CppOwnership);
  return instance;
}

QQuickWebEngineProfile* MailBodies::profile() {
  if (!profile_) {
    // No storage name: off the record, nothing kept between bodies or launches.
    profile_ = new QQuickWebEngineProfile(this);
    profile_->setHttpCacheType(QQuickWebEngineProfile::MemoryHttpCache);
    profile_->setPersistentCookiesPolicy(QQuickWebEngineProfile::NoPersistentCookies);
    handler_ = new DocumentHandler(*this, this);
    interceptor_ = new RemoteFilter(*this, this);
    profile_->installUrlSchemeHandler(scheme, handler_);
    profile_->setUrlRequestInterceptor(interceptor_);
    // A body draws once. The style sheet stops every animation but those a style attribute
    // marks important; this stops those as the parser makes each element, before it is first
    // drawn, so none ever starts.
    QWebEngineScript calm;
    calm.setName(QStringLiteral("norl-calm"));
    calm.setInjectionPoint(QWebEngineScript::DocumentCreation);
    calm.setWorldId(QWebEngineScript::ApplicationWorld);
    calm.setRunsOnSubFrames(true);
    calm.setSourceCode(calmScript());
    // The collection's class is not public; its insert is reached through the meta-object.
    auto* scripts = profile_->property("userScripts").value<QObject*>();
    if (!scripts || !QMetaObject::invokeMethod(scripts, "insert", Q_ARG(QWebEngineScript, calm)))
      Log::ui.error("The script that stops a mail body's animations could not be installed");
  }
  return profile_;
}

QString MailBodies::calmScript() {
  return QStringLiteral(
      "(function () {"
      " const calm = el => {"
      "  const s = el.style;"
      "  if (!s) return;"
      "  if (s.animationName && s.animationName !== 'none')"
      "   s.setProperty('animation', 'none', 'important');"
      "  if (s.transitionProperty && s.transitionProperty !== 'none')"
      "   s.setProperty('transition', 'none', 'important');"
      " };"
      " const walk = node => {"
      "  if (node.nodeType !== 1) return;"
      "  calm(node);"
      "  node.querySelectorAll('[style]').forEach(calm);"
      " };"
      " new MutationObserver(records => {"
      "  for (const r of records) {"
      "   if (r.type === 'attributes') calm(r.target);"
      "   else r.addedNodes.forEach(walk);"
      "  }"
      " }).observe(document, {subtree: true, childList: true, attributes: true,"
      "                       attributeFilter: ['style']});"
      "})()");
}

QObject* MailBodies::profileObject() {
  return profile();
}

QUrl MailBodies::add(const QByteArray& document, bool allowRemote) {
  std::lock_guard lock(mutex_);
  const std::string path = "body-" + std::to_string(next_++);
  documents_[path] = Entry{document, allowRemote};
  QUrl url;
  url.setScheme(QString::fromLatin1(scheme));
  url.setPath(QString::fromStdString(path));
  return url;
}

void MailBodies::remove(const QUrl& url) {
  std::lock_guard lock(mutex_);
  documents_.erase(url.path().toStdString());
}

std::optional<QByteArray> MailBodies::document(const QUrl& url) const {
  if (url.scheme() != QLatin1String(scheme)) return std::nullopt;
  std::lock_guard lock(mutex_);
  const auto it = documents_.find(url.path().toStdString());
  if (it == documents_.end()) return std::nullopt;
  return it->second.document;
}

bool MailBodies::allows(const QUrl& url, const QUrl& firstParty) const {
  const QString requested = url.scheme().toLower();
  if (firstParty.scheme() != QLatin1String(scheme)) {
    // The body's own document, loaded at the top.
    return requested == QLatin1String(scheme) && document(url).has_value();
  }
  if (requested == QLatin1String(scheme)) return url == firstParty;
  if (requested == QLatin1String("data")) return true;
  if (requested == QLatin1String("http") || requested == QLatin1String("https")) {
    std::lock_guard lock(mutex_);
    const auto it = documents_.find(firstParty.path().toStdString());
    return it != documents_.end() && it->second.allowRemote;
  }
  return false;
}

}  // namespace norl
