#include "app/state/shared/AppEnvironment.h"

#include <QPointer>

#include <algorithm>
#include <utility>

#include "app/state/mail/MailRowsModel.h"
#include "app/state/shared/UrlOpener.h"
#include "app/state/today/TodayRowsModel.h"
#include "core/store/InstructionsFile.h"
#include "core/sync/AccountConnecting.h"
#include "core/sync/AgentServerControlling.h"
#include "core/sync/HandoffRunning.h"
#include "core/sync/RoutineRunning.h"
#include "core/sync/ServicesChanged.h"
#include "core/sync/SourceConnecting.h"
#include "core/sync/SyncEngine.h"
#include "core/util/HostZone.h"
#include "core/workspace/Workspace.h"

namespace norl {

namespace {

// The loaded-conversation limit: the most recent, before hidden ones are left out.
constexpr int64_t kConversationLimit = 4000;
constexpr int64_t kActivityLimit = 400;
constexpr int64_t kHandoffLimit = 60;
// While nothing is live, the present moves this seldom.
constexpr double kSlowTickSeconds = 20.0;

}  // namespace

// Fresh values of the kinds one reload names, read on any thread and swapped in on the main one.
struct AppEnvironment::Loaded {
  std::optional<std::set<std::string>> kinds;
  std::optional<std::vector<Account>> allAccounts;
  std::shared_ptr<const std::vector<Conversation>> conversations;
  std::unordered_map<std::string, size_t> conversationIndex;
  std::optional<std::map<std::string, Draft>> drafts;
  std::optional<std::map<std::string, std::vector<ContextChip>>> chips;
  std::shared_ptr<const std::vector<TodayItem>> todayItems;
  std::optional<std::vector<TodayItem>> timelineItems;
  std::optional<RoutineState> routineState;
  std::optional<std::vector<CalendarInfo>> calendars;
  bool events = false, messages = false;
  std::optional<std::vector<AgentRecord>> agents;
  std::optional<std::vector<ActivityEntry>> activity;
  std::optional<std::vector<Handoff>> handoffs;
  std::optional<std::vector<OutboxItem>> outbox;
  std::optional<AppSettings> settings;
  std::optional<std::map<std::string, SenderRule>> senderRules;
};

std::string TodayRow::id() const {
  if (const auto* c = conversation()) return "c:" + c->id;
  return "t:" + item()->id;
}

Date TodayRow::orderKey() const {
  if (const auto* c = conversation()) return c->lastMessageAt;
  return item()->createdAt;
}

AppEnvironment::AppEnvironment(NorlStore& store, ProviderRegistry& registry, Options options,
                               QObject* parent)
    : QObject(parent), store_(store), registry_(registry), options_(std::move(options)) {
  if (!options_.clock) options_.clock = &SystemClock::shared();
  const Date created = clockNow();
  ui_ = new UIState(options_.layout, created, this);
  workspace_ = std::make_unique<Workspace>(store_, registry_, *options_.clock);
  syncEngine_ = std::make_unique<SyncEngine>(store_, registry_, workspace_->syncChores());
  now_ = options_.frozenNow.value_or(created);
  lastSlowTick_ = created;
  zoneGeneration_ = HostZone::follow();
  presentDay_ = dayOf(present());
  mailRows_ = new MailRowsModel(this);
  todayRows_ = new TodayRowsModel(this);
  workers_.setMaxThreadCount(2);
  serverWorkers_.setMaxThreadCount(2);
  readers_.setMaxThreadCount(1);

  reload();
  instructionsText_ = QString::fromStdString(InstructionsFile::read());

  if (!options_.isSnapshot) {
    storeSubscription_ = store_.subscribe([this](const std::set<std::string>& kinds) {
      // Runs on the main queue; the subscription ends with this object. The records are read
      // on a worker, so a burst of changes (a large account going) never holds the window.
      follow(kinds);
    });
    // A store that can no longer save is told to the owner at once, whoever's write found it,
    // and stays told until its folder is back.
    store_.onFileGone([self = QPointer<AppEnvironment>(this)](const std::string& sentence) {
      if (self) self->setStoreNotices(QString::fromStdString(sentence), std::nullopt);
    });
    store_.onFileBack([self = QPointer<AppEnvironment>(this)] {
      if (self) self->setStoreNotices(QString(), std::nullopt);
    });
    // So is a disk that has no room left, until it has.
    store_.onDiskFull([self = QPointer<AppEnvironment>(this)](const std::string& sentence) {
      if (self) self->setStoreNotices(std::nullopt, QString::fromStdString(sentence));
    });
    store_.onRoomAgain([self = QPointer<AppEnvironment>(this)] {
      if (self) self->setStoreNotices(std::nullopt, QString());
    });
    if (options_.servicesChanged)
      servicesSubscription_ = options_.servicesChanged->subscribe(
          [this] { setServicesRevision(servicesRevision_ + 1); });
    clock_ = new QTimer(this);
    clock_->setInterval(1000);
    connect(clock_, &QTimer::timeout, this, &AppEnvironment::tick);
    clock_->start();
    followSearchIndex();
  }

  ui_->setHandoffClient(settings_.handoff.client);
  ui_->setCalendarAnchor(now_);
  ui_->setFirstRunActive(accounts_.empty() && !settings_.onboardingDone);

  // The mail list follows its filter and scope; the counts and sentences follow their inputs.
  connect(ui_, &UIState::mailFilterChanged, this, [this] {
    rebuildMailRows();
    Q_EMIT derivedChanged();
  });
  connect(ui_, &UIState::accountScopeChanged, this, [this] {
    rebuildMailRows();
    Q_EMIT derivedChanged();
  });
  connect(ui_, &UIState::todayExpandedChanged, this, &AppEnvironment::derivedChanged);
  setUpActions();
}

AppEnvironment::~AppEnvironment() {
  // The bar's search posts its answer to this object: it ends while the object is whole.
  commandSearcher_.reset();
  // Opening tasks and reads use the workspace; let them end before it goes.
  workers_.waitForDone();
  serverWorkers_.waitForDone();
  readers_.waitForDone();
  if (options_.servicesChanged && servicesSubscription_)
    options_.servicesChanged->unsubscribe(servicesSubscription_);
  storeSubscription_.cancel();
}

void AppEnvironment::waitForWorkers() {
  workers_.waitForDone();
  serverWorkers_.waitForDone();
  workspace_->waitForServerPushes();
}

UrlOpener& AppEnvironment::urlOpener() const {
  if (options_.urlOpener) return *options_.urlOpener;
  static UrlOpener system;
  return system;
}

Date AppEnvironment::clockNow() const {
  return options_.clock->now();
}

void AppEnvironment::setAccountConnector(std::shared_ptr<AccountConnecting> service) {
  accountConnector_ = std::move(service);
  Q_EMIT servicesInstalled();
}
void AppEnvironment::setAgentServer(std::shared_ptr<AgentServerControlling> service) {
  agentServer_ = std::move(service);
  Q_EMIT servicesInstalled();
}
void AppEnvironment::setHandoffRunner(std::shared_ptr<HandoffRunning> service) {
  handoffRunner_ = std::move(service);
  Q_EMIT servicesInstalled();
}
void AppEnvironment::setSourceConnector(std::shared_ptr<SourceConnecting> service) {
  sourceConnector_ = std::move(service);
  Q_EMIT servicesInstalled();
}
void AppEnvironment::setRoutine(std::shared_ptr<RoutineRunning> service) {
  routine_ = std::move(service);
  Q_EMIT servicesInstalled();
}

void AppEnvironment::setServicesRevision(int revision) {
  if (revision == servicesRevision_) return;
  servicesRevision_ = revision;
  Q_EMIT servicesRevisionChanged();
}

void AppEnvironment::setInstructionsText(const QString& text) {
  if (text == instructionsText_) return;
  instructionsText_ = text;
  Q_EMIT instructionsTextChanged();
}

void AppEnvironment::setNow(Date now) {
  if (now == now_) return;
  now_ = now;
  Q_EMIT nowChanged();
  // Row chips and today's counts change with the day, not with the second.
  const auto day = dayOf(present());
  if (day != presentDay_) {
    presentDay_ = day;
    rebuildMailRows();
    rebuildTodayRows();
    Q_EMIT derivedChanged();
  }
}

std::unique_ptr<AppEnvironment::Loaded> AppEnvironment::read(
    const std::optional<std::set<std::string>>& kinds) const {
  const auto wants = [&](std::string_view kind) {
    return !kinds || kinds->count(std::string(kind)) > 0;
  };
  auto out = std::make_unique<Loaded>();
  out->kinds = kinds;
  if (wants(Account::kind)) {
    auto all = workspace_->accounts();
    std::stable_sort(all.begin(), all.end(),
                     [](const Account& a, const Account& b) { return a.createdAt < b.createdAt; });
    out->allAccounts = std::move(all);
  }
  if (wants(Conversation::kind)) {
    const Date visibleAt = options_.frozenNow.value_or(clockNow());
    auto recent = store_.all<Conversation>(true, kConversationLimit);
    std::vector<Conversation> visible;
    visible.reserve(recent.size());
    for (auto& c : recent)
      if (c.isVisibleInInbox(visibleAt)) visible.push_back(std::move(c));
    out->conversationIndex.reserve(visible.size());
    for (size_t i = 0; i < visible.size(); ++i) out->conversationIndex.emplace(visible[i].id, i);
    out->conversations = std::make_shared<const std::vector<Conversation>>(std::move(visible));
  }
  if (wants(Draft::kind)) {
    std::map<std::string, Draft> drafts;
    for (auto& d : store_.all<Draft>(true))
      if (d.conversationId) drafts.emplace(*d.conversationId, std::move(d));
    out->drafts = std::move(drafts);
  }
  if (wants(ContextChip::kind)) {
    std::map<std::string, std::vector<ContextChip>> chips;
    for (auto& chip : store_.all<ContextChip>())
      chips[chip.conversationId].push_back(std::move(chip));
    out->chips = std::move(chips);
  }
  if (wants(TodayItem::kind)) {
    std::vector<TodayItem> untimed, timed;
    for (auto& item : workspace_->openTodayItems())
      (item.at ? timed : untimed).push_back(std::move(item));
    std::stable_sort(untimed.begin(), untimed.end(), [](const TodayItem& a, const TodayItem& b) {
      return a.createdAt > b.createdAt;
    });
    std::stable_sort(timed.begin(), timed.end(),
                     [](const TodayItem& a, const TodayItem& b) { return *a.at < *b.at; });
    out->todayItems = std::make_shared<const std::vector<TodayItem>>(std::move(untimed));
    out->timelineItems = std::move(timed);
  }
  if (wants(RoutineState::kind))
    out->routineState = store_.get<RoutineState>(RoutineState::kId).value_or(RoutineState());
  if (wants(CalendarInfo::kind)) out->calendars = store_.all<CalendarInfo>();
  out->events = wants(Event::kind) || (kinds && kinds->count(std::string(CalendarInfo::kind)));
  out->messages = wants(Message::kind);
  if (wants(AgentRecord::kind)) out->agents = store_.all<AgentRecord>();
  if (wants(ActivityEntry::kind)) out->activity = store_.all<ActivityEntry>(true, kActivityLimit);
  if (wants(Handoff::kind)) out->handoffs = store_.all<Handoff>(true, kHandoffLimit);
  if (wants(OutboxItem::kind)) out->outbox = workspace_->pendingOutbox();
  if (wants(AppSettings::kind)) out->settings = store_.settings();
  if (wants(SenderRule::kind)) {
    std::map<std::string, SenderRule> rules;
    for (auto& rule : workspace_->senderRules()) rules[rule.email] = std::move(rule);
    out->senderRules = std::move(rules);
  }
  return out;
}

void AppEnvironment::apply(Loaded& in) {
  ++applying_;
  bool rowsChanged = false, todayRowsChanged = false, chipInputs = false;
  if (in.allAccounts) {
    allAccounts_ = std::move(*in.allAccounts);
    accounts_.clear();
    for (const auto& a : allAccounts_)
      if (a.kindOf != AccountKind::local) accounts_.push_back(a);
    rowsChanged = todayRowsChanged = true;  // the owner's addresses and account colours
    Q_EMIT accountsChanged();
  }
  // Swapped rather than moved: the values replaced stay in `in`, for the caller to free them off
  // the main thread once the rows rebuilt below have let go of them.
  if (in.conversations) {
    conversations_.swap(in.conversations);
    conversationIndex_.swap(in.conversationIndex);
    rowsChanged = todayRowsChanged = true;
    Q_EMIT conversationsChanged();
  }
  if (in.drafts) {
    draftsByConversation_.swap(*in.drafts);
    rowsChanged = todayRowsChanged = true;
    Q_EMIT draftsChanged();
  }
  if (in.chips) {
    chipsByConversation_.swap(*in.chips);
    Q_EMIT chipsChanged();
  }
  if (in.todayItems) {
    todayItems_.swap(in.todayItems);
    timelineItems_ = std::move(*in.timelineItems);
    todayRowsChanged = true;
    Q_EMIT todayChanged();
  }
  if (in.routineState && !(*in.routineState == routineState_)) {
    routineState_ = std::move(*in.routineState);
    Q_EMIT routineStateChanged();
  }
  if (in.calendars) {
    calendars_ = std::move(*in.calendars);
    Q_EMIT calendarsChanged();
  }
  if (in.events) {
    ++eventsRevision_;
    Q_EMIT eventsRevisionChanged();
  }
  if (in.messages) {
    ++messagesRevision_;
    Q_EMIT messagesRevisionChanged();
  }
  if (in.agents) {
    agents_ = std::move(*in.agents);
    Q_EMIT agentsChanged();
  }
  if (in.activity) {
    activity_ = std::move(*in.activity);
    Q_EMIT activityChanged();
  }
  if (in.handoffs) {
    handoffs_ = std::move(*in.handoffs);
    chipInputs = true;
    Q_EMIT handoffsChanged();
  }
  if (in.outbox) {
    outbox_ = std::move(*in.outbox);
    chipInputs = true;
    Q_EMIT outboxChanged();
  }
  if (in.settings) {
    settings_ = std::move(*in.settings);
    rowsChanged = todayRowsChanged = true;  // return days and the hand-off agent's word
    Q_EMIT settingsChanged();
  }
  if (in.senderRules && *in.senderRules != senderRules_) {
    senderRules_ = std::move(*in.senderRules);
    Q_EMIT senderRulesChanged();
  }

  if (chipInputs || !chipIndex_) {
    rebuildChipIndex();
    rowsChanged = todayRowsChanged = true;
  }
  if (rowsChanged) rebuildMailRows();
  if (todayRowsChanged) rebuildTodayRows();
  if (!in.kinds || !in.kinds->empty()) Q_EMIT derivedChanged();
  updateBadge();
  if (--applying_ == 0) Q_EMIT applied();
}

void AppEnvironment::reload(const std::optional<std::set<std::string>>& kinds) {
  // A read still under way started earlier: its values go in first.
  waitForReloads();
  apply(*read(kinds));
}

void AppEnvironment::follow(const std::optional<std::set<std::string>>& kinds) {
  if (!kinds)
    waitingKinds_ = WaitingKinds{};
  else if (!waitingKinds_)
    waitingKinds_ = WaitingKinds{*kinds};
  else if (waitingKinds_->kinds)
    waitingKinds_->kinds->insert(kinds->begin(), kinds->end());
  if (!reading_) startRead();
}

void AppEnvironment::startRead() {
  if (!waitingKinds_) return;
  const std::optional<std::set<std::string>> kinds = std::move(waitingKinds_->kinds);
  waitingKinds_.reset();
  reading_ = true;
  readers_.start([this, kinds] {
    auto loaded = read(kinds);
    if (options_.onBackgroundRead) options_.onBackgroundRead();
    {
      std::lock_guard lock(readMutex_);
      readDone_ = std::move(loaded);
    }
    readEnded_.notify_all();
    // The destructor waits for the reader, so this object is still here; the call is dropped
    // when it goes before the main loop comes to it.
    QMetaObject::invokeMethod(
        this, [this] { collectRead(); }, Qt::QueuedConnection);
  });
}

void AppEnvironment::collectRead() {
  std::unique_ptr<Loaded> loaded;
  {
    std::lock_guard lock(readMutex_);
    loaded = std::move(readDone_);
  }
  if (!loaded) return;  // already taken by waitForReloads()
  reading_ = false;
  apply(*loaded);
  // What the read replaced (thousands of conversations after a large change) is freed on the
  // reader, before the next read, rather than on the main thread.
  readers_.start([old = std::shared_ptr<Loaded>(std::move(loaded))]() mutable { old.reset(); });
  startRead();
}

void AppEnvironment::waitForReloads() {
  while (reading_) {
    {
      std::unique_lock lock(readMutex_);
      readEnded_.wait(lock, [this] { return readDone_ != nullptr; });
    }
    collectRead();
  }
}

void AppEnvironment::updateBadge() {
  if (options_.isSnapshot || !options_.badge) return;
  const int count = needsYouTotal() + static_cast<int>(todayItems_->size());
  if (settings_.dockBadge && count > 0)
    options_.badge->setBadge(count);
  else
    options_.badge->setBadge(std::nullopt);
}

bool AppEnvironment::followZone() {
  const uint64_t generation = HostZone::follow();
  if (generation == zoneGeneration_) return false;
  zoneGeneration_ = generation;
  presentDay_ = dayOf(present());
  rebuildMailRows();
  rebuildTodayRows();
  Q_EMIT zoneChanged();
  Q_EMIT nowChanged();
  Q_EMIT derivedChanged();
  return true;
}

void AppEnvironment::tick() {
  followZone();
  const bool live =
      std::any_of(outbox_.begin(), outbox_.end(),
                  [](const OutboxItem& o) { return o.status == OutboxStatus::waiting; }) ||
      ui_->transientToast().has_value() ||
      std::any_of(handoffs_.begin(), handoffs_.end(),
                  [](const Handoff& h) { return h.status == HandoffStatus::running; });
  const Date current = clockNow();
  if (live || toSeconds(current) - toSeconds(lastSlowTick_) >= kSlowTickSeconds) {
    lastSlowTick_ = current;
    setNow(current);
  }
  if (const auto& toast = ui_->transientToast(); toast && toast->expires <= current)
    ui_->setTransientToast(std::nullopt);
  // The folder put back, or room made on the disk, is seen without waiting for a change to try.
  if (!fileGoneNotice_.isEmpty()) store_.lookForFile();
  if (!diskFullNotice_.isEmpty()) store_.lookForRoom();
  followSearchIndex();
}

void AppEnvironment::followSearchIndex() {
  const std::optional<double> progress = store_.searchIndexProgress();
  QString note;
  // Whole percents, and never 100 before the new index took the old one's place.
  if (progress)
    note = QStringLiteral("Indexing mail for search: %1%")
               .arg(std::clamp(static_cast<int>(*progress * 100.0), 0, 99));
  if (note == searchIndexNote_) return;
  searchIndexNote_ = note;
  Q_EMIT searchIndexNoteChanged();
}

void AppEnvironment::setStoreNotices(std::optional<QString> fileGone,
                                     std::optional<QString> diskFull) {
  if (fileGone) fileGoneNotice_ = *fileGone;
  if (diskFull) diskFullNotice_ = *diskFull;
  // The folder away says more: with it back, a full disk may still be told.
  const QString notice = !fileGoneNotice_.isEmpty() ? fileGoneNotice_ : diskFullNotice_;
  if (notice == storeNotice_) return;
  storeNotice_ = notice;
  Q_EMIT storeNoticeChanged();
}

}  // namespace norl
