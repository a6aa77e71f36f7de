#include "app/state/shared/AppEnvironment.h"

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
  presentDay_ = dayOf(present());
  mailRows_ = new MailRowsModel(this);
  todayRows_ = new TodayRowsModel(this);
  workers_.setMaxThreadCount(2);

  reload();
  instructionsText_ = QString::fromStdString(InstructionsFile::read());

  if (!options_.isSnapshot) {
    storeSubscription_ = store_.subscribe([this](const std::set<std::string>& kinds) {
      // Runs on the main queue; the subscription ends with this object.
      reload(kinds);
    });
    if (options_.servicesChanged)
      servicesSubscription_ = options_.servicesChanged->subscribe(
          [this] { setServicesRevision(servicesRevision_ + 1); });
    clock_ = new QTimer(this);
    clock_->setInterval(1000);
    connect(clock_, &QTimer::timeout, this, &AppEnvironment::tick);
    clock_->start();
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
  // Opening tasks use the workspace; let them end before it goes.
  workers_.waitForDone();
  if (options_.servicesChanged && servicesSubscription_)
    options_.servicesChanged->unsubscribe(servicesSubscription_);
  storeSubscription_.cancel();
}

void AppEnvironment::waitForWorkers() {
  workers_.waitForDone();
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

void AppEnvironment::reload(const std::optional<std::set<std::string>>& kinds) {
  const auto wants = [&](std::string_view kind) {
    return !kinds || kinds->count(std::string(kind)) > 0;
  };
  bool rowsChanged = false, todayRowsChanged = false, chipInputs = false;

  if (wants(Account::kind)) {
    allAccounts_ = workspace_->accounts();
    std::stable_sort(allAccounts_.begin(), allAccounts_.end(),
                     [](const Account& a, const Account& b) { return a.createdAt < b.createdAt; });
    accounts_.clear();
    for (const auto& a : allAccounts_)
      if (a.kindOf != AccountKind::local) accounts_.push_back(a);
    rowsChanged = todayRowsChanged = true;  // the owner's addresses and account colours
    Q_EMIT accountsChanged();
  }
  if (wants(Conversation::kind)) {
    const Date visibleAt = options_.frozenNow.value_or(clockNow());
    auto recent = store_.all<Conversation>(true, kConversationLimit);
    conversations_.clear();
    conversations_.reserve(recent.size());
    for (auto& c : recent)
      if (c.isVisibleInInbox(visibleAt)) conversations_.push_back(std::move(c));
    conversationIndex_.clear();
    conversationIndex_.reserve(conversations_.size());
    for (size_t i = 0; i < conversations_.size(); ++i)
      conversationIndex_.emplace(conversations_[i].id, i);
    rowsChanged = todayRowsChanged = true;
    Q_EMIT conversationsChanged();
  }
  if (wants(Draft::kind)) {
    draftsByConversation_.clear();
    for (auto& d : store_.all<Draft>(true))
      if (d.conversationId) draftsByConversation_.emplace(*d.conversationId, std::move(d));
    rowsChanged = todayRowsChanged = true;
    Q_EMIT draftsChanged();
  }
  if (wants(ContextChip::kind)) {
    chipsByConversation_.clear();
    for (auto& chip : store_.all<ContextChip>())
      chipsByConversation_[chip.conversationId].push_back(std::move(chip));
    Q_EMIT chipsChanged();
  }
  if (wants(TodayItem::kind)) {
    todayItems_.clear();
    timelineItems_.clear();
    for (auto& item : workspace_->openTodayItems())
      (item.at ? timelineItems_ : todayItems_).push_back(std::move(item));
    std::stable_sort(
        todayItems_.begin(), todayItems_.end(),
        [](const TodayItem& a, const TodayItem& b) { return a.createdAt > b.createdAt; });
    std::stable_sort(timelineItems_.begin(), timelineItems_.end(),
                     [](const TodayItem& a, const TodayItem& b) { return *a.at < *b.at; });
    todayRowsChanged = true;
    Q_EMIT todayChanged();
  }
  if (wants(RoutineState::kind)) {
    RoutineState state = store_.get<RoutineState>(RoutineState::kId).value_or(RoutineState());
    if (!(state == routineState_)) {
      routineState_ = std::move(state);
      Q_EMIT routineStateChanged();
    }
  }
  if (wants(CalendarInfo::kind)) {
    calendars_ = store_.all<CalendarInfo>();
    Q_EMIT calendarsChanged();
  }
  if (wants(Event::kind) || (kinds && kinds->count(std::string(CalendarInfo::kind)))) {
    ++eventsRevision_;
    Q_EMIT eventsRevisionChanged();
  }
  if (wants(Message::kind)) {
    ++messagesRevision_;
    Q_EMIT messagesRevisionChanged();
  }
  if (wants(AgentRecord::kind)) {
    agents_ = store_.all<AgentRecord>();
    Q_EMIT agentsChanged();
  }
  if (wants(ActivityEntry::kind)) {
    activity_ = store_.all<ActivityEntry>(true, kActivityLimit);
    Q_EMIT activityChanged();
  }
  if (wants(Handoff::kind)) {
    handoffs_ = store_.all<Handoff>(true, kHandoffLimit);
    chipInputs = true;
    Q_EMIT handoffsChanged();
  }
  if (wants(OutboxItem::kind)) {
    outbox_ = workspace_->pendingOutbox();
    chipInputs = true;
    Q_EMIT outboxChanged();
  }
  if (wants(AppSettings::kind)) {
    settings_ = store_.settings();
    rowsChanged = todayRowsChanged = true;  // return days and the hand-off agent's word
    Q_EMIT settingsChanged();
  }
  if (wants(SenderRule::kind)) {
    std::map<std::string, SenderRule> rules;
    for (auto& rule : workspace_->senderRules()) rules[rule.email] = std::move(rule);
    if (rules != senderRules_) {
      senderRules_ = std::move(rules);
      Q_EMIT senderRulesChanged();
    }
  }

  if (chipInputs || !chipIndex_) {
    rebuildChipIndex();
    rowsChanged = todayRowsChanged = true;
  }
  if (rowsChanged) rebuildMailRows();
  if (todayRowsChanged) rebuildTodayRows();
  if (!kinds || !kinds->empty()) Q_EMIT derivedChanged();
  updateBadge();
}

void AppEnvironment::updateBadge() {
  if (options_.isSnapshot || !options_.badge) return;
  const int count = needsYouTotal() + static_cast<int>(todayItems_.size());
  if (settings_.dockBadge && count > 0)
    options_.badge->setBadge(count);
  else
    options_.badge->setBadge(std::nullopt);
}

void AppEnvironment::tick() {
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
}

}  // namespace norl
