#pragma once

// Where message bodies are drawn from: one off-the-record web profile for every body, with the
// "norl-mail" scheme serving the prepared documents (any size; a data URL stops near 2 MB) and a
// request filter that lets a body fetch over http or https only once remote content is allowed
// for it, a second wall beside the document's Content-Security-Policy. Everything else a body
// asks for (files, other schemes, other documents) is refused.

#include <QtQml/qqmlregistration.h>
#include <QByteArray>
#include <QObject>
#include <QUrl>

#include <map>
#include <mutex>
#include <optional>
#include <string>

class QQmlEngine;
class QJSEngine;
class QQuickWebEngineProfile;
class QWebEngineUrlRequestInterceptor;
class QWebEngineUrlSchemeHandler;

namespace norl {

class MailBodies : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(QObject* profile READ profileObject CONSTANT)

 public:
  static constexpr const char* scheme = "norl-mail";

  // What the web engine must know before the application object exists: the documents' scheme,
  // and that a screen reader may walk a body's page.
  static void prepareEngine();
  // The one instance of the process; QML gets the same one.
  static MailBodies& shared();
  static MailBodies* create(QQmlEngine* qml, QJSEngine* js);

  [[nodiscard]] QQuickWebEngineProfile* profile();
  [[nodiscard]] QObject* profileObject();
  // Run in every body as its document is made: stops animations a style attribute starts.
  [[nodiscard]] static QString calmScript();

  // Keeps a prepared document and gives the address it is served at.
  QUrl add(const QByteArray& document, bool allowRemote);
  // Forgets a document once no view shows it.
  void remove(const QUrl& url);
  // The document served at an address, if it is kept.
  [[nodiscard]] std::optional<QByteArray> document(const QUrl& url) const;
  // Whether a request for `url` made by the body at `firstParty` may go out.
  [[nodiscard]] bool allows(const QUrl& url, const QUrl& firstParty) const;
  // How many requests the filter refused, for tests.
  [[nodiscard]] int refused() const { return refused_; }
  void countRefusal() { ++refused_; }

 private:
  MailBodies() = default;
  struct Entry {
    QByteArray document;
    bool allowRemote = false;
  };
  mutable std::mutex mutex_;
  std::map<std::string, Entry> documents_;  // by the address's path
  uint64_t next_ = 1;
  int refused_ = 0;
  QQuickWebEngineProfile* profile_ = nullptr;
  QWebEngineUrlSchemeHandler* handler_ = nullptr;
  QWebEngineUrlRequestInterceptor* interceptor_ = nullptr;
};

}  // namespace norl
