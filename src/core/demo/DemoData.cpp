/*
 * Fills a store with a sample week of mail, meetings, agents and activity, and takes it out again.
 * A fixed conversation table feeds most of the builders, while TimeBase turns day and minute
 * offsets into dates around one present. The builders set fixed ids, which tie records to one
 * another and let a second seeding replace the first. seedRecords saves the records, then switches
 * sample mode on after noting the owner's source switches; remove finds the records by account
 * kind, id prefix and activity target, and puts the switches back. The owner's instructions file
 * comes into play only when the store is the owner's own.
 */
#include "core/demo/DemoData.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <system_error>
#include <vector>

#include "core/models/Account.h"
#include "core/models/ActivityEntry.h"
#include "core/models/AgentRecord.h"
#include "core/models/AppSettings.h"
#include "core/models/CalendarInfo.h"
#include "core/models/ContextChip.h"
#include "core/models/Conversation.h"
#include "core/models/Draft.h"
#include "core/models/Event.h"
#include "core/models/Message.h"
#include "core/models/OutboxItem.h"
#include "core/models/TodayItem.h"
#include "core/store/InstructionsFile.h"
#include "core/store/NorlStore.h"
#include "core/util/Error.h"
#include "core/util/Log.h"
#include "core/util/Text.h"

namespace norl {
namespace {
namespace fs = std::filesystem;

// One row of the sample conversation table.
struct Conv {
  std::string_view id;  // also the provider thread id and the stem of the provider message ids
  std::string_view acct;
  std::string_view who;
  std::string_view email;
  std::string_view subject;
  std::string_view body;  // the counterpart's latest message
  // Also decides who is named as having sorted the conversation: the sample agent with a label,
  // the Norl rule without.
  std::string_view chip;  // action label; empty for none
  // With waiting, the latest message is written from the owner's side; the row's body then serves
  // for the snippet alone.
  ConversationState state;
  int64_t minutes;  // age of the latest message
  bool unread;
  std::optional<std::string_view> reason;
};

// These ids are looked up with row() by the builders of drafts, chips, events and activity, so
// each must stay the id of a row in the table.
constexpr std::string_view kInvestorId = "c-priya";
constexpr std::string_view kCustomerId = "c-daniel";
constexpr std::string_view kFriendId = "c-sofia";
constexpr std::string_view kContactId = "c-عثمان";
constexpr std::string_view kSupplierId = "c-ines";

// The size must match the number of rows: one row too many does not compile, but one too few
// leaves an empty row at the end that would be seeded like the others.
constexpr std::array<Conv, 10> kConversations{{
    {kInvestorId, DemoData::workAccountId, "Priya Raman", "priya@northbeam.vc", "Data room",
     "Hi,\n\nTwo files are missing from the data room you shared on Friday: the cap table and the "
     "Q3 churn export. Can you add both files before today’s call?\n\nThanks,\nPriya",
     "Send the cap table", ConversationState::needsYou, 6, true,
     "Priya needs two files before today’s call. They are not in any mail, so Claude left this "
     "one to you."},
    {kCustomerId, DemoData::workAccountId, "Daniel Okafor", "daniel@brightwellhealth.com",
     "Moving to annual",
     "Hi,\n\nWe would like to move all 12 seats to annual before the renewal on December 15. Could "
     "you confirm the price and whether the unused part of this month is credited?\n\nThanks,\n"
     "Daniel",
     "Draft ready", ConversationState::needsYou, 31, false,
     "Daniel wants all 12 seats on annual before December 15. Claude did not send this one "
     "because it commits to a price."},
    {"c-lindqvist", DemoData::personalAccountId, "Dr. Lindqvist’s office",
     "frontdesk@lindqvistclinic.com", "Thursday 14:00",
     "Hello,\n\nPlease confirm your appointment on Thursday at 14:00 or pick a new time with the "
     "link below.\n\nLindqvist Clinic",
     "Confirm or move", ConversationState::needsYou, 38, true, std::nullopt},
    // A name written right to left, so the sample shows how such a sender sits among the others.
    {kContactId, DemoData::workAccountId, "عثمان حداد", "othman@quillmind.ai", "Contract redlines",
     "Hi MK,\n\nOur legal team just flagged two clauses in section 4, both about data retention. "
     "Which version could you accept?\n\nعثمان",
     "Reply on two clauses", ConversationState::needsYou, 76, false, std::nullopt},
    {kFriendId, DemoData::personalAccountId, "Sofia Brandt", "sofia.brandt@gmail.com",
     "Lunch Monday?", "Does 13:00 at the usual place still work for you?", "Draft ready",
     ConversationState::needsYou, 1560, false,
     "Claude wrote a yes. It did not send because it is a personal plan."},
    {"c-jonas", DemoData::workAccountId, "Jonas Weber", "jonas@fernhill.io", "Board deck",
     "Can you look at slides 4 to 9 before Wednesday? The churn chart changed.",
     "Review the slides", ConversationState::needsYou, 3000, false,
     "Jonas asks you to look at slides 4 to 9 before Wednesday."},
    {kSupplierId, DemoData::workAccountId, "Ines Duarte", "ines@papelstudio.pt", "Friday delivery",
     "Is Friday still fine for the delivery of the printed boxes?", "", ConversationState::waiting,
     40, false, std::nullopt},
    {"c-paylane", DemoData::workAccountId, "Paylane", "notifications@paylane.com",
     "Your November payout", "Your payout of €4,210.00 is on its way.", "", ConversationState::fyi,
     90, true, std::nullopt},
    {"c-news", DemoData::personalAccountId, "Slow Reads", "hello@slowreads.news",
     "Five things worth reading", "This week: the quiet return of the fax machine, and more.", "",
     ConversationState::fyi, 200, true, std::nullopt},
    {"c-school", DemoData::icloudAccountId, "École des Tilleuls", "contact@ecole-des-tilleuls.fr",
     "Sortie au musée jeudi", "Merci de signer l’autorisation avant mercredi.", "",
     ConversationState::fyi, 1200, false, std::nullopt},
}};

// People named outside the conversation table.
constexpr std::string_view kSecondColleague = "Lena Fischer";    // standups, review, 1:1, Slack
constexpr std::string_view kSupportCustomer = "Marta Kowalski";  // Intercom item and Activity
// example.com is reserved for examples, so the addresses made up for guests belong to nobody.
constexpr std::string_view kGuestDomain = "example.com";

// Only for ids that are in the table: the result of the search is used without a check for "not
// found".
const Conv& row(std::string_view id) {
  return *std::find_if(kConversations.begin(), kConversations.end(),
                       [&](const Conv& c) { return c.id == id; });
}

// Takes the part before the first space. Without a space find gives npos and the whole name comes
// back: "Priya Raman" gives "Priya", "Paylane" stays "Paylane".
std::string firstName(std::string_view fullName) {
  return std::string(fullName.substr(0, fullName.find(' ')));
}

std::string str(std::string_view s) {
  return std::string(s);
}

// Must name the same id as the record in agents(); remove() also recognises the sample's activity
// by the prefix of this id.
Actor sampleAgent() {
  return Actor::agent(str(DemoData::claudeAgentId), "Claude");
}
Actor ruleNorl() {
  return Actor::rule("Norl");
}

Person owner(std::string_view email) {
  return Person(str(DemoData::ownerInitials), email);
}

// A guest's address made from the name: "Tomás Herrera" -> "tomás.herrera@example.com".
std::string guestEmail(std::string_view name) {
  std::string local = text::toLower(name);
  std::replace(local.begin(), local.end(), ' ', '.');
  return text::toLower(local + "@" + str(kGuestDomain));
}

// For people without an address in the conversation table. The closing false marks someone other
// than the owner; ownerAttendee passes true.
Attendee guest(std::string_view name, InviteResponse response = InviteResponse::accepted) {
  return Attendee{Person(str(name), guestEmail(name)), response, false};
}

// Takes the address as given, so a guest who also writes mail has the same address in the meeting
// and in the conversation.
Attendee attendee(std::string_view name, std::string_view email, InviteResponse response) {
  return Attendee{Person(str(name), email), response, false};
}

Attendee ownerAttendee() {
  return Attendee{owner(DemoData::ownerWorkEmail), InviteResponse::accepted, true};
}

// ICU counts milliseconds since 1970 as a double, the rest of the code seconds: 1.5 seconds become
// 1500.0.
UDate udate(Date d) {
  return toSeconds(d) * 1000.0;
}
Date fromUDate(UDate u) {
  return dateFromSeconds(u / 1000.0);
}

// Days and local times of the sample week, all in one calendar and its time zone.
class TimeBase {
 public:
  // Works on a clone, because every date is found by moving the calendar and the caller's must
  // stay where it is. Throws when the clone or the start of the day cannot be had, so an instance
  // that exists has a valid midnight.
  TimeBase(Date now, const icu::Calendar& calendar) : now_(now), calendar_(calendar.clone()) {
    if (!calendar_) throw NorlError("Cannot copy the calendar for the sample data");
    UErrorCode status = U_ZERO_ERROR;
    calendar_->setTime(udate(now), status);
    const int32_t weekday = calendar_->get(UCAL_DAY_OF_WEEK, status);  // 1 = Sunday
    calendar_->set(UCAL_HOUR_OF_DAY, 0);
    calendar_->set(UCAL_MINUTE, 0);
    calendar_->set(UCAL_SECOND, 0);
    calendar_->set(UCAL_MILLISECOND, 0);
    startOfDay_ = calendar_->getTime(status);
    // One check is enough for the calls above: ICU functions do nothing once the status they are
    // given holds a failure.
    if (U_FAILURE(status)) throw NorlError("Cannot place the sample week in the calendar");
    // Days back to Monday, with ICU's Sunday as 1: Monday (2) gives 0, Wednesday (4) gives -2 and
    // Sunday (1) gives -6, so Sunday closes the week and does not open it.
    mondayOffset_ = -((weekday + 5) % 7);
  }

  // Day d after today's start (calendar days), then m minutes of elapsed time: on a day when the
  // clocks change, the minutes land an hour off the wall-clock time they stand for.
  [[nodiscard]] Date at(int32_t day, int32_t minutes) const {
    UErrorCode status = U_ZERO_ERROR;
    // Each call starts again from the stored midnight, since the calendar still stands at the
    // previous result. The method is const but moves the calendar behind the pointer, so one
    // TimeBase must not be used by two threads at once.
    calendar_->setTime(startOfDay_, status);
    calendar_->add(UCAL_DATE, day, status);
    calendar_->add(UCAL_MINUTE, minutes, status);
    const UDate result = calendar_->getTime(status);
    if (U_FAILURE(status)) throw NorlError("Cannot place the sample week in the calendar");
    return fromUDate(result);
  }
  // The same with the day counted from this week's Monday.
  [[nodiscard]] Date onMonday(int32_t plusDays, int32_t minutes) const {
    // On a Wednesday the offset is -2, so plusDays 4 with 525 minutes becomes at(2, 525): Friday,
    // 08:45.
    return at(mondayOffset_ + plusDays, minutes);
  }
  // now - seconds
  [[nodiscard]] Date ago(double seconds) const { return addSeconds(now_, -seconds); }

 private:
  Date now_;
  std::unique_ptr<icu::Calendar> calendar_;
  // Midnight of the present's day in the calendar's zone, in milliseconds.
  UDate startOfDay_ = 0;
  // From 0 on a Monday down to -6 on a Sunday.
  int32_t mondayOffset_ = 0;
};

// Builds the three accounts that the rest of the sample hangs on. Their kind, demo, is what
// remove() looks for, so an account of another kind would stay behind with its records.
std::vector<Account> accounts(Date now) {
  struct Row {
    std::string_view id, email, label;
    AccountColor color;
  };
  constexpr std::array<Row, 3> rows{{
      {DemoData::workAccountId, DemoData::ownerWorkEmail, "Work", AccountColor::work},
      {DemoData::personalAccountId, DemoData::ownerPersonalEmail, "Personal",
       AccountColor::personal},
      {DemoData::icloudAccountId, DemoData::ownerIcloudEmail, "iCloud", AccountColor::icloud},
  }};
  std::vector<Account> out;
  double offset = 0;
  for (const Row& r : rows) {
    // The last stamp is the present plus 0, 1 and 2 seconds, so no two accounts share it and
    // sorting by it keeps the table's order.
    Account a(str(r.id), AccountKind::demo, r.email, str(r.label), r.color, AccountStatus::ok,
              addSeconds(now, offset++));
    a.syncCursor = "demo";
    a.lastSyncAt = now;
    out.push_back(std::move(a));
  }
  return out;
}

// The stamps of last contact count back from the sample's present: 120 seconds is two minutes ago,
// 72000 is twenty hours. The ids must begin with agentIdPrefix, or remove() leaves the records in
// place.
std::vector<AgentRecord> agents(const TimeBase& t, const Clock& clock) {
  AgentRecord claude(str(DemoData::claudeAgentId), "Claude", AgentClient::claudeCode,
                     AgentLevel::send, str(DemoData::agentTokenHash), false, clock);
  claude.lastSeenAt = t.ago(120);
  AgentRecord codex(str(DemoData::codexAgentId), "Codex", AgentClient::codex, AgentLevel::read,
                    str(DemoData::agentTokenHash), false, clock);
  codex.lastSeenAt = t.ago(72000);
  return {std::move(claude), std::move(codex)};
}

// Sample records that would otherwise get random ids get ids derived from their place in the
// set, so a second seeding replaces them instead of adding a copy.
std::string messageId(std::string_view conversationId, int n) {
  // For "c-priya" and 1 this gives "m-c-priya-1".
  return "m-" + str(conversationId) + "-" + std::to_string(n);
}

// Appends one conversation per table row and its one or two messages to the two lists. Message 1
// is the latest; message 0, an earlier one from the owner, exists just for the investor and the
// customer.
void conversationsAndMessages(const TimeBase& t, const std::vector<Account>& accts,
                              std::vector<Conversation>& conversations,
                              std::vector<Message>& messages) {
  const std::string initials = str(DemoData::ownerInitials);
  for (const Conv& r : kConversations) {
    // The account is used without a check, so the acct of each table row must be among those of
    // accounts().
    const Account& account =
        *std::find_if(accts.begin(), accts.end(), [&](const Account& a) { return a.id == r.acct; });
    const Person counterpart(str(r.who), r.email);
    const Person me = owner(account.email);
    const std::string id = str(r.id);
    const bool twoMessages = r.id == kInvestorId || r.id == kCustomerId;
    const bool waiting = r.state == ConversationState::waiting;

    std::string flat = str(r.body);
    // Line breaks become spaces one for one, which makes the text a single line for the snippet.
    // The cut at 140 counts graphemes, so it does not split an accented letter or a joined
    // character.
    std::replace(flat.begin(), flat.end(), '\n', ' ');
    // The id serves as the provider thread id as well. The count of 2 or 1 has to agree with the
    // messages appended below.
    Conversation c(id, str(r.acct), id, str(r.subject), {counterpart, me},
                   text::graphemePrefix(flat, 140), t.ago(static_cast<double>(r.minutes) * 60),
                   r.unread, r.state, r.chip.empty() ? ruleNorl() : sampleAgent(), {}, false,
                   twoMessages ? 2 : 1, waiting);
    if (r.reason) c.reason = str(*r.reason);
    if (!r.chip.empty()) c.actionLabel = str(r.chip);

    // Appends one message of this conversation. Number n goes into both ids: for "c-priya" and 1
    // they are "m-c-priya-1" and the provider's "c-priya-1".
    auto message = [&](int n, const Person& from, const Person& to, Date date, std::string body,
                       bool fromMe, std::optional<Actor> sentBy,
                       std::optional<std::string> header) {
      messages.emplace_back(messageId(id, n), id, str(r.acct), id + "-" + std::to_string(n),
                            std::move(header), std::vector<std::string>{}, from,
                            std::vector<Person>{to}, std::vector<Person>{}, date, str(r.subject),
                            std::move(body), std::nullopt, std::vector<AttachmentRef>{}, fromMe,
                            std::move(sentBy));
    };
    const std::string hi = "Hi " + firstName(r.who) + ",\n\n";
    if (twoMessages) {
      const std::string what = r.id == kInvestorId ? "Here is the data room for your team."
                                                   : "Here is your renewal quote for 12 seats.";
      // The owner's earlier message is 4320 minutes, three days, older than the reply: for the
      // investor 6 + 4320 = 4326 minutes before the present.
      message(0, me, counterpart, t.ago(static_cast<double>(r.minutes + 4320) * 60),
              hi + what + "\n\n" + initials, true, std::nullopt, std::nullopt);
    }
    if (waiting) {
      // The answer names the sample agent as its sender, in line with the entry in activity() that
      // says Claude answered.
      message(1, me, counterpart, c.lastMessageAt, hi + "Yes, Friday works.\n\n" + initials, true,
              sampleAgent(), std::nullopt);
    } else {
      // Only an incoming message gets a header value, here "<c-priya@demo>" for the investor;
      // those from the owner's side have none.
      message(1, counterpart, me, c.lastMessageAt, str(r.body), false, std::nullopt,
              "<" + id + "@demo>");
    }
    // Moved last, because the messages above still read its lastMessageAt.
    conversations.push_back(std::move(c));
  }
}

// Writes a draft for the two rows whose chip says "Draft ready"; chip and draft should change
// together. The id comes from the conversation, so there is room for one sample draft in each.
std::vector<Draft> drafts(const Clock& clock) {
  const Conv& customer = row(kCustomerId);
  const Conv& friendRow = row(kFriendId);
  // Both stamps from one reading: a sample draft was never edited.
  const FixedClock stamp(clock.now());
  std::vector<Draft> out{
      Draft("d-" + str(customer.id), str(customer.id), str(customer.acct),
            {Person(str(customer.who), customer.email)}, {}, "Re: " + str(customer.subject),
            "Hi " + firstName(customer.who) +
                ",\n\nYes, we can move all 12 seats to annual today. Annual is 20% under monthly, "
                "and the unused part of this month is credited on your first annual invoice.\n\n"
                "Shall I go ahead?",
            {}, sampleAgent(), stamp),
      Draft("d-" + str(friendRow.id), str(friendRow.id), str(friendRow.acct),
            {Person(str(friendRow.who), friendRow.email)}, {}, "Re: " + str(friendRow.subject),
            "Yes, 13:00 works. See you there!", {}, sampleAgent(), stamp),
  };
  return out;
}

std::vector<ContextChip> chips() {
  // The id joins conversation and icon, as in "k-c-daniel-intercom". A second chip with the same
  // icon on one conversation would have the same id and take the first one's place.
  auto chip = [](std::string_view conversationId, std::string_view icon, std::string_view text,
                 std::string_view rule) {
    return ContextChip("k-" + str(conversationId) + "-" + str(icon), str(conversationId), str(icon),
                       str(text), Actor::rule(str(rule)));
  };
  return {
      chip(kCustomerId, "intercom", "1 open conversation", "Intercom"),
      chip(kCustomerId, "calendar", "Call Thursday 15:30", "Calendar"),
      chip(kInvestorId, "calendar", "Investor call today 15:30", "Calendar"),
      chip(kInvestorId, "granola", "Notes from November 16", "Granola"),
  };
}

// The ids are the ones events() names. An event under a calendar missing here would not be found
// by remove(), which reaches events through their calendars.
std::vector<CalendarInfo> calendars() {
  auto cal = [](std::string_view id, std::string_view account, std::string_view providerId,
                std::string_view name, AccountColor color, bool enabled) {
    return CalendarInfo(str(id), str(account), str(providerId), str(name), color, enabled,
                        CalendarSource::demo);
  };
  return {
      cal("cal-work", DemoData::workAccountId, "work", "Work", AccountColor::work, true),
      cal("cal-offsites", DemoData::workAccountId, "offsites", "Team offsites", AccountColor::work,
          true),
      cal("cal-personal", DemoData::personalAccountId, "personal", "Personal",
          AccountColor::personal, true),
      cal("cal-birthdays", DemoData::personalAccountId, "birthdays", "Birthdays",
          AccountColor::personal, false),
      cal("cal-family", DemoData::icloudAccountId, "family", "Family", AccountColor::icloud, true),
  };
}

std::vector<Event> events(const TimeBase& t) {
  const Conv& investor = row(kInvestorId);
  const Conv& customer = row(kCustomerId);
  const Conv& friendRow = row(kFriendId);
  const Conv& contact = row(kContactId);
  const Conv& colleague = row("c-jonas");
  const std::string doctor = "Lindqvist";
  // The handle becomes part of the event's id and provider id, "e-lindqvist" and "lindqvist"; the
  // customer's and Lena's are made from their first names in the same way.
  const std::string doctorHandle = text::toLower(doctor);
  const std::string lena = firstName(kSecondColleague);
  const std::string customerHandle = text::toLower(firstName(customer.who));
  const std::string lenaHandle = text::toLower(lena);

  std::vector<Event> out;
  // Returns a reference into the list, so a caller can set the fields the constructor does not
  // take. The next add may move the list's storage, so the reference must be finished with before
  // then.
  auto add = [&](std::string id, std::string_view calendar, std::string providerId,
                 std::string title, Date start, Date end, std::vector<Attendee> attendees = {},
                 std::optional<std::string> joinURL = std::nullopt) -> Event& {
    out.emplace_back(std::move(id), str(calendar), std::move(providerId), std::move(title), start,
                     end, false, std::move(attendees), std::move(joinURL), false);
    return out.back();
  };

  // Monday to Friday of the present's week, 525 to 540 minutes after midnight: 08:45 to 09:00. The
  // other meetings count their days from today, so these are the ones that may lie in the past by
  // whole days.
  for (int n = 0; n < 5; ++n)
    add("e-standup-" + std::to_string(n), "cal-work", "standup" + std::to_string(n), "Standup",
        t.onMonday(n, 525), t.onMonday(n, 540), {ownerAttendee(), guest(kSecondColleague)});

  add("e-review", "cal-work", "review", "Product review", t.at(0, 600), t.at(0, 645),
      {ownerAttendee(), guest(kSecondColleague), guest(contact.who), guest(colleague.who)},
      "https://meet.google.com/pqr-stuv-wxy")
      .brief =
      "Last week you agreed to ship pricing by Friday. " + lena + " is waiting on the numbers.";

  // 780 minutes is 13:00, the time named in the friend's mail and in the sample draft that answers
  // it.
  add("e-lunch", "cal-personal", "lunch", "Lunch with " + firstName(friendRow.who), t.at(0, 780),
      t.at(0, 840));

  // Today from 15:30 to 16:00. It carries both a brief and a note, so the sample covers a meeting
  // with everything prepared.
  Event& call =
      add("e-investor", "cal-work", "investor", "Investor call", t.at(0, 930), t.at(0, 960),
          {ownerAttendee(), attendee(investor.who, investor.email, InviteResponse::accepted),
           guest(colleague.who)},
          "https://zoom.us/j/4812250193");
  call.brief = "Two files are still missing from the data room. " + firstName(investor.who) +
               " wrote about it this morning.";
  // The note is dated to the call of two weeks before at the same time of day, at(-14, 930).
  call.meetingNote = MeetingNote{
      "g-1116", "Investor call", t.at(-14, 930),
      firstName(investor.who) +
          " asked for the cap table and Q3 churn.\nYou promised the data room by November 27.\n"
          "Next step: talk terms.",
      "https://notes.granola.ai/d/g-1116"};

  add("e-pickup", "cal-family", "pickup", "School pickup", t.at(0, 1080), t.at(0, 1110));
  add("e-crit", "cal-work", "crit", "Design crit", t.at(1, 660), t.at(1, 720));
  add("e-dentist", "cal-personal", "dentist", "Dentist", t.at(1, 960), t.at(1, 1020));
  add("e-board", "cal-work", "board", "Board prep", t.at(2, 600), t.at(2, 690),
      {ownerAttendee(), guest(colleague.who)});

  // A hold placed by the agent, two days from today from 14:00 to 16:00. The activity list points
  // at it as "event:e-focus", so the id must not change on one side alone.
  Event& focus = add("e-focus", "cal-work", "focus", "Focus", t.at(2, 840), t.at(2, 960));
  focus.isHold = true;
  focus.heldBy = sampleAgent();

  add("e-" + doctorHandle, "cal-personal", doctorHandle, "Dr. " + doctor, t.at(3, 840),
      t.at(3, 885));

  // The one meeting here whose myResponse is set, which leaves its invitation open for the owner
  // to answer.
  add("e-" + customerHandle, "cal-work", customerHandle, str(customer.who) + " call", t.at(3, 930),
      t.at(3, 960),
      {ownerAttendee(), attendee(customer.who, customer.email, InviteResponse::needsAction)},
      "https://meet.google.com/dnk-qhzr-tav")
      .myResponse = InviteResponse::needsAction;

  add("e-" + lenaHandle, "cal-work", lenaHandle, "1:1 with " + lena, t.at(4, 660), t.at(4, 690));
  add("e-football", "cal-family", "football", "Football", t.at(5, 600), t.at(5, 690));
  return out;
}

// The ids must begin with todayIdPrefix, since these items belong to no account and remove() knows
// them by that prefix alone. Their ages are in seconds: 2880 is 48 minutes, 4380 is 73 minutes and
// 10800 three hours.
std::vector<TodayItem> todayItems(const TimeBase& t) {
  return {
      TodayItem("t-gh", SourceKind::github, "gh-482", "Review requested",
                "web #482 · Fix invoice rounding", "Review", str(TodayItem::toneNeeds),
                "https://github.com", t.ago(2880), ruleNorl()),
      TodayItem("t-slack", SourceKind::slack, "slack-launch",
                firstName(kSecondColleague) + " in #launch",
                "Can you sign off on the pricing copy?", "Reply", str(TodayItem::toneNeeds),
                "https://app.slack.com", t.ago(4380), ruleNorl()),
      TodayItem("t-intercom", SourceKind::intercom, "ic-1", str(kSupportCustomer),
                "Charged twice this month", "Draft ready", str(TodayItem::toneAgent),
                "https://app.intercom.com", t.ago(10800), ruleNorl()),
  };
}

std::vector<ActivityEntry> activity(const TimeBase& t) {
  const std::string supplier = str(row(kSupplierId).who);
  const std::string customer = str(row(kCustomerId).who);
  struct Row {
    double secondsAgo;
    ActivityKind kind;
    std::string summary;
    std::optional<std::string> target;
  };
  // Newest first, from 1500 seconds (25 minutes) to 7500 (2 hours 5 minutes). A target is written
  // as "conversation:" or "event:" and the id, the same form remove() builds for comparison.
  const std::vector<Row> rows{
      {1500, ActivityKind::change, "Claude set 14 newsletters aside", std::nullopt},
      {1620, ActivityKind::send, "Claude answered " + supplier + ": Friday delivery confirmed",
       "conversation:" + str(kSupplierId)},
      {1680, ActivityKind::change,
       "Claude left a draft for " + customer + ": it commits to a price",
       "conversation:" + str(kCustomerId)},
      {1800, ActivityKind::change, "Claude moved 6 conversations to Your turn", std::nullopt},
      {2760, ActivityKind::held, "Claude wanted to write to someone new, " + str(kSupportCustomer),
       std::nullopt},
      {7200, ActivityKind::change, "Claude put a Focus hold on Wednesday 14:00", "event:e-focus"},
      {7500, ActivityKind::read, "Claude started the morning sort", std::nullopt},
  };
  std::vector<ActivityEntry> out;
  // The ids are a-1 to a-7 by position, so a row put in the middle renumbers those after it.
  int n = 0;
  for (const Row& r : rows)
    out.emplace_back("a-" + std::to_string(++n), t.ago(r.secondsAgo), sampleAgent(), r.kind,
                     r.summary, r.target);
  return out;
}

// The owner's four source switches, kept while the sample set is loaded.
struct SavedSwitches {
  bool granola = false;
  bool github = false;
  bool slack = false;
  bool intercom = false;
};

// The names written here must be the ones fromJson reads: the note is kept in the store and may be
// read long after it was written.
void toJson(JsonOut& out, const SavedSwitches& s) {
  out.put("granolaEnabled", s.granola)
      .put("githubEnabled", s.github)
      .put("slackEnabled", s.slack)
      .put("intercomEnabled", s.intercom);
}

void fromJson(const JsonIn& in, SavedSwitches& s) {
  s.granola = in.get<bool>("granolaEnabled");
  s.github = in.get<bool>("githubEnabled");
  s.slack = in.get<bool>("slackEnabled");
  s.intercom = in.get<bool>("intercomEnabled");
}

// Notes the owner's switches once, then turns sample mode and the four sources on. The note has to
// come first, since the update overwrites the values it keeps.
void switchSampleModeOn(NorlStore& store) {
  // Held to the end, so that no other thread using the lock can change the settings between the
  // look at them and the update.
  auto held = store.lock();
  // Only the first seeding notes the owner's switches: after it they are the sample's.
  if (!store.value(DemoData::savedSwitchesKey)) {
    const AppSettings current = store.settings();
    // With sample mode already on and no note, the switches are the sample's, and saving them
    // would pass them off as the owner's.
    if (!current.demoMode) {
      const SourceSettings& s = current.sources;
      store.setValue(encodeJson(SavedSwitches{s.granolaEnabled, s.githubEnabled, s.slackEnabled,
                                              s.intercomEnabled}),
                     DemoData::savedSwitchesKey);
    }
  }
  store.updateSettings([](AppSettings& s) {
    s.onboardingDone = true;
    s.demoMode = true;
    s.sources.granolaEnabled = true;
    s.sources.githubEnabled = true;
    s.sources.slackEnabled = true;
    s.sources.intercomEnabled = true;
  });
}

// Turns sample mode off and gives the owner's switches back. Without a note, or with one that
// cannot be decoded, the four switches stay as they are. The onboardingDone that seeding set is
// left alone.
void switchSampleModeOff(NorlStore& store) {
  auto held = store.lock();
  std::optional<SavedSwitches> saved;
  if (auto text = store.value(DemoData::savedSwitchesKey))
    saved = tryDecodeJson<SavedSwitches>(*text);
  store.updateSettings([&](AppSettings& s) {
    s.demoMode = false;
    if (saved) {
      s.sources.granolaEnabled = saved->granola;
      s.sources.githubEnabled = saved->github;
      s.sources.slackEnabled = saved->slack;
      s.sources.intercomEnabled = saved->intercom;
    }
  });
  // The update drops a failed save; keep the note until the switches are really back.
  if (!store.settings().demoMode) store.setValue(std::nullopt, DemoData::savedSwitchesKey);
}

// What the owner's instructions file held before seeding.
struct InstructionsSnapshot {
  bool safeToReplace = false;  // a plain file we could read in full, or no file at all
  // This and the bytes mean something only when safeToReplace is true.
  bool existed = false;
  std::string bytes;
};

// Nothing means the file could not be opened or read; an empty file gives an empty string. Binary
// mode keeps line endings as they are, so the bytes can be written back the same.
std::optional<std::string> readBytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

// Tells three cases apart: no file, a plain file with its bytes, and anything else, which comes
// back with safeToReplace false.
InstructionsSnapshot snapshot(const fs::path& file) {
  std::error_code ec;
  // Looks at the entry itself and does not follow a link, so a link counts as a link even when it
  // leads to a plain file.
  const fs::file_status status = fs::symlink_status(file, ec);
  // A missing file may set the error code as well, so the type decides: not_found is an ordinary
  // answer, another error means the state is unknown.
  if (ec && status.type() != fs::file_type::not_found) return {};
  if (status.type() == fs::file_type::not_found) return {true, false, {}};
  if (status.type() != fs::file_type::regular) return {};
  auto bytes = readBytes(file);
  if (!bytes) return {};
  return {true, true, std::move(*bytes)};
}

void restore(const fs::path& file, const InstructionsSnapshot& before) {
  std::error_code ec;
  const bool existsNow = fs::exists(fs::symlink_status(file, ec));
  // There was no file before, so whatever stands there now is taken away.
  if (!before.existed) {
    if (existsNow) fs::remove(file, ec);
    if (ec) Log::core.error("Cannot remove the sample instructions: %{public}s", ec.message());
    return;
  }
  // Nothing is written when the bytes are already right, for instance when the sample text could
  // not be written. A file that cannot be read compares as different and is written again.
  if (existsNow && readBytes(file) == before.bytes) return;
  try {
    // A failure is logged and goes no further: this also runs while another exception is on its
    // way out, and that one has to reach the caller.
    InstructionsFile::write(before.bytes);
  } catch (const std::exception& e) {
    Log::core.error("Cannot put the owner's instructions back: %{public}s", e.what());
  }
}

// Builds and saves the whole set. The exceptions of the builders and the store pass through; a
// failure to write the instructions does not.
void seedRecords(NorlStore& store, Date now, const icu::Calendar& calendar, const Clock& clock,
                 bool writeInstructions) {
  const TimeBase t(now, calendar);
  const std::vector<Account> accts = accounts(now);
  std::vector<Conversation> conversations;
  std::vector<Message> messages;
  conversationsAndMessages(t, accts, conversations, messages);

  // Owners are saved before the records that name them: accounts before conversations, those
  // before their messages, and calendars before events.
  store.saveAll(accts);
  store.saveAll(agents(t, clock));
  store.saveAll(conversations);
  store.saveAll(messages);
  store.saveAll(drafts(clock));
  store.saveAll(chips());
  store.saveAll(calendars());
  store.saveAll(events(t));
  store.saveAll(todayItems(t));
  store.saveAll(activity(t));
  // Comes after the records, so a save that throws leaves the owner's settings as they were.
  switchSampleModeOn(store);
  if (writeInstructions) {
    try {
      InstructionsFile::write(DemoData::sampleInstructions());
    } catch (const std::exception& e) {
      // The records are already in the store by now, so seeding still counts as done without the
      // file.
      Log::core.error("Cannot write the sample instructions: %{public}s", e.what());
    }
  }
}

// ICU's default instance follows the locale and time zone of the process. The caller owns the
// result, which is not null.
std::unique_ptr<icu::Calendar> userCalendar() {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::Calendar> calendar(icu::Calendar::createInstance(status));
  if (U_FAILURE(status) || !calendar) throw NorlError("Cannot open the user's calendar");
  return calendar;
}

bool startsWith(std::string_view text, std::string_view prefix) {
  // substr shortens the count to what is there, so a text shorter than the prefix simply compares
  // as different.
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

std::string DemoData::sampleInstructions() {
  return str(InstructionsFile::defaultText) +
         "\n## My rules\n\n- Investors and customers first.\n- Newsletters are set aside.\n"
         "- No meetings before 9:00.\n- Sign as " +
         str(ownerInitials) + ".\n";
}

bool DemoData::isOwnersStore(const NorlStore& store) {
  const std::string& path = store.path();
  // An empty path, an in-memory database and a "file:" address are not compared with the owner's
  // path and count as someone else's.
  if (path.empty() || path == ":memory:" || startsWith(path, "file:")) return false;
  std::error_code ec;
  // Both paths are made absolute and rid of links and dots, so two spellings of one file compare
  // equal, even if the file does not exist yet.
  const fs::path mine = fs::weakly_canonical(fs::absolute(path, ec), ec);
  // In doubt the answer is no, which keeps seeding away from the owner's instructions.
  if (ec) return false;
  const fs::path owners = fs::weakly_canonical(
      NorlStore::defaultDirectory() / std::string(NorlStore::defaultFileName), ec);
  return !ec && mine == owners;
}

void DemoData::seed(NorlStore& store, Date now, const icu::Calendar& calendar, const Clock& clock) {
  // The instructions file is replaced only along with the owner's own store; seeding another store
  // leaves it alone.
  seedRecords(store, now, calendar, clock, isOwnersStore(store));
}

void DemoData::seed(NorlStore& store, Date now) {
  // The temporary calendar lives until the call has returned, and TimeBase clones it, so nothing
  // is left pointing at it.
  seed(store, now, *userCalendar());
}

// Seeds as seed() does but leaves the owner's instructions file as it was. The sample text is
// returned instead, for the caller to use in place of what is on disk.
std::string DemoData::seedKeepingInstructions(NorlStore& store, Date now,
                                              const icu::Calendar& calendar, const Clock& clock) {
  if (!isOwnersStore(store)) {
    seedRecords(store, now, calendar, clock, false);
    return sampleInstructions();
  }
  const fs::path file = InstructionsFile::path();
  // Has to be taken before seeding, which overwrites the file.
  const InstructionsSnapshot before = snapshot(file);
  if (!before.safeToReplace) {
    // A file we cannot copy in full (or a link) is never replaced.
    seedRecords(store, now, calendar, clock, false);
    return sampleInstructions();
  }
  try {
    seedRecords(store, now, calendar, clock, true);
  } catch (...) {
    // The file goes back on this way out too, before the exception travels on.
    restore(file, before);
    throw;
  }
  restore(file, before);
  return sampleInstructions();
}

std::string DemoData::seedKeepingInstructions(NorlStore& store, Date now) {
  return seedKeepingInstructions(store, now, *userCalendar());
}

// Takes out everything that hangs on a demo account, including what was added to one after
// seeding, and then the records known by an id prefix. Accounts of other kinds keep their records.
void DemoData::remove(NorlStore& store) {
  std::vector<Account> sampleAccounts = store.all<Account>(true);
  std::erase_if(sampleAccounts, [](const Account& a) { return a.kindOf != AccountKind::demo; });
  std::set<std::string, std::less<>> accountIds;
  for (const Account& a : sampleAccounts) accountIds.insert(a.id);

  // Collected while the conversations and events still exist; the activity entries at the end are
  // matched against it.
  std::set<std::string, std::less<>> removedTargets;
  for (const Account& account : sampleAccounts) {
    for (const Conversation& c : store.children<Conversation>(account.id)) {
      removedTargets.insert("conversation:" + c.id);
      // Messages, drafts and chips go before their conversation. If a deletion throws in between,
      // the conversation is still there for the next run to find the rest by.
      store.deleteChildren<Message>(c.id);
      store.deleteChildren<Draft>(c.id);
      store.deleteChildren<ContextChip>(c.id);
      store.remove<Conversation>(c.id);
    }
    for (const CalendarInfo& cal : store.children<CalendarInfo>(account.id)) {
      for (const Event& e : store.children<Event>(cal.id)) removedTargets.insert("event:" + e.id);
      store.deleteChildren<Event>(cal.id);
      store.remove<CalendarInfo>(cal.id);
    }
  }
  // Catches drafts that hang on no conversation removed above, such as one for a new message; they
  // are found by their account.
  for (const Draft& d : store.all<Draft>())
    if (accountIds.contains(d.accountId)) store.remove<Draft>(d.id);
  // An outbox item names its account through the draft it carries.
  for (const OutboxItem& o : store.all<OutboxItem>())
    if (accountIds.contains(o.draft.accountId)) store.remove<OutboxItem>(o.id);
  // After all that is looked up by account: with the accounts gone, another run could no longer
  // find those records.
  for (const Account& a : sampleAccounts) store.remove<Account>(a.id);
  for (const AgentRecord& a : store.all<AgentRecord>())
    if (startsWith(a.id, agentIdPrefix)) store.remove<AgentRecord>(a.id);
  for (const TodayItem& item : store.all<TodayItem>())
    if (startsWith(item.id, todayIdPrefix)) store.remove<TodayItem>(item.id);
  for (const ActivityEntry& entry : store.all<ActivityEntry>()) {
    // Null when the actor is not an agent, for example a rule.
    const auto* agent = entry.actor.asAgent();
    const bool bySampleAgent = agent && startsWith(agent->id, agentIdPrefix);
    const bool aboutRemoved = entry.target && removedTargets.contains(*entry.target);
    // Either reason is enough. An entry by the sample agent goes even without a target, as "Claude
    // set 14 newsletters aside" does; an entry by someone else goes when it is about a removed
    // conversation or event.
    if (bySampleAgent || aboutRemoved) store.remove<ActivityEntry>(entry.id);
  }
  // Comes last, so a removal that throws part-way leaves sample mode on and the note of the
  // owner's switches in place.
  switchSampleModeOff(store);
}

}  // namespace norl
