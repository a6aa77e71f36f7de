#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/models/Account.h"
#include "core/models/CalendarInfo.h"
#include "core/models/Event.h"
#include "core/sync/CalendarProvider.h"
#include "core/util/Clock.h"
#include "providers/google/GCalRecords.h"
#include "providers/google/GoogleAPI.h"

namespace norl::google {

// The calendar provider of one Google account over the Google Calendar API. Discovery keeps one
// CalendarInfo per listed calendar (new ones enabled when primary or owned); each enabled
// calendar's events are read with Google's sync token, with a complete read of a window (30 days
// back, 90 ahead) at least once a day and whenever the token expires. The change operations write
// nothing to the store but a deletion that waits for Google: the workspace stores what they
// return. No state of its own.
class GoogleCalendarProvider final : public CalendarProvider {
 public:
  GoogleCalendarProvider(std::string accountId, std::shared_ptr<const GoogleAPI> api,
                         std::string baseURL, const Clock& clock = SystemClock::shared());

  [[nodiscard]] std::string accountId() const override { return accountId_; }
  void sync(NorlStore& store, std::stop_token stop) override;
  void respond(const Event& event, InviteResponse response, NorlStore& store) override;
  Event save(const Event& event, bool isNew, NorlStore& store) override;
  Event change(const Event& event, const EventFields& base, NorlStore& store) override;
  void remove(const Event& event, NorlStore& store) override;

  // Refreshes the account's Google calendars from the calendar list; the listed ones, in order.
  std::vector<CalendarInfo> discoverCalendars(NorlStore& store);
  // Sends the calendar's new events that wait for Google, after the deletions of such events that
  // wait; one Google refuses is marked so and no longer sent, one Google holds deleted (made by a
  // try whose answer was lost, then deleted there) goes. A passing fault ends the round (raised).
  void sendWaiting(const CalendarInfo& calendar, NorlStore& store);
  // Brings one calendar's events up to date.
  void syncEvents(const CalendarInfo& calendar, NorlStore& store);

  // One Google event as a stored event, over the stored one of the same Google id when given;
  // none when its start or end cannot be read.
  [[nodiscard]] static std::optional<Event> map(const GCalEvent& item,
                                                const std::string& calendarId,
                                                const std::string& accountEmail,
                                                const std::optional<Event>& existing);

  // The id a new event is made under at Google, from its local id: chosen here so that the same
  // event sent twice is refused as a duplicate rather than made twice.
  [[nodiscard]] static std::string googleEventId(std::string_view localId);

  static constexpr double fullResyncInterval = 86400;
  static constexpr double windowBefore = 2592000;  // 30 days
  static constexpr double windowAfter = 7776000;   // 90 days
  // The key-value entry holding the time of a calendar's last complete read.
  [[nodiscard]] static std::string fullReadKey(const std::string& calendarId) {
    return "gcal.full:" + calendarId;
  }
  // The key-value entry holding the Google ids, a line each, of the calendar's events deleted
  // here while they waited for Google and Google could not be reached.
  [[nodiscard]] static std::string waitingDeletesKey(const std::string& calendarId) {
    return "gcal.deletes:" + calendarId;
  }

 private:
  [[nodiscard]] Account account(const NorlStore& store) const;
  [[nodiscard]] CalendarInfo calendar(const Event& event, const NorlStore& store) const;
  void readEvents(const CalendarInfo& calendar, NorlStore& store, const std::string& accountEmail);
  [[nodiscard]] std::string eventsURL(const CalendarInfo& calendar) const;
  [[nodiscard]] std::string eventURL(const CalendarInfo& calendar, const Event& event) const;
  [[nodiscard]] std::string eventURL(const CalendarInfo& calendar,
                                     const std::string& providerId) const;
  // Makes the event at Google once, however often the request arrives. waiting: the event waits
  // for Google, so one Google holds deleted under its id was made by an earlier try and deleted
  // there since (DeletedAtGoogle is raised); otherwise it is one put back after its deletion, made
  // under a new id.
  GCalEvent create(const CalendarInfo& calendar, const Account& account, const Event& event,
                   bool waiting);
  // Applies the owner's change (event against base, the fields before it) to the event as Google
  // holds it now, with its etag; read again when Google changed it meanwhile.
  GCalEvent patch(const CalendarInfo& calendar, const Account& account,
                  const std::string& providerId, const Event& event,
                  const std::optional<EventFields>& base);
  // Sends the deletions of waiting events that wait themselves; a passing fault is raised.
  void sendWaitingDeletes(const CalendarInfo& calendar, NorlStore& store);
  // Creates the event, or patches it over base, and maps Google's answer.
  Event write(const Event& event, bool isNew, const std::optional<EventFields>& base,
              NorlStore& store);
  // The PATCH body of the owner's change over the event read from Google; none when nothing
  // changed. notify: guests are to be told.
  [[nodiscard]] std::optional<nlohmann::json> ownersChange(const Event& event,
                                                           const std::optional<EventFields>& base,
                                                           const nlohmann::json& read,
                                                           const std::string& accountEmail,
                                                           bool& notify) const;
  // Whether the event at url, read again, holds the answer on every entry of the owner (address
  // lower-cased): after a reply lost on its way, whether the answer went.
  [[nodiscard]] bool answerTaken(const std::string& url, const std::string& owner,
                                 InviteResponse response) const;
  // PATCHes the owner's answer into the attendee list read just now; false when Google
  // refused it because the event changed meanwhile.
  bool patchResponse(const std::string& url, const Account& account, const Event& event,
                     InviteResponse response);

  const std::string accountId_;
  const std::shared_ptr<const GoogleAPI> api_;
  const std::string base_;
  const Clock& clock_;
};

}  // namespace norl::google
