#include "app/state/mail/MailBody.h"

#include "app/state/mail/MailBodies.h"
#include "app/state/mail/MailScreens.h"
#include "app/state/shared/UrlOpener.h"
#include "core/triage/MailHTML.h"
#include "core/util/Log.h"

namespace norl {

MailBody::~MailBody() {
  if (!url_.isEmpty()) MailBodies::shared().remove(url_);
}

void MailBody::setEnv(AppEnvironment* env) {
  if (env_ == env) return;
  if (env_) disconnect(env_, nullptr, this, nullptr);
  env_ = env;
  if (env_) connect(env_, &AppEnvironment::settingsChanged, this, &MailBody::update);
  update();
  Q_EMIT envChanged();
}

void MailBody::setHtml(const QString& html) {
  if (html_ == html) return;
  html_ = html;
  url_.clear();  // a new text is a new document
  update();
  Q_EMIT htmlChanged();
}

void MailBody::setSender(const QString& sender) {
  if (sender_ == sender) return;
  sender_ = sender;
  update();
  Q_EMIT senderChanged();
}

void MailBody::setShowOnce(bool on) {
  if (showOnce_ == on) return;
  showOnce_ = on;
  update();
}

bool MailBody::allowRemote() const {
  return showOnce_ || (env_ && env_->settings().allowsRemoteContent(sender_.toStdString()));
}

bool MailBody::bannerShown() const {
  return !allowRemote() && MailHTML::hasRemoteContent(html_.toStdString());
}

void MailBody::update() {
  const bool remote = allowRemote();
  // The policy differs with the permission, so a new permission is a new document; anything
  // else keeps the loaded one.
  if (url_.isEmpty() || remote != urlAllowsRemote_) {
    const QUrl old = url_;
    if (!html_.isEmpty()) {
      const std::string prepared = MailHTML::prepare(html_.toStdString(), remote);
      url_ = MailBodies::shared().add(QByteArray::fromStdString(prepared), remote);
      urlAllowsRemote_ = remote;
    }
    if (!old.isEmpty() && old != url_) MailBodies::shared().remove(old);
  }
  Q_EMIT stateChanged();
}

void MailBody::allowAlways() {
  if (!env_ || sender_.isEmpty()) return;
  const std::string lowered = sender_.toLower().toStdString();
  env_->store().updateSettings([&](AppSettings& settings) {
    auto list = settings.remoteContentSenders.value_or(std::vector<std::string>{});
    if (std::find(list.begin(), list.end(), lowered) == list.end()) list.push_back(lowered);
    settings.remoteContentSenders = list;
  });
}

void MailBody::measured(const QVariant& result) {
  if (!result.isValid() || result.isNull()) {
    Log::ui.error("Measuring a mail body failed: %{public}s", std::string("no result"));
    return;
  }
  const double next = measuredHeight(result, height_);
  if (next == height_) return;
  height_ = next;
  Q_EMIT heightChanged();
}

bool MailBody::navigate(const QUrl& url, bool linkClicked) {
  switch (bodyNavigation(url, linkClicked, url_)) {
    case BodyNavigation::load:
      return true;
    case BodyNavigation::openOutside:
      if (env_) env_->urlOpener().openMessageLink(url.toString());
      return false;
    case BodyNavigation::refuse:
      return false;
  }
  return false;
}

}  // namespace norl
