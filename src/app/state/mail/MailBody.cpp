#include "app/state/mail/MailBody.h"

#include <QCoreApplication>
#include <QTimer>

#include <algorithm>
#include <deque>

#include "app/state/mail/BodyLimits.h"
#include "app/state/mail/MailBodies.h"
#include "app/state/mail/MailScreens.h"
#include "app/state/shared/UrlOpener.h"
#include "core/triage/MailHTML.h"
#include "core/util/Log.h"
#include "providers/mime/HTMLText.h"

namespace norl {

bool exceedsBodyLimits(std::string_view html, const BodyLimits& limits) {
  if (html.size() > limits.bytes) return true;
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  // Whether the text at i names the tag, in any case, followed by the end of the name.
  const auto names = [&](std::size_t i, std::string_view tag) {
    if (i + tag.size() > html.size()) return false;
    for (std::size_t k = 0; k < tag.size(); ++k)
      if ((html[i + k] | 0x20) != tag[k]) return false;
    return i + tag.size() == html.size() || !letter(html[i + tag.size()]);
  };
  std::size_t elements = 0;
  int depth = 0;
  for (std::size_t i = html.find('<'); i != std::string_view::npos; i = html.find('<', i + 1)) {
    if (i + 1 >= html.size()) break;
    if (letter(html[i + 1])) {
      if (++elements > limits.elements) return true;
      if (names(i + 1, "table") && ++depth > limits.tableDepth) return true;
    } else if (html[i + 1] == '/' && names(i + 2, "table") && depth > 0) {
      --depth;
    }
  }
  return false;
}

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
  tooCostly_ = exceedsBodyLimits(html_.toStdString());
  // A new text is a new document.
  if (!url_.isEmpty()) MailBodies::shared().remove(url_);
  url_.clear();
  update();
  Q_EMIT htmlChanged();
}

void MailBody::setSender(const QString& sender) {
  if (sender_ == sender) return;
  sender_ = sender;
  update();
  Q_EMIT senderChanged();
}

void MailBody::setText(const QString& text) {
  if (text_ == text) return;
  text_ = text;
  Q_EMIT textChanged();
  if (tooCostly_) Q_EMIT stateChanged();
}

QString MailBody::textVersion() const {
  if (!tooCostly_) return {};
  if (!text_.trimmed().isEmpty()) return text_;
  // A message sent as HTML alone: its text, read from the first part of the HTML.
  return QString::fromStdString(mime::HTMLText::toText(html_.toStdString()));
}

double MailBody::height() const {
  return std::min(height_, kBodyHeightCap);
}

QString MailBody::stillScript() {
  // Page scripts are off; this runs in the program's own world beside the page. Animations the
  // style sheet could not stop (a style attribute wins over any sheet) are cancelled, and SVG
  // animations paused, now and whenever one starts later.
  return QStringLiteral(
      "(function () {"
      " const still = () => {"
      "  document.getAnimations().forEach(a => a.cancel());"
      "  document.querySelectorAll('svg').forEach(s => s.pauseAnimations());"
      " };"
      " still();"
      " document.addEventListener('animationstart', still, true);"
      " document.addEventListener('transitionstart', still, true);"
      "})()");
}

QString MailBody::heightScript() {
  // A mail without a doctype lays out in quirks mode, where the root and the body fill the view
  // and their heights say nothing: the extent of the body's contents is measured instead, with
  // what the body and its last block add below them.
  return QStringLiteral(
      "(function () {"
      " const body = document.body;"
      " if (!body) return document.documentElement.getBoundingClientRect().height;"
      " const range = document.createRange();"
      " range.selectNodeContents(body);"
      " const px = (el, p) => parseFloat(getComputedStyle(el)[p]) || 0;"
      " const last = body.lastElementChild;"
      " return range.getBoundingClientRect().bottom + window.scrollY"
      "  + (last ? Math.max(px(last, 'marginBottom'), 0) : 0)"
      "  + px(body, 'paddingBottom') + px(body, 'borderBottomWidth') + px(body, 'marginBottom');"
      "})()");
}

void MailBody::setLinkTarget(const QString& target) {
  if (linkTarget_ == target) return;
  linkTarget_ = target;
  Q_EMIT linkTargetChanged();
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

namespace {

// Bodies waiting for their documents, made one a turn of the event loop: a conversation opened or
// unfolded on several HTML bodies would otherwise prepare every one of them in one stretch of the
// window's thread, as their views are made together.
struct Waiting {
  std::deque<QPointer<MailBody>> bodies;
  bool scheduled = false;
};

Waiting& waiting() {
  static Waiting w;
  return w;
}

void scheduleNext() {
  Waiting& w = waiting();
  if (w.scheduled || w.bodies.empty()) return;
  w.scheduled = true;
  QTimer::singleShot(0, QCoreApplication::instance(), [] {
    Waiting& now = waiting();
    now.scheduled = false;
    while (!now.bodies.empty()) {
      const QPointer<MailBody> body = now.bodies.front();
      now.bodies.pop_front();
      if (body) {
        body->makeDocument();
        break;
      }
    }
    scheduleNext();
  });
}

}  // namespace

void MailBody::update() {
  // The policy differs with the permission, so a new permission is a new document; anything
  // else keeps the loaded one.
  const bool stale = url_.isEmpty() || allowRemote() != urlAllowsRemote_;
  if (stale && !html_.isEmpty() && !tooCostly_ && !waiting_) {
    waiting_ = true;
    waiting().bodies.emplace_back(this);
    scheduleNext();
  }
  Q_EMIT stateChanged();
}

void MailBody::makeDocument() {
  waiting_ = false;
  const bool remote = allowRemote();
  if (html_.isEmpty() || tooCostly_ || (!url_.isEmpty() && remote == urlAllowsRemote_)) return;
  // A body draws once: its animations and transitions stop. Important declarations of an
  // earlier layer win over the mail's own important ones.
  std::string prepared =
      "<style>@layer still { *, *::before, *::after { animation: none !important; "
      "transition: none !important; } }</style>\n";
  prepared += MailHTML::prepare(html_.toStdString(), remote);
  // A screen reader names the document by its title: the sender's, ahead of any the mail has.
  if (!sender_.isEmpty())
    prepared.insert(0, "<title>" + sender_.toHtmlEscaped().toStdString() + "</title>\n");
  const QUrl old = url_;
  url_ = MailBodies::shared().add(QByteArray::fromStdString(prepared), remote);
  urlAllowsRemote_ = remote;
  if (!old.isEmpty()) MailBodies::shared().remove(old);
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
