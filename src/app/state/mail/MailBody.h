#pragma once

// One message's HTML body: the prepared document it shows (with remote content allowed once for
// this view, or always for the sender), whether the images banner shows, its measured height,
// and what happens to a navigation the body attempts. A body past what one body may cost gets no
// document: the message shows its text version instead.

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QPointer>
#include <QUrl>
#include <QVariant>

#include "app/state/mail/BodyLimits.h"
#include "app/state/shared/AppEnvironment.h"

namespace norl {

class MailBody : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(norl::AppEnvironment* env READ env WRITE setEnv NOTIFY envChanged)
  Q_PROPERTY(QString html READ html WRITE setHtml NOTIFY htmlChanged)
  Q_PROPERTY(QString sender READ sender WRITE setSender NOTIFY senderChanged)
  // The message's plain text, shown when the HTML costs too much.
  Q_PROPERTY(QString text READ text WRITE setText NOTIFY textChanged)
  Q_PROPERTY(bool tooCostly READ tooCostly NOTIFY stateChanged)
  Q_PROPERTY(QString textVersion READ textVersion NOTIFY stateChanged)
  // Remote content allowed for this view only ("Show").
  Q_PROPERTY(bool showOnce READ showOnce WRITE setShowOnce NOTIFY stateChanged)
  Q_PROPERTY(bool bannerShown READ bannerShown NOTIFY stateChanged)
  Q_PROPERTY(bool allowRemote READ allowRemote NOTIFY stateChanged)
  Q_PROPERTY(QUrl documentUrl READ documentUrl NOTIFY stateChanged)
  Q_PROPERTY(bool hasDocument READ hasDocument NOTIFY stateChanged)
  // The view's height: the document's, up to a cap past which the body scrolls inside.
  Q_PROPERTY(double height READ height NOTIFY heightChanged)
  Q_PROPERTY(bool scrollsInside READ scrollsInside NOTIFY heightChanged)
  // Run in the body once it has loaded: stops its animations, now and whenever one starts.
  Q_PROPERTY(QString stillScript READ stillScript CONSTANT)
  // Run in the body once it has loaded: the document's height, which the engine's own contents
  // size never gives below the view's and only gives with a drawn frame.
  Q_PROPERTY(QString heightScript READ heightScript CONSTANT)
  // Where the link under the pointer or with the keyboard goes; empty when none is.
  Q_PROPERTY(QString linkTarget READ linkTarget WRITE setLinkTarget NOTIFY linkTargetChanged)

 public:
  explicit MailBody(QObject* parent = nullptr) : QObject(parent) {}
  ~MailBody() override;

  [[nodiscard]] AppEnvironment* env() const { return env_; }
  void setEnv(AppEnvironment* env);
  [[nodiscard]] const QString& html() const { return html_; }
  void setHtml(const QString& html);
  [[nodiscard]] const QString& sender() const { return sender_; }
  void setSender(const QString& sender);
  [[nodiscard]] const QString& text() const { return text_; }
  void setText(const QString& text);
  [[nodiscard]] bool tooCostly() const { return tooCostly_; }
  [[nodiscard]] QString textVersion() const;
  [[nodiscard]] bool showOnce() const { return showOnce_; }
  void setShowOnce(bool on);
  [[nodiscard]] bool bannerShown() const;
  [[nodiscard]] bool allowRemote() const;
  [[nodiscard]] const QUrl& documentUrl() const { return url_; }
  [[nodiscard]] bool hasDocument() const { return !url_.isEmpty(); }
  [[nodiscard]] double height() const;
  [[nodiscard]] bool scrollsInside() const { return height_ > kBodyHeightCap; }
  [[nodiscard]] static QString stillScript();
  [[nodiscard]] static QString heightScript();
  [[nodiscard]] const QString& linkTarget() const { return linkTarget_; }
  void setLinkTarget(const QString& target);

  // "Always for": adds the sender, lower-cased, to the stored allow list once.
  Q_INVOKABLE void allowAlways();
  // A measurement's result: a number above 0 becomes the height, rounded up; a failed one is
  // logged and the height stays.
  Q_INVOKABLE void measured(const QVariant& result);
  // Whether the body may follow a navigation; a clicked web or mailto link opens outside.
  Q_INVOKABLE bool navigate(const QUrl& url, bool linkClicked);

  // Makes the document the body shows now (its preparation waits its turn otherwise).
  void makeDocument();

 Q_SIGNALS:
  void envChanged();
  void htmlChanged();
  void senderChanged();
  void textChanged();
  void stateChanged();
  void heightChanged();
  void linkTargetChanged();

 private:
  void update();

  QPointer<AppEnvironment> env_;
  QString html_;
  QString sender_;
  QString text_;
  QString linkTarget_;
  bool tooCostly_ = false;
  bool showOnce_ = false;
  double height_ = 40;
  QUrl url_;
  bool urlAllowsRemote_ = false;
  bool waiting_ = false;  // its document is waiting to be made
};

}  // namespace norl
