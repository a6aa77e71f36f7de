#include "agents/support/ToolBed.h"

#include <stdlib.h>
#include <time.h>
#include <unicode/timezone.h>

#include <fstream>
#include <stdexcept>
#include <tuple>

#include "agents/tools/NorlTools.h"
#include "agents/tools/ToolError.h"
#include "core/store/NorlStore.h"
#include "core/sync/ProviderError.h"
#include "core/workspace/WorkspaceError.h"

namespace norl::test {

// Fills just the messages with an empty body, so a body that a test stored itself stays as it was.
// A failing provider throws before it touches the store.
void StandInMail::loadMessages(const Conversation& conversation, NorlStore& store) {
  if (failing) throw ProviderError::offline("no network");
  for (Message m : store.children<Message>(conversation.id)) {
    if (!m.bodyText.empty()) continue;
    m.bodyText = "Loaded body";
    store.save(m);
  }
}

Message StandInMail::send(const Draft&, NorlStore&) {
  throw ProviderError::failed("not here");
}

std::string StandInMail::downloadAttachment(std::string_view messageId,
                                            std::string_view attachmentId, NorlStore& store) {
  if (failing) throw ProviderError::offline("no network");
  auto it = files.find(std::string(attachmentId));
  if (it == files.end()) throw ProviderError::failed("Attachment not found");
  // Counted after both checks, so a failing provider or an unknown id leaves the count alone.
  ++downloads;
  std::filesystem::create_directories(folder_);
  // The name joins both ids, as in m1-a1, so two attachments with the same filename get files of
  // their own.
  const std::filesystem::path path = folder_ / (std::string(messageId) + "-" + it->first);
  // Renamed into place, as the real cache does: a link put at the path is replaced, not written
  // through.
  const std::filesystem::path part = path.string() + ".part";
  // The temporary stream closes at the end of this statement, so the bytes are written out before
  // the rename.
  std::ofstream(part, std::ios::binary | std::ios::trunc) << it->second;
  std::filesystem::rename(part, path);
  store.update<Message>(messageId, [&](Message& m) {
    for (AttachmentRef& a : m.attachments)
      if (a.id == attachmentId) a.localPath = path.string();
  });
  return path.string();
}

ToolBed::ToolBed() : store(*bed.store) {
  // An unset TZ differs from an empty one, so the flag keeps which of the two to restore.
  if (const char* tz = ::getenv("TZ")) {
    hadTZ_ = true;
    oldTZ_ = tz;
  }
  ::setenv("TZ", "Europe/Amsterdam", 1);
  ::tzset();
  // ICU keeps a default zone of its own, which a later change of TZ does not move.
  icu::TimeZone::adoptDefault(icu::TimeZone::createTimeZone("Europe/Amsterdam"));
  bed.clock.set(dateFromSeconds(kNow));
  // Looks in the map at the time of the call, so an account added after the workspace was built
  // still gets its provider; one without mail gets null.
  registry.makeMail = [this](const Account& a) -> std::shared_ptr<MailProvider> {
    auto it = mail.find(a.id);
    return it == mail.end() ? nullptr : it->second;
  };
  workspace = std::make_unique<Workspace>(store, registry, bed.clock);
  std::tie(agent, token) = bed.addAgent("Ada", AgentLevel::send);
  // Set again so that a test starts at kNow even if adding the agent moved the clock.
  bed.clock.set(dateFromSeconds(kNow));
}

// The workspace goes first, while the mail providers still exist; by member order alone, mail
// would be destroyed before it.
ToolBed::~ToolBed() {
  workspace.reset();
  if (hadTZ_)
    ::setenv("TZ", oldTZ_.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
  // Must follow the restored TZ, which ICU consults to find the host's zone.
  icu::TimeZone::adoptDefault(icu::TimeZone::detectHostTimeZone());
}

ToolContext ToolBed::context() const {
  ToolContext c;
  c.workspace = workspace.get();
  c.store = &store;
  // Read anew for each context, so a change a test saved to the agent counts in the next call. The
  // agent must still be stored.
  c.agent = *store.get<AgentRecord>(agent.id);
  c.clock = &bed.clock;
  c.dataFolder = NorlStore::defaultDirectory().string();
  c.seenDrafts = &seenDrafts;
  return c;
}

namespace {
ToolArgs argsOf(const std::string& json) {
  ToolArgs args;
  const JSONValue parsed = JSONValue::parse(json);
  // JSON that is not an object leaves the arguments empty.
  if (const auto* o = parsed.objectValue()) args.raw = *o;
  return args;
}
}  // namespace

JSONValue ToolBed::call(const std::string& tool, const std::string& argumentsJson) {
  const NorlTool* t = NorlTools::named(tool);
  // Neither handler in fail catches this type, so a misspelt tool name breaks the test and is not
  // taken for a tool's refusal.
  if (!t) throw std::runtime_error("no tool " + tool);
  return t->run(argsOf(argumentsJson), context());
}

std::string ToolBed::fail(const std::string& tool, const std::string& argumentsJson) {
  try {
    call(tool, argumentsJson);
  } catch (const ToolError& e) {
    return e.what();
  } catch (const WorkspaceError& e) {
    return e.what();
  }
  return "";
}

Account ToolBed::addAccount(const std::string& id, const std::string& email,
                            const std::string& label, bool withMail) {
  // The number of stored accounts is added as seconds: the first is dated 30 days before kNow, the
  // second one second later, so their dates differ.
  Account a(id, AccountKind::google, email, label, AccountColor::work, AccountStatus::ok,
            dateFromSeconds(kNow - 86400 * 30 + static_cast<double>(store.all<Account>().size())));
  store.save(a);
  if (withMail) mail[id] = std::make_shared<StandInMail>(id, bed.dir / "downloads");
  return a;
}

CalendarInfo ToolBed::addCalendar(const std::string& id, const std::string& accountId,
                                  const std::string& name, bool enabled) {
  CalendarInfo c(id, accountId, "p-" + id, name, AccountColor::work, enabled,
                 CalendarSource::google);
  store.save(c);
  return c;
}

Conversation ToolBed::addConversation(const std::string& id, ConversationState state,
                                      double secondsAgo, std::vector<Person> participants) {
  // The account is fixed to acc, so a test that needs the account must add one under that id. A
  // secondsAgo of 60 gives 09:59.
  Conversation c(id, "acc", "t-" + id, "Subject " + id, std::move(participants), "snippet",
                 at(-secondsAgo), false, state, Actor::rule("Norl"), {}, false, 1, false);
  store.save(c);
  return c;
}

Message ToolBed::addMessage(const std::string& id, const std::string& conversationId, Person from,
                            double secondsAgo, std::string body, bool fromMe) {
  Message m(id, conversationId, "acc", "p-" + id, std::nullopt, {}, std::move(from),
            {Person("", "me@example.com")}, {}, at(-secondsAgo), "Subject", std::move(body),
            std::nullopt, {}, fromMe, std::nullopt);
  store.save(m);
  return m;
}

Event ToolBed::addEvent(const std::string& id, const std::string& calendarId,
                        const std::string& title, Date start, Date end,
                        std::vector<Attendee> attendees) {
  Event e(id, calendarId, "p-" + id, title, start, end, false, std::move(attendees), std::nullopt,
          false);
  store.save(e);
  return e;
}

}  // namespace norl::test
