// Loading and removing the sample workspace, opening a message's attachment, finishing the first
// run, and the sorting routine's pause line with its one-button remedy.

#include <filesystem>

#include "app/state/shared/AppEnvironment.h"
#include "app/state/shared/UrlOpener.h"
#include "core/demo/DemoData.h"
#include "core/models/SourceKind.h"
#include "core/secrets/Keychain.h"
#include "core/store/InstructionsFile.h"
#include "core/sync/MailProvider.h"
#include "core/sync/ProviderRegistry.h"
#include "core/sync/RoutineRunning.h"
#include "core/sync/SyncEngine.h"
#include "core/util/Log.h"

namespace norl {

namespace {

// Added to wallClock() for the time handed to the toast: one made at 12:00:00 gets 12:00:04.
constexpr double kSampleToastSeconds = 4;

// A source switch stays on only while its credential is in the keyring.
void keepIfCredential(bool& enabled, SourceKind kind) {
  // Nothing here turns a switch on. One that is already off skips the keyring lookup, and one
  // whose credential exists stays as it is.
  if (enabled && !Keychain::shared().get(Keychain::sourceKey(enumText(kind)))) enabled = false;
}

}  // namespace

// Seeding comes first because it can throw: the error is then reported and the method returns with
// the instructions text, the accounts and the first run as they were.
void AppEnvironment::loadSampleData() {
  std::string sampleInstructions;
  try {
    // The owner's INSTRUCTIONS.md stays byte for byte as it was; the screens show the sample's.
    sampleInstructions = DemoData::seedKeepingInstructions(store_, wallClock());
  } catch (const std::exception& error) {
    reportError(error);
    return;
  }
  // The text comes from the seed's return value, not from the file; removeSampleData reads the
  // file again to bring the owner's text back.
  setInstructionsText(QString::fromStdString(sampleInstructions));
  syncEngine_->restartAccounts();
  ui_->setFirstRunActive(false);
  ui_->setPlace(Place::today);
}

// Works in a fixed order: note the sample accounts, remove their data, then bring the registry,
// the settings, the sync engine and the screen into line with what is left in the store.
void AppEnvironment::removeSampleData() {
  // The ids are taken before the removal, while the store still lists the accounts; the registry
  // needs them afterwards.
  std::vector<std::string> sampleAccounts;
  for (const auto& a : store_.all<Account>(true))
    if (a.kindOf == AccountKind::demo) sampleAccounts.push_back(a.id);
  try {
    DemoData::remove(store_);
  } catch (const std::exception& error) {
    Log::ui.error("Removing the sample data failed: %{public}s", error.what());
    reportError(error);
    return;
  }
  // Reached only when the removal went through. After a throw the registry, the settings and the
  // selection are left alone, so they still match a sample that may be there.
  for (const auto& id : sampleAccounts) registry_.forget(id);
  // A demo launch leaves the source switches as they are, without asking the keyring, and further
  // down it does not read the instructions file either.
  if (!options_.isDemoLaunch)
    store_.updateSettings([](AppSettings& s) {
      keepIfCredential(s.sources.granolaEnabled, SourceKind::granola);
      keepIfCredential(s.sources.githubEnabled, SourceKind::github);
      keepIfCredential(s.sources.slackEnabled, SourceKind::slack);
      keepIfCredential(s.sources.intercomEnabled, SourceKind::intercom);
    });
  syncEngine_->restartSources();
  // The open or selected conversation may be one that went with the sample, so both selections are
  // cleared and the conversation is closed.
  ui_->setSelectedConversationId(std::nullopt);
  ui_->setTodaySelection(std::nullopt);
  ui_->setConversationOpen(false);
  if (!options_.isDemoLaunch) setInstructionsText(QString::fromStdString(InstructionsFile::read()));
  // Stays true for an empty account list too, so the first run comes back at step 1 both with no
  // accounts and with local ones alone. One account of another kind is enough to keep it away.
  bool onlyLocal = true;
  for (const auto& a : store_.all<Account>(true))
    if (a.kindOf != AccountKind::local) onlyLocal = false;
  if (onlyLocal) {
    ui_->setFirstRunStep(1);
    ui_->setFirstRunActive(true);
  }
}

// Opens the local copy when there is one; otherwise downloads the attachment in a task and opens
// the result. A second request for an attachment still downloading does nothing.
void AppEnvironment::openAttachment(const AttachmentRef& attachment, const Message& message) {
  std::error_code ec;
  // With the error code, exists answers false where it would otherwise throw, so a path that
  // cannot be checked leads on to the download.
  if (attachment.localPath && std::filesystem::exists(*attachment.localPath, ec)) {
    urlOpener().openFile(*attachment.localPath);
    return;
  }
  if (ui_->downloadingAttachments().count(attachment.id)) return;  // under way
  const auto owner = account(message.accountId);
  // An account that is not found and an account without a mail provider end the same way, in the
  // toast below.
  const auto provider = owner ? registry_.mail(*owner) : nullptr;
  if (!provider) {
    Log::ui.error("No mail provider to download %{public}s", attachment.id);
    ui_->setTransientToast(TransientToast::make(
        QStringLiteral("This attachment cannot be downloaded from its account."), std::nullopt,
        addSeconds(wallClock(), kSampleToastSeconds)));
    return;
  }
  // Marked before the task starts, so a second click meets the check above. Both outcomes below
  // must take the id out again, or the attachment could not be requested any more.
  ui_->insertDownloadingAttachment(attachment.id);
  // The task downloads and returns a function that deals with the outcome; ui_ is touched only in
  // that returned function. The ids are captured by value because the attachment and message
  // references may be gone by the time it runs.
  runTask(
      [this, provider, attachmentId = attachment.id,
       messageId = message.id]() -> std::function<void()> {
        try {
          const std::string path = provider->downloadAttachment(messageId, attachmentId, store_);
          return [this, attachmentId, path] {
            // The opener lets only files inside the program's own folders through.
            urlOpener().openFile(path);
            ui_->removeDownloadingAttachment(attachmentId);
          };
        } catch (const std::exception& e) {
          Log::ui.error("Attachment download failed for %{public}s: %{public}s", attachmentId,
                        e.what());
          // std::current_exception keeps the exception alive after the catch block ends, so the
          // returned function can still report it.
          return [this, attachmentId, error = std::current_exception()] {
            reportError(error);
            ui_->removeDownloadingAttachment(attachmentId);
          };
        }
      },
      TaskKind::server);
}

// Finds the attachment from the two ids by reading the message from the store at the time of the
// call. An unknown message or attachment id does nothing.
void AppEnvironment::openAttachmentOf(const QString& messageId, const QString& attachmentId) {
  const auto message = store_.get<Message>(messageId.toStdString());
  if (!message) return;
  for (const auto& a : message->attachments)
    if (a.id == attachmentId.toStdString()) {
      openAttachment(a, *message);
      return;
    }
}

void AppEnvironment::finishFirstRun() {
  store_.updateSettings([](AppSettings& s) { s.onboardingDone = true; });
  ui_->setFirstRunActive(false);
  ui_->setPlace(Place::today);
}

std::optional<RoutinePauseLine> AppEnvironment::routinePauseLine() const {
  const RoutineSettings routine = settings_.routineSettings();
  // A pause still held in routineState_ gives no line while the routine is switched off.
  if (!routine.enabled || !routineState_.pause) return std::nullopt;
  const QString name =
      QString::fromUtf8(assistantName(routine.client).data(),
                        static_cast<qsizetype>(assistantName(routine.client).size()));
  switch (*routineState_.pause) {
    case RoutinePause::missing:
      return RoutinePauseLine{
          QStringLiteral("%1 is not on this computer any more. Simple rules keep sorting.")
              .arg(name),
          RoutineButton{RoutineButton::Kind::getApp, routine.client}};
    case RoutinePause::signedOut:
      return RoutinePauseLine{
          QStringLiteral("%1 is signed out. Simple rules keep sorting.").arg(name),
          RoutineButton{RoutineButton::Kind::signIn, routine.client}};
    case RoutinePause::limit:
      // The one pause without a button: the sentence tells the owner to wait, routineButtonKind
      // returns an empty string and performRoutineButton does nothing.
      return RoutinePauseLine{
          QStringLiteral("%1 reached your plan's limit. Sorting resumes later.").arg(name),
          std::nullopt};
    case RoutinePause::failed:
      return RoutinePauseLine{
          QStringLiteral(
              "Sorting with %1 stopped after several failures. Simple rules keep sorting.")
              .arg(name),
          RoutineButton{RoutineButton::Kind::tryAgain, routine.client}};
  }
  return std::nullopt;
}

QString AppEnvironment::routinePauseSentence() const {
  const auto line = routinePauseLine();
  return line ? line->sentence : QString();
}

// Empty both when there is no pause and when the pause has no button, so the caller needs one
// check for the two.
QString AppEnvironment::routineButtonKind() const {
  const auto line = routinePauseLine();
  if (!line || !line->button) return {};
  switch (line->button->kind) {
    case RoutineButton::Kind::getApp:
      return QStringLiteral("getApp");
    case RoutineButton::Kind::signIn:
      return QStringLiteral("signIn");
    case RoutineButton::Kind::tryAgain:
      return QStringLiteral("tryAgain");
  }
  return {};
}

// Only getApp and signIn use the button's client; tryAgain resumes the routine as it is. A client
// without a download URL, or a null routine_, makes the press do nothing.
void AppEnvironment::perform(const RoutineButton& button) {
  switch (button.kind) {
    case RoutineButton::Kind::getApp:
      if (const auto url = downloadURL(button.client))
        urlOpener().openLink(QString::fromUtf8(url->data(), static_cast<qsizetype>(url->size())));
      return;
    case RoutineButton::Kind::signIn:
      if (routine_) routine_->signIn(button.client);
      return;
    case RoutineButton::Kind::tryAgain:
      if (routine_) routine_->resume();
      return;
  }
}

void AppEnvironment::performRoutineButton() {
  // The line is worked out again at the press, so the action fits the pause of that moment; if the
  // pause has ended since the button was drawn, nothing happens.
  if (const auto line = routinePauseLine(); line && line->button) perform(*line->button);
}

}  // namespace norl
