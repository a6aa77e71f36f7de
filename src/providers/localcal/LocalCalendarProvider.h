#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "core/models/CalendarInfo.h"
#include "core/models/Event.h"
#include "core/sync/CalendarProvider.h"
#include "core/util/Clock.h"
#include "core/util/MainQueue.h"
#include "providers/localcal/LocalCalendarStore.h"
#include "providers/support/SingleFlight.h"

namespace norl::localcal {

// The calendar provider over this computer's own calendars. A pass mirrors the calendars as
// CalendarInfo records under the provider's account (leaving out this computer's copies of
// connected Google calendars) and the events of the enabled ones, 30 days back to 90 days ahead,
// as Event records, one per occurrence. Changes on disk start an extra pass one second after the
// last of a burst. Passes are single-flight; saves and removals wait for a running pass.
class LocalCalendarProvider final : public CalendarProvider,
                                    public std::enable_shared_from_this<LocalCalendarProvider> {
 public:
  // The account that carries this computer's calendars when no iCloud account does.
  static constexpr std::string_view localAccountId = "local";
  static constexpr double windowBack = 2'592'000;   // 30 days
  static constexpr double windowAhead = 7'776'000;  // 90 days
  static constexpr std::chrono::milliseconds resyncDelay{1000};
  // A burst of changes postpones the pass no further than this after its first change.
  static constexpr std::chrono::milliseconds resyncLongestWait{3000};
  // Saving an event whose file another program deleted meanwhile.
  static constexpr std::string_view kDeletedElsewhere =
      "This event was deleted in another calendar app";

  // Built only through create(): the change observer holds the provider weakly. timerQueue runs
  // the delayed change passes (they run on its thread).
  static std::shared_ptr<LocalCalendarProvider> create(std::string accountId,
                                                       LocalCalendarStore& store,
                                                       MainQueue& timerQueue,
                                                       const Clock& clock = SystemClock::shared());
  ~LocalCalendarProvider() override;

  [[nodiscard]] std::string accountId() const override { return accountId_; }
  void sync(NorlStore& store, std::stop_token stop) override;
  void respond(const Event& event, InviteResponse response, NorlStore& store) override;
  Event save(const Event& event, bool isNew, NorlStore& store) override;
  Event change(const Event& event, const EventFields& base, NorlStore& store) override;
  void remove(const Event& event, NorlStore& store) override;

  // Postpones a change pass to resyncDelay from now (a burst yields one pass after its last
  // change), but to no later than resyncLongestWait after the burst's first change.
  void scheduleResync();
  // Passes begun so far (for tests).
  [[nodiscard]] uint64_t passes() const { return flight_.runs(); }

  // A calendar whose account title, or else its own title, trimmed and lower-cased, is the
  // address of a connected Google account: the Google provider brings it already.
  [[nodiscard]] static bool isDuplicateOfGoogle(std::string_view sourceTitle,
                                                std::string_view calendarTitle,
                                                const std::set<std::string>& googleEmails);
  // The stored identity of one occurrence: the event's identifier, "|", its occurrence date in
  // whole seconds since 1970 (nothing after the bar without a date).
  [[nodiscard]] static std::string providerId(const LocalEvent& event);
  // A guest's address from a "mailto:" URL (any letter case), percent-decoded; none otherwise.
  [[nodiscard]] static std::optional<std::string> email(const LocalParticipant& participant);
  [[nodiscard]] static Event map(const LocalEvent& source, const std::string& providerId,
                                 const std::string& calendarId,
                                 const std::optional<Event>& existing);

 private:
  LocalCalendarProvider(std::string accountId, LocalCalendarStore& store, MainQueue& timerQueue,
                        const Clock& clock);
  void pass(NorlStore& store);
  LocalCalendar calendarFor(const Event& event, NorlStore& store) const;
  [[nodiscard]] std::optional<LocalEvent> localEvent(const Event& event) const;
  void mirror(const Event& e);
  struct Fields;
  // Saves the event; with given, writes only the fields that differ from it.
  Event write(const Event& event, bool isNew, const std::optional<Fields>& given, NorlStore& store);

  std::string accountId_;
  LocalCalendarStore& calendars_;
  MainQueue& timerQueue_;
  const Clock& clock_;

  std::mutex lock_;  // guards lastStore_, generation_ and burstStart_
  NorlStore* lastStore_ = nullptr;
  uint64_t generation_ = 0;
  std::optional<Date> burstStart_;  // the first change since the last change pass began
  uint64_t observer_ = 0;

  SingleFlight flight_;
  std::mutex work_;  // one pass, save or removal at a time; guards mirrored_ and ownerSaves_
  // The fields a save may write.
  struct Fields {
    std::string title;
    Date start, end;
    bool isAllDay = false;
    std::optional<std::string> location, notes;
    static Fields of(const Event& e);
    static Fields of(const EventFields& e);
  };
  enum FieldSet : unsigned { kTitle = 1, kTimes = 2, kLocation = 4, kNotes = 8 };
  [[nodiscard]] static unsigned differing(const Fields& a, const Fields& b);
  // The fields of each stored event (by its id) as the calendar file last gave them: an edit
  // writes only the fields that differ from these, so the file keeps what other programs changed
  // since.
  std::map<std::string, Fields> mirrored_;
  // Per event, the owner's last save: the fields before it and which it wrote. A save that puts
  // those back and leaves the rest as they were then is its undo, and writes only those fields.
  struct OwnerSave {
    Fields before;
    unsigned wrote = 0;
  };
  std::map<std::string, OwnerSave> ownerSaves_;
};

}  // namespace norl::localcal
