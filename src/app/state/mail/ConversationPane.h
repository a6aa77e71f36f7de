#pragma once

// What the open conversation's pane shows: the subject block, the note card, the messages with
// their fold, the cards below them, the foot, and the toolbar's position in the list. It follows
// the application state and works everything out again when one of its inputs changes. Once per
// conversation and messages revision it reads the list of the messages (ids and stamps, no
// content) and decodes only those the fold shows: the newest ones back to the last someone else
// sent. An earlier message is decoded when a view asks for it.

#include <QtQml/qqmlregistration.h>
#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QVariantList>
#include <QVariantMap>

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/state/mail/MailScreens.h"
#include "app/state/mail/MessagesModel.h"
#include "app/state/shared/AppEnvironment.h"

namespace norl {

class ConversationPane : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(norl::AppEnvironment* env READ env WRITE setEnv NOTIFY envChanged)
  Q_PROPERTY(QString conversationId READ conversationId WRITE setConversationId NOTIFY
                 conversationIdChanged)
  // Only whether the conversation is there: nothing else is worked out and no message is read.
  Q_PROPERTY(bool findOnly READ findOnly WRITE setFindOnly NOTIFY findOnlyChanged)
  Q_PROPERTY(bool found READ found NOTIFY changed)
  Q_PROPERTY(QString subject READ subject NOTIFY changed)
  Q_PROPERTY(QString state READ state NOTIFY changed)
  Q_PROPERTY(QString metaLine READ metaLineText NOTIFY changed)
  Q_PROPERTY(QString accountColor READ accountColor NOTIFY changed)
  // Context chips as { id, icon, text }.
  Q_PROPERTY(QVariantList chips READ chips NOTIFY changed)
  // { kind: "" | "agentNote" | "why", title, text, agentMark, agentClient, symbol }.
  Q_PROPERTY(QVariantMap note READ note NOTIFY changed)
  // The messages that show, oldest first, as a list model (see messageMap for what a row gives):
  // unfolding or a new message changes only the rows concerned, so the views of the others (and
  // their loaded bodies) stay.
  Q_PROPERTY(norl::MessagesModel* shown READ shown CONSTANT)
  Q_PROPERTY(int firstVisible READ firstVisible NOTIFY changed)
  Q_PROPERTY(int hiddenCount READ hiddenCount NOTIFY changed)
  Q_PROPERTY(QString foldText READ foldLabel NOTIFY changed)
  Q_PROPERTY(bool foldEnabled READ foldEnabled NOTIFY changed)
  Q_PROPERTY(bool hasMessages READ hasMessages NOTIFY changed)
  Q_PROPERTY(QString snippet READ snippet NOTIFY changed)
  // The line a message whose body is not downloaded shows in its place (a row's bodyMissing):
  // downloading while the conversation's load runs, else why it is not there; and whether the
  // line offers Try again (no load runs).
  Q_PROPERTY(QString bodyLine READ bodyLine NOTIFY changed)
  Q_PROPERTY(bool canLoadAgain READ canLoadAgain NOTIFY changed)
  // The cards below the messages; an empty map where the card does not show.
  Q_PROPERTY(QVariantMap failedCard READ failedCard NOTIFY changed)
  Q_PROPERTY(QVariantMap sendingCard READ sendingCard NOTIFY changed)
  Q_PROPERTY(QVariantMap heldCard READ heldCard NOTIFY changed)
  Q_PROPERTY(QVariantMap draftCard READ draftCard NOTIFY changed)
  Q_PROPERTY(QVariantMap run READ run NOTIFY changed)
  Q_PROPERTY(bool hasFailedCard READ hasFailedCard NOTIFY changed)
  Q_PROPERTY(bool hasSendingCard READ hasSendingCard NOTIFY changed)
  Q_PROPERTY(bool hasHeldCard READ hasHeldCard NOTIFY changed)
  Q_PROPERTY(bool hasDraftCard READ hasDraftCard NOTIFY changed)
  // "run", "composer", "resting" or "" for nothing.
  Q_PROPERTY(QString foot READ foot NOTIFY changed)
  Q_PROPERTY(bool canGoBack READ canGoBack NOTIFY changed)
  Q_PROPERTY(bool canGoForward READ canGoForward NOTIFY changed)
  Q_PROPERTY(QString positionText READ positionText NOTIFY changed)
  // The hand-off program of the settings: its raw name and its short name.
  Q_PROPERTY(QString handoffClient READ handoffClient NOTIFY changed)
  Q_PROPERTY(QString handoffName READ handoffName NOTIFY changed)
  Q_PROPERTY(int undoSeconds READ undoSeconds NOTIFY changed)
  Q_PROPERTY(QString accountLabel READ accountLabel NOTIFY changed)
  // The composer's line: "To Ann, Bob · from Work".
  Q_PROPERTY(QString composerRecipients READ composerRecipients NOTIFY changed)

 public:
  explicit ConversationPane(QObject* parent = nullptr);

  [[nodiscard]] AppEnvironment* env() const { return env_; }
  void setEnv(AppEnvironment* env);
  [[nodiscard]] const QString& conversationId() const { return conversationId_; }
  void setConversationId(const QString& id);

  [[nodiscard]] bool findOnly() const { return findOnly_; }
  void setFindOnly(bool findOnly);
  [[nodiscard]] bool found() const { return conversation_.has_value(); }
  [[nodiscard]] QString subject() const;
  [[nodiscard]] QString state() const;
  [[nodiscard]] QString metaLineText() const { return metaLine_; }
  [[nodiscard]] QString accountColor() const { return accountColor_; }
  [[nodiscard]] QVariantList chips() const { return chips_; }
  [[nodiscard]] QVariantMap note() const { return note_; }
  [[nodiscard]] MessagesModel* shown() { return &shown_; }
  [[nodiscard]] int firstVisible() const { return fold_.firstVisible; }
  [[nodiscard]] int hiddenCount() const { return static_cast<int>(fold_.hiddenCount); }
  [[nodiscard]] QString foldLabel() const { return foldText(fold_.hiddenCount); }
  [[nodiscard]] bool foldEnabled() const { return fold_.foldEnabled; }
  [[nodiscard]] bool hasMessages() const { return !stamps_.empty(); }
  [[nodiscard]] QString snippet() const;
  [[nodiscard]] QString bodyLine() const { return bodyLine_; }
  [[nodiscard]] bool canLoadAgain() const { return canLoadAgain_; }
  [[nodiscard]] QVariantMap failedCard() const { return failed_; }
  [[nodiscard]] QVariantMap sendingCard() const { return sending_; }
  [[nodiscard]] QVariantMap heldCard() const { return held_; }
  [[nodiscard]] QVariantMap draftCard() const { return draft_; }
  [[nodiscard]] QVariantMap run() const { return run_; }
  [[nodiscard]] bool hasFailedCard() const { return !failed_.isEmpty(); }
  [[nodiscard]] bool hasSendingCard() const { return !sending_.isEmpty(); }
  [[nodiscard]] bool hasHeldCard() const { return !held_.isEmpty(); }
  [[nodiscard]] bool hasDraftCard() const { return !draft_.isEmpty(); }
  [[nodiscard]] QString foot() const { return foot_; }
  [[nodiscard]] bool canGoBack() const { return position_.canGoBack; }
  [[nodiscard]] bool canGoForward() const { return position_.canGoForward; }
  [[nodiscard]] QString positionText() const { return position_.text; }
  [[nodiscard]] QString handoffClient() const;
  [[nodiscard]] QString handoffName() const;
  [[nodiscard]] int undoSeconds() const;
  [[nodiscard]] QString accountLabel() const { return accountLabel_; }
  [[nodiscard]] QString composerRecipients() const { return composerRecipients_; }
  // How many times the list of the messages was read from the store, and how many messages were
  // decoded in all.
  [[nodiscard]] int messageReads() const { return messageReads_; }
  [[nodiscard]] int messageDecodes() const { return messageDecodes_; }

  // The sending card's countdown at `now`: { seconds, fraction, text }.
  Q_INVOKABLE QVariantMap countdownAt(const QDateTime& queuedAt, const QDateTime& sendAfter,
                                      const QDateTime& now) const;
  // The run card's time at work: "m:ss".
  Q_INVOKABLE QString elapsedAt(const QDateTime& start, const QDateTime& now) const;
  // The short and full names of a program ("codex" gives "Codex" and "Codex").
  Q_INVOKABLE QString shortName(const QString& client) const;
  Q_INVOKABLE QString fullName(const QString& client) const;
  // The failed card's Retry and the held card's Send anyway; a failure becomes the error toast.
  Q_INVOKABLE void retry(const QString& outboxId);
  Q_INVOKABLE void release(const QString& outboxId);
  // The run card's Stop: asks the hand-off runner, when there is one, to stop the run.
  Q_INVOKABLE void stopRun(const QString& handoffId);
  // The composer's Send and Hand off.
  Q_INVOKABLE void sendReply();
  Q_INVOKABLE void handOff();
  // Whether a typed text is empty once blanks and line breaks are trimmed (its button is off).
  Q_INVOKABLE bool isBlank(const QString& text) const { return text.trimmed().isEmpty(); }
  // The toolbar's list toggle: flips the collapsed list (kept in the layout settings).
  Q_INVOKABLE void toggleList();
  // The missing bodies' Try again: loads the conversation's messages again.
  Q_INVOKABLE void loadAgain();

 Q_SIGNALS:
  void envChanged();
  void conversationIdChanged();
  void changed();
  void findOnlyChanged();

 private:
  void refresh();
  // refresh() now, or once at the end of the reload under way.
  void refreshAfterReload();
  // Reads the list of the messages unless it was read at this revision, and decodes the newest
  // back to the last one someone else sent (or all of them when that is nobody).
  void readMessages();
  [[nodiscard]] QVariantMap messageMap(const Message& m) const;
  // A row for a message that could not be decoded: no sender or time, a line that says so.
  [[nodiscard]] static QVariantMap unreadableMap(const QString& id);
  // What a view shows of a message: decoded once per stamp.
  QVariant loadMessage(const MessagesModel::Row& row);
  // Whether the message's body was never downloaded: a mail server's message without its body
  // mark (a sample, local or sent message holds its body in its record).
  [[nodiscard]] bool bodyMissing(const Message& m) const;
  // A load of the conversation's messages started or ended: the line follows, and a body that
  // came with a record stored before its mark shows.
  void loadChanged(const QString& conversationId);

  QPointer<AppEnvironment> env_;
  QString conversationId_;
  bool findOnly_ = false;
  bool refreshWaiting_ = false;
  std::optional<Conversation> conversation_;
  // Every message of the conversation, oldest first, as last read, and for which conversation and
  // revision; the newest of them back to the last one someone else sent, decoded.
  std::vector<NorlStore::ChildStamp> stamps_;
  std::vector<Message> tail_;
  std::optional<std::pair<std::string, int>> loadedKey_;
  // What the views were given, by message id, with the stamp it was made from.
  std::unordered_map<QString, std::pair<size_t, QVariantMap>> made_;
  int messageReads_ = 0;
  int messageDecodes_ = 0;

  QString metaLine_;
  QString accountColor_;
  QString accountLabel_;
  QString composerRecipients_;
  QVariantList chips_;
  QVariantMap note_;
  MessagesModel shown_;
  MessagesFold fold_;
  QVariantMap failed_, sending_, held_, draft_, run_;
  QString bodyLine_;
  bool canLoadAgain_ = false;
  QString foot_;
  ToolbarPosition position_;
};

}  // namespace norl
