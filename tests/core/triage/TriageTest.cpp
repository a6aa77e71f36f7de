/*
 * Checks how a mail conversation gets its state, the rule that decided it and the line that
 * explains it. Triage::sort is tried on bare arguments; apply, onNewMessage and start are then
 * checked for what they write into a Conversation, and why, dayPhrase and returnDate for what they
 * make of the stored fields. Times are passed in and zones are named, so the expected phrases
 * don't hang on the machine's clock or zone. calendarIn and at build those times, ZoneGuard sets
 * ICU's default zone while phrases are compared, and convo supplies the base conversation that a
 * test then changes.
 */
#include <gtest/gtest.h>

#include <unicode/calendar.h>
#include <unicode/gregocal.h>
#include <unicode/timezone.h>

#include <memory>

#include "core/triage/Triage.h"

namespace norl {
namespace {

using S = ConversationState;
using R = TriageRule;

// Runs the test with a fixed default time zone, so day phrases and formatters agree.
class ZoneGuard {
 public:
  // createDefault returns a copy that the caller owns, so the old zone outlives its replacement as
  // the default.
  explicit ZoneGuard(const char* id) : saved_(icu::TimeZone::createDefault()) {
    icu::TimeZone::adoptDefault(icu::TimeZone::createTimeZone(id));
  }
  // adoptDefault takes ownership of the saved zone, so nothing is deleted here.
  ~ZoneGuard() { icu::TimeZone::adoptDefault(saved_); }

 private:
  icu::TimeZone* saved_;
};

// The calendar adopts the new time zone, and the caller owns the calendar. The locale is fixed so
// that the machine's own locale plays no part.
std::unique_ptr<icu::Calendar> calendarIn(const char* zone) {
  UErrorCode status = U_ZERO_ERROR;
  return std::unique_ptr<icu::Calendar>(icu::Calendar::createInstance(
      icu::TimeZone::createTimeZone(zone), icu::Locale("en_US"), status));
}

// Turns a wall-clock time in the calendar's zone into a Date. It works on a clone, so one calendar
// can serve many calls. ICU counts months from 0, hence mo - 1: 3 for March becomes 2. ICU's
// milliseconds are divided by 1000 to get seconds.
Date at(const icu::Calendar& zoneOf, int y, int mo, int d, int h, int mi) {
  std::unique_ptr<icu::Calendar> cal(zoneOf.clone());
  // A cloned calendar holds the current moment; without the clear its milliseconds would stay in
  // the result, as set fills nothing below seconds.
  cal->clear();
  cal->set(y, mo - 1, d, h, mi, 0);
  UErrorCode status = U_ZERO_ERROR;
  return dateFromSeconds(cal->getTime(status) / 1000.0);
}

// One row for Triage::sort: its arguments, then the whole result. Comparing the whole result pins
// the signs as well as the state and the rule, so a sign that didn't decide the case still has to
// be reported.
struct Mail {
  const char* name;
  std::set<std::string> labels;
  bool fromMe;
  bool unread;
  const char* from;
  std::set<std::string> headers;
  const char* text;
  TriageResult expected;
};

// The rows pin which rule wins when several fit. The promotion carries a Gmail category and an
// unsubscribe header, and the category decides; the parcel notice has a category and a no-reply
// address, and again the category decides. Signs are gathered even when the owner wrote last, but
// a message from a person has none.
TEST(TriageSort, RealLookingMessages) {
  const Mail mails[] = {
      {"newsletter with list headers",
       {},
       false,
       true,
       "digest@substack-mail.example.com",
       {"list-unsubscribe", "list-id", "from", "to"},
       "This week in systems: ... Unsubscribe at https://example.com/u",
       {S::fyi,
        R::unsubscribeHeader,
        {"list-unsubscribe", "list-id", "unsubscribe-text", "role-address"}}},
      {"gmail promotion with unsubscribe header",
       {"CATEGORY_PROMOTIONS", "UNREAD"},
       false,
       true,
       "deals@shop.example",
       {"list-unsubscribe"},
       "40% off this weekend only",
       {S::fyi, R::gmailPromotions, {"gmail:promotions", "list-unsubscribe"}}},
      {"receipt from a role address",
       {},
       false,
       true,
       "receipts@coffee.example",
       {"from", "subject"},
       "Your receipt: 1 flat white, 3.80 EUR",
       {S::fyi, R::roleAddress, {"role-address"}}},
      {"role name with a separator",
       {},
       false,
       true,
       "support-eu@cloud.example",
       {},
       "We answered your ticket #4411",
       {S::fyi, R::roleAddress, {"role-address"}}},
      {"no-reply shipping notice",
       {"CATEGORY_UPDATES"},
       false,
       true,
       "no-reply@shipping.carrier.example",
       {},
       "Your parcel is on its way",
       {S::fyi, R::gmailUpdates, {"gmail:updates", "no-reply"}}},
      {"info at a newsletter domain: both address signs, no-reply first",
       {},
       false,
       true,
       "info@newsletter.example.org",
       {},
       "Hello there",
       {S::fyi, R::noReply, {"no-reply", "role-address"}}},
      {"company address repeating the domain",
       {},
       false,
       true,
       "acme@mail.acme.co.uk",
       {},
       "Quarterly statement",
       {S::fyi, R::roleAddress, {"company-address"}}},
      {"french unsubscribe phrase",
       {},
       false,
       false,
       "marie@example.fr",
       {},
       "Pour vous D\u00c9SABONNER cliquez ici",
       {S::fyi, R::unsubscribeText, {"unsubscribe-text"}}},
      {"phrase inside a longer word",
       {},
       false,
       true,
       "ann@example.com",
       {},
       "click [unsubscribe-link] below",
       {S::fyi, R::unsubscribeText, {"unsubscribe-text"}}},
      {"person, unread",
       {},
       false,
       true,
       "Ann.Lee@Example.com",
       {"from"},
       "Can we move Thursday's review to 3pm?",
       {S::needsYou, R::fromPerson, {}}},
      {"person, read, important",
       {"IMPORTANT"},
       false,
       false,
       "ann@example.com",
       {},
       "See attached.",
       {S::needsYou, R::gmailImportant, {}}},
      {"person, read, not important",
       {},
       false,
       false,
       "ann@example.com",
       {},
       "Thanks!",
       {S::fyi, R::alreadyRead, {}}},
      {"unread beats important",
       {"IMPORTANT"},
       false,
       true,
       "ann@example.com",
       {},
       "Hi",
       {S::needsYou, R::fromPerson, {}}},
      {"owner's reply to a newsletter keeps its signs",
       {"CATEGORY_FORUMS"},
       true,
       false,
       "me@example.com",
       {"list-id"},
       "Thanks, unsubscribe me please",
       {S::waiting, R::ownerWroteLast, {"gmail:forums", "list-id", "unsubscribe-text"}}},
      {"supporter is a person",
       {},
       false,
       true,
       "supporter@example.com",
       {},
       "Hi",
       {S::needsYou, R::fromPerson, {}}},
      {"empty sender", {}, false, false, "", {}, "", {S::fyi, R::alreadyRead, {}}},
  };
  for (const Mail& m : mails) {
    // The empty last argument means no sender rules, so the message alone decides.
    const TriageResult got =
        Triage::sort(m.labels, m.fromMe, m.unread, m.from, m.headers, m.text, {});
    EXPECT_EQ(got, m.expected) << m.name;
  }
  // The label follows the deciding rule, not the other signs: the list-unsubscribe header is
  // present here too, yet the result is called an offer and not a newsletter.
  EXPECT_EQ(
      Triage::sort({"CATEGORY_PROMOTIONS"}, false, true, "x@y.z", {"list-unsubscribe"}, "", {})
          .kindLabel(),
      "Offer");
}

// A sender rule holds a state and a count, and both matter. Setting a sender aside takes effect at
// 2 but not at 1, keeping one takes effect at 1, and a waiting rule has no effect even at 5.
TEST(TriageSort, SenderRulesComeBeforeSigns) {
  const Date t = dateFromSeconds(1'700'000'000);
  std::map<std::string, SenderRule> senders{
      {"once@example.com", SenderRule("once@example.com", S::fyi, 1, t)},
      {"twice@example.com", SenderRule("twice@example.com", S::fyi, 2, t)},
      {"kept@list.example", SenderRule("kept@list.example", S::needsYou, 1, t)},
      {"waiting@example.com", SenderRule("waiting@example.com", S::waiting, 5, t)},
  };
  // One set-aside is not enough, so the unread message is sorted as any other from a person.
  EXPECT_EQ(Triage::sort({}, false, true, "Once@Example.com", {}, "hi", senders),
            (TriageResult{S::needsYou, R::fromPerson, {}}));
  // With a count of 2 the sender rule decides, and the list-id sign is still reported beside it.
  EXPECT_EQ(Triage::sort({}, false, false, "twice@example.com", {"list-id"}, "hi", senders),
            (TriageResult{S::fyi, R::senderAside, {"list-id"}}));
  // The unsubscribe header would otherwise make this fyi; the kept sender overrides it.
  EXPECT_EQ(Triage::sort({}, false, false, "kept@list.example", {"list-unsubscribe"}, "", senders),
            (TriageResult{S::needsYou, R::senderKept, {"list-unsubscribe"}}));
  // With the waiting rule passed over, a read message without signs falls through to the last
  // rule.
  EXPECT_EQ(Triage::sort({}, false, false, "waiting@example.com", {}, "", senders).rule,
            R::alreadyRead);
  // The owner's own message outranks even a sender rule that would take effect.
  EXPECT_EQ(Triage::sort({}, true, false, "twice@example.com", {}, "", senders).rule,
            R::ownerWroteLast);
}

// Raw values are what a conversation stores in sortRule, so each rule must survive the trip to
// text and back.
TEST(TriageRules, RawValuesLabelsAndBulk) {
  const auto all = allTriageRules();
  // The list runs from the first rule tried to the fallback, so its two ends are pinned.
  EXPECT_EQ(all.front(), R::ownerWroteLast);
  EXPECT_EQ(all.back(), R::alreadyRead);
  int bulk = 0;
  for (R r : all) {
    EXPECT_EQ(triageRuleFromRaw(rawValue(r)), r);
    // A rule has a kind label exactly when it is a bulk rule; a new rule has to keep both
    // functions in step.
    EXPECT_EQ(isBulk(r), kindLabel(r).has_value()) << rawValue(r);
    bulk += isBulk(r);
  }
  // Adding or removing a bulk rule changes this count and has to be a deliberate edit here.
  EXPECT_EQ(bulk, 8);
  // The lookup is case-sensitive: the stored form starts with a small letter.
  EXPECT_EQ(triageRuleFromRaw("OwnerWroteLast"), std::nullopt);
  EXPECT_EQ(kindLabel(R::gmailForums), "Digest");
  EXPECT_EQ(kindLabel(R::gmailSocial), "Notification");
  // A bulk rule outside fyi carries no label.
  EXPECT_EQ((TriageResult{S::needsYou, R::noReply, {}}).kindLabel(), std::nullopt);
}

// The address tests look at the text alone, ignore case and must cope with malformed input.
TEST(TriageAddresses, Tests) {
  EXPECT_TRUE(Triage::isNoReply("DoNotReply@bank.example"));
  // The part after a plus sign counts as well.
  EXPECT_TRUE(Triage::isNoReply("alerts+notifications@x.example"));
  // The word reply alone does not make a no-reply address.
  EXPECT_FALSE(Triage::isNoReply("reply@x.example"));
  // A role word counts as a whole part between separators such as a dot, plus or underscore. A
  // bare word without a domain is accepted too.
  for (const char* a : {"info", "team.alerts@x.io", "news+weekly@x.io", "info_desk@x.io",
                        "@support", "Accounts@Bank.example"})
    EXPECT_TRUE(Triage::isRoleAddress(a)) << a;
  // Teamwork and supporter only begin with a role word, so they stay people. Empty input and a
  // lone @ give false.
  for (const char* a : {"teamwork@x.io", "supporter@x.io", "", "@", "ann@x.io"})
    EXPECT_FALSE(Triage::isRoleAddress(a)) << a;
  // The name must equal the company's part of the domain, whatever subdomain stands before it: for
  // news.bbc.co.uk that part is bbc, not co.
  for (const char* a :
       {"stripe@stripe.com", "acme@eu.acme.com", "bbc@news.bbc.co.uk", "Figma@Figma.com"})
    EXPECT_TRUE(Triage::isCompanyAddress(a)) << a;
  // Near misses: a one-letter name, a name equal to the domain's ending (com, or co in co.uk), a
  // domain without a dot, two @ signs, and no domain.
  for (const char* a :
       {"ann@acme.com", "a@a.com", "com@acme.com", "co@acme.co.uk", "acme@acme", "x@y@z", "acme@"})
    EXPECT_FALSE(Triage::isCompanyAddress(a)) << a;
}

// The base conversation for the tests below. It leaves reason, sortRule and waitingSince alone, so
// a test that needs them sets them itself.
Conversation convo(S state, Actor by = Actor::rule("Norl")) {
  Conversation c("c1", "a1", "t1", "Lunch", {Person("Ann", "ann@example.com")}, "snippet",
                 dateFromSeconds(1'700'000'000), true, state, by, {"INBOX"}, false, 1, false);
  return c;
}

// Applies three results in a row to one conversation, as each step depends on what the one before
// left behind.
TEST(TriageApply, WaitingSinceFollowsTheState) {
  const Date t1 = dateFromSeconds(1'700'000'000), t2 = dateFromSeconds(1'700'050'000);
  Conversation c = convo(S::needsYou, Actor::user());
  // Fills the fields that describe the old state, which apply must clear, and then two that it
  // must leave alone: snoozedUntil and archived.
  c.reason = "Asked by Ann";
  c.actionLabel = "Reply";
  c.cameBackAt = t1;
  c.snoozedUntil = t2;
  c.archived = true;
  Triage::apply({S::waiting, R::ownerWroteLast, {}}, c, t1);
  EXPECT_EQ(c.state, S::waiting);
  EXPECT_EQ(c.waitingSince, t1);
  // The owner had set the state; once a rule's result is applied, the rule is on record as the one
  // who set it.
  EXPECT_EQ(c.stateSetBy, Actor::rule("Norl"));
  EXPECT_EQ(c.sortRule, "ownerWroteLast");
  EXPECT_FALSE(c.reason || c.actionLabel || c.cameBackAt || c.kindLabel);
  EXPECT_TRUE(c.archived);
  EXPECT_EQ(c.snoozedUntil, t2);
  // The same result 50,000 seconds later. Were waitingSince moved to t2, each new sorting would
  // push back the day the conversation returns.
  Triage::apply({S::waiting, R::ownerWroteLast, {}}, c, t2);
  EXPECT_EQ(c.waitingSince, t1);  // still waiting: kept
  // Leaving the waiting state must drop the start time, or a later wait could inherit it.
  Triage::apply({S::fyi, R::noReply, {"no-reply"}}, c, t2);
  EXPECT_EQ(c.waitingSince, std::nullopt);
  EXPECT_EQ(c.kindLabel, "Automatic");
}

// What a new message does depends on who wrote it and on the conversation's present state; the
// sorted result is not always used.
TEST(TriageApply, NewMessages) {
  const Date t = dateFromSeconds(1'700'100'000);
  const TriageResult person{S::needsYou, R::fromPerson, {}};
  const TriageResult bulk{S::fyi, R::unsubscribeHeader, {"list-id"}};

  Conversation c = convo(S::needsYou);
  // The owner wrote, so the conversation waits, although the result passed in says needsYou.
  Triage::onNewMessage(c, true, person, t);
  EXPECT_EQ(c.state, S::waiting);
  EXPECT_EQ(c.sortRule, "ownerWroteLast");
  EXPECT_EQ(c.waitingSince, t);

  // The owner's own message does not reopen what was set aside or done: state and rule stay as
  // they were.
  for (S s : {S::fyi, S::done}) {
    Conversation o = convo(s), before = o;
    Triage::onNewMessage(o, true, person, t);
    EXPECT_EQ(o.state, before.state);
    EXPECT_EQ(o.sortRule, before.sortRule);
  }

  Conversation archived = convo(S::needsYou);
  archived.archived = true;
  // An incoming message brings an archived conversation back and sorts it afresh, so bulk mail
  // returns as fyi and not as needsYou.
  Triage::onNewMessage(archived, false, bulk, t);
  EXPECT_FALSE(archived.archived);
  EXPECT_EQ(archived.state, S::fyi);
  EXPECT_EQ(archived.sortRule, "unsubscribeHeader");
  EXPECT_EQ(archived.kindLabel, "Newsletter");

  Conversation waiting = convo(S::waiting);
  waiting.waitingSince = t;
  // An answer ends the wait: the state follows the result and the start time is cleared.
  Triage::onNewMessage(waiting, false, person, t);
  EXPECT_EQ(waiting.state, S::needsYou);
  EXPECT_EQ(waiting.waitingSince, std::nullopt);

  Conversation quiet = convo(S::fyi);
  quiet.sortRule = "noReply";
  // A conversation already in fyi stays there even when the new message would sort as needsYou,
  // and it keeps the rule that explains why.
  Triage::onNewMessage(quiet, false, person, t);
  EXPECT_EQ(quiet.state, S::fyi);
  EXPECT_EQ(quiet.sortRule, "noReply");

  Conversation created = convo(S::needsYou);
  // No time is passed to start, so a new conversation's wait counts from its last message.
  Triage::start(created, {S::waiting, R::ownerWroteLast, {}});
  EXPECT_EQ(created.waitingSince, created.lastMessageAt);
}

// Checks the explanation in order of precedence: a stored reason, then the owner's own move, then
// the sorting rule, and last a general line or none.
TEST(TriageWhy, ReasonLines) {
  // Must be set before the phrases are made, so that the default zone agrees with the calendar
  // passed to why.
  ZoneGuard zone("America/New_York");
  const auto cal = calendarIn("America/New_York");
  const Date now = at(*cal, 2024, 3, 14, 10, 0);
  const Date aside = at(*cal, 2024, 2, 3, 9, 0);
  const SenderRule rule("x@y.z", S::fyi, 2, aside);

  // One conversation and the line expected for it. An empty pair of braces means no value, which
  // differs from an empty string: the second row stores an empty reason and expects it to be
  // passed over. A null sender means that no sender rule is at hand, and then the line goes
  // without its date.
  struct Row {
    const char* name;
    S state;
    Actor by;
    std::optional<std::string> sortRule;
    std::optional<std::string> reason;
    bool lastFromMe;
    bool unread;
    const SenderRule* sender;
    std::optional<std::string> expected;
  } rows[] = {
      {"stored reason wins", S::fyi, Actor::rule("Norl"), "noReply", "Asked by Ann", false, true,
       nullptr, "Asked by Ann"},
      {"empty reason counts as none", S::fyi, Actor::rule("Norl"), "noReply", "", false, true,
       nullptr, "Sent from a no-reply address"},
      {"owner moved it",
       S::needsYou,
       Actor::user(),
       "fromPerson",
       {},
       false,
       true,
       nullptr,
       "You moved it to Your turn"},
      {"owner waits, wrote last",
       S::waiting,
       Actor::user(),
       {},
       {},
       true,
       false,
       nullptr,
       "You wrote yesterday"},
      {"owner waits",
       S::waiting,
       Actor::user(),
       {},
       {},
       false,
       false,
       nullptr,
       "You are waiting on them"},
      {"owner set aside", S::fyi, Actor::user(), {}, {}, false, false, nullptr, "You set it aside"},
      {"owner done", S::done, Actor::user(), "alreadyRead", {}, false, false, nullptr, {}},
      {"sender aside with rule",
       S::fyi,
       Actor::rule("Norl"),
       "senderAside",
       {},
       false,
       false,
       &rule,
       "You set this sender aside on February 3"},
      {"sender aside without rule",
       S::fyi,
       Actor::rule("Norl"),
       "senderAside",
       {},
       false,
       false,
       nullptr,
       "You set this sender aside"},
      {"promotions",
       S::fyi,
       Actor::rule("Norl"),
       "gmailPromotions",
       {},
       false,
       false,
       nullptr,
       "Gmail filed it under Promotions"},
      {"role",
       S::fyi,
       Actor::rule("Norl"),
       "roleAddress",
       {},
       false,
       false,
       nullptr,
       "Sent from a shared address, not a person"},
      {"person unread",
       S::needsYou,
       Actor::agent("a", "Claude"),
       "fromPerson",
       {},
       false,
       true,
       nullptr,
       "New, from a person"},
      {"person read",
       S::needsYou,
       Actor::rule("Norl"),
       "fromPerson",
       {},
       false,
       false,
       nullptr,
       "From a person, not answered yet"},
      {"unknown rule, rule actor, fyi",
       S::fyi,
       Actor::rule("Norl"),
       "bogus",
       {},
       false,
       false,
       nullptr,
       "Set aside when it arrived"},
      {"no rule, agent, fyi",
       S::fyi,
       Actor::agent("a", "Claude"),
       {},
       {},
       false,
       false,
       nullptr,
       {}},
      {"no rule, waiting, wrote last",
       S::waiting,
       Actor::agent("a", "Claude"),
       {},
       {},
       true,
       false,
       nullptr,
       "You wrote yesterday"},
      {"no rule, needs you", S::needsYou, Actor::rule("Norl"), {}, {}, false, true, nullptr, {}},
  };
  for (const Row& r : rows) {
    Conversation c = convo(r.state, r.by);
    c.sortRule = r.sortRule;
    c.reason = r.reason;
    c.lastFromMe = r.lastFromMe;
    c.unread = r.unread;
    // Only ten and a half hours before now, but on the day before, so the rows that mention it
    // expect yesterday.
    c.lastMessageAt = at(*cal, 2024, 3, 13, 23, 30);
    EXPECT_EQ(Triage::why(c, r.sender, now, *cal), r.expected) << r.name;
  }
}

// Days are counted by the calendar's dates, not in spans of 24 hours.
TEST(TriageWhy, DayPhrases) {
  ZoneGuard zone("Europe/Berlin");
  const auto cal = calendarIn("Europe/Berlin");
  const Date now = at(*cal, 2024, 3, 14, 0, 30);  // just after midnight
  EXPECT_EQ(Triage::dayPhrase(at(*cal, 2024, 3, 14, 0, 5), now, *cal), "today");
  // Only 31 minutes earlier, but across midnight.
  EXPECT_EQ(Triage::dayPhrase(at(*cal, 2024, 3, 13, 23, 59), now, *cal), "yesterday");
  // Six days back is the furthest that a weekday name reaches; 14 March 2024 is a Thursday.
  EXPECT_EQ(Triage::dayPhrase(at(*cal, 2024, 3, 8, 12, 0), now, *cal), "on Friday");
  // Seven days back would be the same weekday as today, so the date is given instead.
  EXPECT_EQ(Triage::dayPhrase(at(*cal, 2024, 3, 7, 12, 0), now, *cal), "on March 7");
  // A time in the future, here six days ahead, reads as today.
  EXPECT_EQ(Triage::dayPhrase(at(*cal, 2024, 3, 20, 12, 0), now, *cal), "today");
  // The year is left out even when it differs from the present one.
  EXPECT_EQ(Triage::dayPhrase(at(*cal, 2023, 12, 25, 12, 0), now, *cal), "on December 25");
}

// A day is 86,400 seconds here, so three days are 259,200. Across this clock change, noon on 29
// March comes back at 13:00 local time on 1 April.
TEST(TriageReturnDate, FixedLengthDays) {
  const auto cal = calendarIn("Europe/Berlin");
  Conversation c = convo(S::waiting);
  c.waitingSince = at(*cal, 2024, 3, 29, 12, 0);  // the clocks go forward on 31 March
  EXPECT_EQ(Triage::returnDate(c, 3), addSeconds(*c.waitingSince, 259'200));
  // The start time is still set, but only a waiting conversation has a return date.
  c.state = S::needsYou;
  EXPECT_EQ(Triage::returnDate(c, 3), std::nullopt);
  c.state = S::waiting;
  // Without a start time there is nothing to count from, so there is no date.
  c.waitingSince.reset();
  EXPECT_EQ(Triage::returnDate(c, 3), std::nullopt);
}

}  // namespace
}  // namespace norl
