#pragma once

// What the main window's frame shows that the application state does not hand out as it is: the
// sidebar's accounts, counts, assistant marks and server dot, and which toast shows (the
// countdown of a waiting message, an undoable change, or a plain message). Views create one with
// `env: App.env`; it follows the environment's signals and keeps nothing else.

#include <QtQml/qqmlregistration.h>
#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QVariantList>

#include "app/state/shared/AppEnvironment.h"

namespace norl {

class ShellState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(norl::AppEnvironment* env READ env WRITE setEnv NOTIFY envChanged)
  // Each account: { id, label, email, color, needsSignIn, count }.
  Q_PROPERTY(QVariantList accounts READ accounts NOTIFY changed)
  Q_PROPERTY(QStringList firstAccountColors READ firstAccountColors NOTIFY changed)
  Q_PROPERTY(int mailCount READ mailCount NOTIFY changed)
  Q_PROPERTY(int allAccountsCount READ allAccountsCount NOTIFY changed)
  Q_PROPERTY(QStringList agentMarks READ agentMarks NOTIFY changed)
  Q_PROPERTY(QString agentNamesLine READ agentNamesLine NOTIFY changed)
  Q_PROPERTY(bool serverRunning READ serverRunning NOTIFY changed)
  // "sending", "undo", "plain" or "" for none. With none up, a store that cannot save says so
  // here ("plain") until its folder is back.
  // What the store cannot do for now (its data folder away, its disk full), in the owner's words:
  // shown above any toast for as long as it lasts.
  Q_PROPERTY(QString notice READ notice NOTIFY toastChanged)
  Q_PROPERTY(QString toastKind READ toastKind NOTIFY toastChanged)
  Q_PROPERTY(QString toastText READ toastText NOTIFY toastChanged)
  Q_PROPERTY(QString toastOutboxId READ toastOutboxId NOTIFY toastChanged)
  Q_PROPERTY(QDateTime toastSendAfter READ toastSendAfter NOTIFY toastChanged)
  // A transient toast without Undo: what the other windows show.
  Q_PROPERTY(bool plainToast READ plainToast NOTIFY toastChanged)
  Q_PROPERTY(QString transientText READ transientText NOTIFY toastChanged)
  Q_PROPERTY(bool transientToast READ transientToast NOTIFY toastChanged)
  // Whether an action (snooze) has a conversation to apply to.
  Q_PROPERTY(bool hasActionConversation READ hasActionConversation NOTIFY selectionChanged)
  // The snooze presets: { label, date, detail }.
  Q_PROPERTY(QVariantList snoozeChoices READ snoozeChoices NOTIFY snoozeChanged)
  Q_PROPERTY(int undoSeconds READ undoSeconds NOTIFY changed)
  // The hand-off panel's button: the pending instruction says something.
  Q_PROPERTY(bool hasHandoffInstruction READ hasHandoffInstruction NOTIFY handoffChanged)

 public:
  explicit ShellState(QObject* parent = nullptr) : QObject(parent) {}

  [[nodiscard]] AppEnvironment* env() const { return env_; }
  void setEnv(AppEnvironment* env);

  [[nodiscard]] QVariantList accounts() const;
  [[nodiscard]] QStringList firstAccountColors() const;
  [[nodiscard]] int mailCount() const;
  [[nodiscard]] int allAccountsCount() const;
  [[nodiscard]] QStringList agentMarks() const;
  [[nodiscard]] QString agentNamesLine() const;
  [[nodiscard]] bool serverRunning() const;

  [[nodiscard]] QString notice() const;
  [[nodiscard]] QString toastKind() const;
  [[nodiscard]] QString toastText() const;
  [[nodiscard]] QString toastOutboxId() const;
  [[nodiscard]] QDateTime toastSendAfter() const;
  [[nodiscard]] bool plainToast() const;
  [[nodiscard]] QString transientText() const;
  [[nodiscard]] bool transientToast() const;
  [[nodiscard]] bool hasActionConversation() const;
  [[nodiscard]] bool hasHandoffInstruction() const;
  [[nodiscard]] QVariantList snoozeChoices() const;
  [[nodiscard]] int undoSeconds() const;
  // The new-message sheet's Send: an account to send from and an address in To.
  Q_INVOKABLE bool canSendNewMessage(const QString& to) const;

  // The countdown's seconds at a present (the tick's time, or the frozen present).
  Q_INVOKABLE int remainingSeconds(const QDateTime& sendAfter, const QDateTime& present) const;
  // The present of a countdown tick: the frozen present in snapshot runs.
  Q_INVOKABLE QDateTime tickPresent() const;
  // The Undo pill of the toast on show.
  Q_INVOKABLE void undoToast();

  // The sidebar's account rows.
  Q_INVOKABLE void showAllAccounts();
  Q_INVOKABLE void toggleAccount(const QString& accountId);
  // The footer's Settings button: the Assistant page, then the Settings window.
  Q_INVOKABLE void openAssistantSettings();
  // The hand-off scrim: the pending request goes.
  Q_INVOKABLE void clearHandoffRequest();

 Q_SIGNALS:
  void envChanged();
  void changed();
  void toastChanged();
  void selectionChanged();
  void handoffChanged();
  void snoozeChanged();

 private:
  QPointer<AppEnvironment> env_;
};

}  // namespace norl
