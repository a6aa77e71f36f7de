#pragma once

// Chips naming the next meeting on conversations whose counterpart is a guest of one of the
// owner's upcoming meetings ("Design review Thursday 09:00"). Reads only the store; makes no Today
// items and no requests.

#include <string>
#include <string_view>

#include "core/models/Event.h"
#include "core/sync/SourceProvider.h"
#include "core/util/Clock.h"
#include "sources/SourceCatalog.h"

namespace norl {

class CalendarChipsSource final : public SourceProvider {
 public:
  static constexpr double interval = 300;
  static constexpr std::string_view icon = "calendar";

  // timeZone: an Olson id deciding "today" and the printed times; empty for this computer's.
  explicit CalendarChipsSource(const Clock& clock = SystemClock::shared(),
                               std::string timeZone = {});

  [[nodiscard]] static SourceEntry entry();

  [[nodiscard]] SourceKind kind() const override { return SourceKind::calendar; }
  double poll(NorlStore& store, std::stop_token stop) override;
  void markDone(const TodayItem&, NorlStore&) override {}

  // Recomputes every calendar chip. Throws the store's error.
  void refresh(NorlStore& store);

  // "Sync today 14:30", "Offsite Thursday".
  [[nodiscard]] static std::string chipText(const Event& event, std::string_view counterpartName,
                                            Date now, const std::string& timeZone = {});
  // The title without the counterpart's name and the joining words left around it, at most 32
  // characters, first letter upper-case; "Meeting" when nothing is left.
  [[nodiscard]] static std::string shortTitle(std::string_view title, std::string_view name);

 private:
  const Clock& clock_;
  std::string timeZone_;
};

}  // namespace norl
