// The sources of this program. Each source provides its catalog entry; add it here.

#include "sources/SourceCatalog.h"
#include "sources/calendar/CalendarChipsSource.h"
#include "sources/github/GitHubSource.h"
#include "sources/granola/GranolaSource.h"
#include "sources/intercom/IntercomSource.h"
#include "sources/slack/SlackSource.h"

namespace norl {

SourceCatalog SourceCatalog::builtIn() {
  SourceCatalog catalog;
  catalog.add(GranolaSource::entry());
  catalog.add(GitHubSource::entry());
  catalog.add(SlackSource::entry());
  catalog.add(IntercomSource::entry());
  catalog.add(CalendarChipsSource::entry());
  return catalog;
}

}  // namespace norl
