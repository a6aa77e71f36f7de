#pragma once

// Meeting notes from Granola, read with a pasted API key from the public API or, after a browser
// sign-in, from the Granola MCP server; kept in a small cache (300 notes), written into the
// calendar events they were taken in (and into the next meeting with the same people), and shown
// as "Notes from ..." chips on conversations with people from those meetings.

#include <map>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "core/models/Event.h"
#include "core/sync/SourceProvider.h"
#include "sources/SourceCatalog.h"
#include "sources/SourceHTTP.h"

namespace norl {

class GranolaSource final : public SourceProvider {
 public:
  static constexpr double interval = 600;
  static constexpr double offInterval = 3600;
  static constexpr std::string_view icon = "granola";
  static constexpr size_t cacheLimit = 300;
  static constexpr double requestSpacing = 0.2;
  // How often the cached notes are compared with a whole list of their time: a note deleted for
  // good leaves the list without a deleted_at mark.
  static constexpr double listCheckInterval = 3600;

  // One note as the source keeps it.
  struct CachedNote {
    std::string id;
    std::string title;
    Date date{};       // when the meeting took place
    Date createdAt{};  // when the note was made
    std::string summary;
    std::optional<std::string> url;
    std::optional<std::string> calendarEventId;
    std::vector<std::string> people;  // lower case, sorted, without the note's owner
    // When Granola last changed the note, as listed; a later change is read again.
    std::optional<std::string> updatedAt;

    [[nodiscard]] MeetingNote meetingNote() const { return {id, title, date, summary, url}; }
    friend bool operator==(const CachedNote&, const CachedNote&) = default;
  };

  // timeZone: decides the month and day of chip texts; empty for this computer's.
  GranolaSource(SourceContext context, std::string timeZone = {});

  [[nodiscard]] static SourceEntry entry();
  // The public API base ("granola.api" in the context's hosts), ending in "/v1".
  [[nodiscard]] static std::string apiBase(const SourceContext& context);

  [[nodiscard]] SourceKind kind() const override { return SourceKind::granola; }
  double poll(NorlStore& store, std::stop_token stop) override;
  void markDone(const TodayItem&, NorlStore&) override {}

  // Checks a pasted API key with one small list request.
  static void validate(const std::string& token, const SourceContext& context);

  void fetchNewNotes(const std::string& token, NorlStore& store);
  void fetchNewNotesMCP(const std::string& token, NorlStore& store);
  // Writes the cached notes into their events and the chips onto conversations.
  void apply(NorlStore& store);

  // The note cache, newest meeting first; notes that do not read are skipped.
  [[nodiscard]] static std::vector<CachedNote> loadCache(const NorlStore& store);
  static void saveCache(const std::vector<CachedNote>& notes, NorlStore& store);
  // Notes Granola no longer holds that were in the cache, by id with their meeting's date, until
  // apply has taken them off their events.
  [[nodiscard]] static std::map<std::string, Date> goneNotes(const NorlStore& store);

  // The event a note was taken in: by the calendar's event id, else the closest event within ten
  // minutes that shares a guest.
  [[nodiscard]] static std::optional<Event> match(const CachedNote& note,
                                                  const std::vector<Event>& events,
                                                  const std::set<std::string>& myEmails);
  // "March 1" in the time zone.
  [[nodiscard]] static std::string monthDay(Date date, const std::string& timeZone = {});

 private:
  struct Window {
    Date now;
    std::optional<Date> highWater;
    Date since;
  };
  [[nodiscard]] Window window(const NorlStore& store) const;
  // Puts fresh reads first and takes out the notes Granola no longer holds; those are kept
  // under "granola.gone" until apply has taken them off their events.
  void merge(std::vector<CachedNote> fresh, const std::set<std::string>& gone,
             NorlStore& store) const;
  // Now and then, lists every note made since the oldest cached one and takes out the cached
  // notes the list no longer holds.
  void checkCachedNotesListed(const std::vector<std::pair<std::string, std::string>>& headers,
                              Date now, NorlStore& store);

  SourceContext context_;
  SourceHTTP http_;
  std::string api_;
  std::string timeZone_;
  std::stop_token stop_;
};

}  // namespace norl
