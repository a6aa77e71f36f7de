/*
 * Checks the rules behind the mail screens: how conversations are grouped, which cards and
 * composers a conversation shows, how texts are worded, and which message bodies and links are
 * accepted. The rules are free functions that get what they need as arguments, so the tests call
 * them directly, without an app or a store. Many tests are tables of inputs and expected results,
 * and a failing row usually prints its name or text. Time comes from the fixed now() and offsets
 * from it, which keeps day borders and countdowns exact.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "app/state/mail/BodyLimits.h"
#include "app/state/mail/MailScreens.h"
#include "app/support/AppFixture.h"

namespace norl {
namespace {

// Saturday 28 March 2026, 10:00 in Berlin (the fixture's zone), the night before the clock change.
Date now() {
  return berlin(2026, 3, 28, 10, 0);
}

// The state is always needsYou, whatever filter a test passes. mailGroups therefore sorts the rows
// it is given into groups and does not drop those of another state; choosing the rows is the
// caller's part.
Conversation made(const std::string& id, Date last, std::optional<Date> cameBack = std::nullopt) {
  Conversation c(id, "acc", "t-" + id, "Subject " + id, {Person("Ann", "ann@example.net")}, "",
                 last, false, ConversationState::needsYou, Actor::user(), {}, false, 1, false);
  c.cameBackAt = cameBack;
  return c;
}

// Each group as "Title: a b c".
std::vector<std::string> shown(const std::vector<Conversation>& rows, MailFilter filter) {
  std::vector<std::string> out;
  for (const auto& g : mailGroups(rows, filter, now())) {
    std::string line = g.title.toStdString() + ":";
    // A group holds indexes into the rows passed to mailGroups, not copies, so they mean something
    // only together with that same vector in the same order.
    for (size_t i : g.rows) line += " " + rows[i].id;
    out.push_back(line);
  }
  return out;
}

// A row's day comes from its last message: 0:00 on the 28th is today and 23:59 on the 27th is
// yesterday. A date ahead of today is neither, so "tomorrow" falls under Earlier. Inside a group
// the rows keep the order they were given in. Having come back matters only under Your turn, where
// it takes "back" out of Today and into a last group of its own.
TEST(MailGroups, DaysCameBackAndTheirTurn) {
  const std::vector<Conversation> rows{
      made("today", berlin(2026, 3, 28, 9, 0)),
      made("back", berlin(2026, 3, 28, 8, 0), berlin(2026, 3, 28, 8, 30)),
      made("tomorrow", berlin(2026, 3, 29, 9, 0)),
      made("yesterday", berlin(2026, 3, 27, 23, 59)),
      made("midnight", berlin(2026, 3, 28, 0, 0)),
      made("older", berlin(2026, 3, 20, 12, 0)),
  };
  using V = std::vector<std::string>;
  struct Row {
    const char* name;
    MailFilter filter;
    V groups;
  } cases[] = {
      {"came back only under Your turn, and last",
       MailFilter::needsYou,
       V{"Today: today midnight", "Yesterday: yesterday", "Earlier: tomorrow older",
         "Came back: back"}},
      {"everything groups a came-back conversation by its day",
       MailFilter::everything,
       V{"Today: today back midnight", "Yesterday: yesterday", "Earlier: tomorrow older"}},
      {"nothing to do has its own titles",
       MailFilter::fyi,
       V{"Set aside today: today back midnight", "Set aside yesterday: yesterday",
         "Set aside earlier: tomorrow older"}},
      {"their turn is one group in the given order",
       MailFilter::waiting,
       V{"Waiting on them: today back tomorrow yesterday midnight older"}},
  };
  for (const auto& c : cases) EXPECT_EQ(shown(rows, c.filter), c.groups) << c.name;
}

// Their turn is a single group without regard to days, yet an empty list must not leave its title
// standing alone. With one old conversation, Today and Yesterday are left out as well.
TEST(MailGroups, NoEmptyGroupEver) {
  EXPECT_TRUE(mailGroups(std::vector<Conversation>{}, MailFilter::waiting, now()).empty());
  EXPECT_TRUE(mailGroups(std::vector<Conversation>{}, MailFilter::needsYou, now()).empty());
  const std::vector<Conversation> old{made("a", berlin(2026, 1, 2, 9, 0))};
  EXPECT_EQ(shown(old, MailFilter::needsYou), std::vector<std::string>{"Earlier: a"});
}

// The number of days is at least 1, so 0 reads as 1 day, and a missing setting reads as 3. With no
// conversations the footer is empty under Your turn, while Everything still counts "0
// conversations".
TEST(MailList, FooterTexts) {
  struct Row {
    MailFilter filter;
    int n;
    std::optional<int> returnDays;
    const char* text;
  } rows[] = {
      {MailFilter::needsYou, 0, 3, ""},
      {MailFilter::needsYou, 1, 3, "1 conversation is your turn. Return opens it."},
      {MailFilter::needsYou, 4, 3, "4 conversations are your turn. Return opens the first one."},
      {MailFilter::waiting, 2, 0, "No answer after 1 day and it comes back to Your turn."},
      {MailFilter::waiting, 2, 1, "No answer after 1 day and it comes back to Your turn."},
      {MailFilter::waiting, 2, 5, "No answer after 5 days and it comes back to Your turn."},
      {MailFilter::waiting, 2, std::nullopt,
       "No answer after 3 days and it comes back to Your turn."},
      {MailFilter::fyi, 9, 3,
       "Nothing is deleted. Y moves one to Your turn, and Norl remembers the sender."},
      {MailFilter::everything, 0, 3, "0 conversations"},
      {MailFilter::everything, 1, 3, "1 conversation"},
  };
  for (const auto& r : rows)
    EXPECT_EQ(footerText(r.filter, r.n, r.returnDays), QString::fromUtf8(r.text)) << r.text;
}

// A missing account is reported before anything else. The two extra sentences belong to Your turn
// alone: they are joined with a space, either may be absent, and with neither the general sentence
// is used.
TEST(MailList, EmptyStateTexts) {
  const auto line = std::optional<QString>(QStringLiteral("2 are their turn and will come back on their own."));
  const auto aside = std::optional<QString>(QStringLiteral("3 set aside today."));
  EXPECT_EQ(emptyTitle(MailFilter::needsYou), QStringLiteral("All clear"));
  EXPECT_EQ(emptyTitle(MailFilter::fyi), QStringLiteral("Nothing here"));
  EXPECT_EQ(emptyDetail(MailFilter::needsYou, false, line, aside),
            QStringLiteral("Add an account in Settings to see your mail."));
  EXPECT_EQ(emptyDetail(MailFilter::waiting, true, line, aside),
            QStringLiteral("New mail shows up here as it arrives."));
  EXPECT_EQ(emptyDetail(MailFilter::needsYou, true, line, aside),
            QStringLiteral("2 are their turn and will come back on their own. 3 set aside today."));
  EXPECT_EQ(emptyDetail(MailFilter::needsYou, true, std::nullopt, aside), *aside);
  EXPECT_EQ(emptyDetail(MailFilter::needsYou, true, std::nullopt, std::nullopt),
            QStringLiteral("New mail shows up here as it arrives."));
}

// The first argument asks for the narrow set of tabs. It shortens "Nothing to do" to "Nothing" and
// drops Everything, unless Everything is the current filter, because the selected tab has to stay
// visible. Everything carries no count, while a count of 0 is still shown on the others.
TEST(MailList, TabsAndHints) {
  const auto labels = [](const std::vector<FilterTab>& tabs) {
    QStringList out;
    for (const auto& t : tabs) out << t.label + (t.count ? QString::number(*t.count) : QString());
    return out.join(QLatin1Char('|'));
  };
  EXPECT_EQ(labels(filterTabs(false, MailFilter::waiting, 3, 2, 1)),
            QStringLiteral("Your turn3|Their turn2|Nothing to do1|Everything"));
  EXPECT_EQ(labels(filterTabs(true, MailFilter::waiting, 3, 2, 1)),
            QStringLiteral("Your turn3|Their turn2|Nothing1"));
  EXPECT_EQ(labels(filterTabs(true, MailFilter::everything, 0, 0, 0)),
            QStringLiteral("Your turn0|Their turn0|Nothing0|Everything"));

  // The last hint depends on the filter: Y brings a conversation back from Nothing to do, N sends
  // one away from Your turn.
  EXPECT_EQ(footerHints(MailFilter::fyi).back(),
            (FooterHint{{QStringLiteral("Y")}, QStringLiteral("your turn")}));
  EXPECT_EQ(footerHints(MailFilter::needsYou).back(),
            (FooterHint{{QStringLiteral("N")}, QStringLiteral("not mine")}));
  EXPECT_EQ(footerHints(MailFilter::everything).front().keys,
            (QStringList{QStringLiteral("J"), QStringLiteral("K")}));
}

// A conversation is never offered a move to the state it is already in, and Not Mine is missing
// under Nothing to do. A done conversation is in none of the three, so it gets the full set. A
// client without a name of its own here is called Claude.
TEST(ContextMenu, ItemsByState) {
  const auto titles = [](ConversationState state, AgentClient client) {
    QStringList out;
    for (const auto& item : contextMenuItems(state, client))
      out << (item.id == QLatin1String("separator") ? QStringLiteral("--") : item.title);
    return out.join(QLatin1Char('|'));
  };
  struct Row {
    ConversationState state;
    AgentClient client;
    const char* items;
  } rows[] = {
      {ConversationState::needsYou, AgentClient::claudeCode,
       "Open|Hand to Claude|--|Done|Move to Their Turn|Not Mine|Mark as Unread"},
      {ConversationState::waiting, AgentClient::codex,
       "Open|Hand to Codex|--|Done|Move to Your Turn|Not Mine|Mark as Unread"},
      {ConversationState::fyi, AgentClient::claudeDesktop,
       "Open|Hand to Claude|--|Done|Move to Your Turn|Move to Their Turn|Mark as Unread"},
      {ConversationState::done, AgentClient::other,
       "Open|Hand to Claude|--|Done|Move to Your Turn|Move to Their Turn|Not Mine|Mark as "
       "Unread"},
  };
  for (const auto& r : rows) EXPECT_EQ(titles(r.state, r.client), QString::fromUtf8(r.items));
}

// The expected layout lists the failed, waiting, held and draft cards, then what stands at the
// foot.
TEST(ConversationPaneRules, CardsAndFoot) {
  using F = PaneFoot;
  const auto R = ComposerMode::resting;
  const auto P = ComposerMode::reply;
  const auto H = ComposerMode::handoff;
  struct Row {
    const char* name;
    // A run decides first: it takes the foot and hides the draft, even in hand-off mode. A held
    // item also hides the draft and leaves the foot empty. A visible draft replaces the resting
    // prompt and the reply composer, but hand-off mode still opens its composer beside it. A
    // waiting item on its own changes nothing at the foot.
    bool failed, waiting, held, draft, run;
    ComposerMode mode;
    PaneLayout expected;
  } rows[] = {
      {"nothing: resting prompt", false, false, false, false, false, R, {false, false, false, false, F::resting}},
      {"reply mode opens the composer", false, false, false, false, false, P, {false, false, false, false, F::composer}},
      {"a draft shows its card, no composer", false, false, false, true, false, P, {false, false, false, true, F::none}},
      {"a draft still allows a hand-off", false, false, false, true, false, H, {false, false, false, true, F::composer}},
      {"held hides the draft", false, false, true, true, false, R, {false, false, true, false, F::none}},
      {"a run hides the draft and every composer", false, false, false, true, true, H, {false, false, false, false, F::run}},
      {"failed, waiting and held all show", true, true, true, false, false, R, {true, true, true, false, F::none}},
      {"a waiting item alone keeps the prompt", false, true, false, false, false, R, {false, true, false, false, F::resting}},
  };
  for (const auto& r : rows)
    EXPECT_EQ(paneLayout(r.failed, r.waiting, r.held, r.draft, r.run, r.mode), r.expected) << r.name;
}

// The index counts from 0 and the text from 1, so index 2 of 5 reads "3 of 5". Without an index
// the text is empty and both directions are off, even though the list has 5 entries.
TEST(ConversationPaneRules, ToolbarPosition) {
  struct Row {
    const char* name;
    std::optional<int> index;
    int total;
    bool back, forward;
    const char* text;
  } rows[] = {
      {"not found", std::nullopt, 5, false, false, ""},
      {"first", 0, 5, false, true, "1 of 5"},
      {"last", 4, 5, true, false, "5 of 5"},
      {"middle", 2, 5, true, true, "3 of 5"},
      {"single", 0, 1, false, false, "1 of 1"},
  };
  for (const auto& r : rows) {
    const auto p = toolbarPosition(r.index, r.total);
    EXPECT_EQ(p.found, r.index.has_value()) << r.name;
    EXPECT_EQ(p.canGoBack, r.back) << r.name;
    EXPECT_EQ(p.canGoForward, r.forward) << r.name;
    EXPECT_EQ(p.text, QString::fromUtf8(r.text)) << r.name;
  }
}

TEST(ConversationPaneRules, MetaLineCountsInTheSingular) {
  EXPECT_EQ(metaLine(QStringLiteral("Ann"), 1, QStringLiteral("Work")),
            QStringLiteral("Ann and you \u00B7 1 message \u00B7 Work"));
  // An empty account label still leaves the last separator and its space in the line.
  EXPECT_EQ(metaLine(QStringLiteral("Ann"), 3, QString()),
            QStringLiteral("Ann and you \u00B7 3 messages \u00B7 "));
}

// A right-to-left name is isolated: the line keeps its own order, the name its own direction.
TEST(ConversationPaneRules, RightToLeftNamesAreIsolated) {
  const QString arabic = QString::fromUtf8("\u0646\u0627\u062F\u064A\u0629");
  const QString hebrew = QString::fromUtf8("\u05E0\u05D5\u05E2\u05D4");
  // U+2068 opens an isolate that takes its direction from its own first strong letter, and U+2069
  // closes it. Without them the Arabic name, which comes first, would turn the whole line right to
  // left.
  const QString isolatedArabic = QChar(0x2068) + arabic + QChar(0x2069);
  const QString line = metaLine(arabic, 2, QStringLiteral("Work"));
  EXPECT_EQ(line, isolatedArabic + QStringLiteral(" and you \u00B7 2 messages \u00B7 Work"));
  EXPECT_FALSE(line.isRightToLeft()) << "the line reads left to right";
  // Only the right-to-left name is wrapped; "Ann" is left as it is.
  EXPECT_EQ(recipientNames({Person(hebrew.toStdString(), "noa@example.com"),
                            Person("Ann", "ann@example.com")}),
            QChar(0x2068) + hebrew + QChar(0x2069) + QStringLiteral(", Ann"));
}

// The why card comes before the agent's note, but only if the conversation has a reason, the last
// message is not the owner's, and the newest waiting item does not belong to it. Breaking either
// of the last two conditions brings the agent's note back.
TEST(NoteCardRules, WhichCardAndTitle) {
  const auto base = [] {
    // A conversation that is the owner's turn, without a note or a reason; the cases below add one
    // thing at a time.
    return Conversation("c", "acc", "t", "S", {Person("Ann", "ann@example.net")}, "", now(), false,
                        ConversationState::needsYou, Actor::user(), {}, false, 1, false);
  };
  const std::optional<QString> why(QStringLiteral("They asked you a question"));

  Conversation agentNote = base();
  agentNote.note = "Replied with the dates";
  agentNote.noteBy = Actor::agent("a1", "Claude");
  EXPECT_EQ(noteCard(agentNote, why, false, false).title, QStringLiteral("Done by Claude"));

  Conversation reasoned = agentNote;
  reasoned.reason = "They asked";
  EXPECT_EQ(noteCard(reasoned, why, false, false).kind, NoteKind::why)
      << "a reason and the last message not the owner's show the why card";
  EXPECT_EQ(noteCard(reasoned, why, true, false).kind, NoteKind::agentNote)
      << "unless the newest waiting item is this conversation's";
  reasoned.lastFromMe = true;
  EXPECT_EQ(noteCard(reasoned, why, false, false).kind, NoteKind::agentNote);

  Conversation done = base();
  done.state = ConversationState::done;
  // The why text alone does not make a card for a done conversation that has no note.
  EXPECT_EQ(noteCard(done, why, false, false).kind, NoteKind::none);
  EXPECT_EQ(noteCard(base(), std::nullopt, false, false).kind, NoteKind::none);

  // The label matters only under Your turn, and an empty one counts as missing. "Draft ready" is
  // reworded by whether a draft really exists: with one the owner is told to check it, without one
  // that an answer is needed. Other labels are appended unchanged.
  struct Row {
    ConversationState state;
    std::optional<std::string> label;
    bool draft;
    const char* title;
  } titles[] = {
      {ConversationState::waiting, "Draft ready", true, "Their turn"},
      {ConversationState::fyi, std::nullopt, false, "Nothing to do"},
      {ConversationState::needsYou, std::nullopt, false, "Your turn"},
      {ConversationState::needsYou, "", false, "Your turn"},
      {ConversationState::needsYou, "Draft ready", true, "Your turn: check the draft, then send"},
      {ConversationState::needsYou, "Draft ready", false, "Your turn: it needs your answer"},
      {ConversationState::needsYou, "Held for you", false, "Your turn: Held for you"},
  };
  for (const auto& t : titles)
    EXPECT_EQ(whyTitle(t.state, t.label, t.draft), QString::fromUtf8(t.title)) << t.title;
}

// The expected numbers are the focused message, the first one shown, how many are hidden, and
// whether the fold can be opened. Focus is the last message from someone else, or the last message
// if all are the owner's. Hidden is the total count less those shown: with four messages and focus
// on index 2, two are shown and two hidden. The total may exceed what is loaded, so one loaded of
// five hides 4, but the fold cannot open because nothing loaded lies before the focus.
TEST(MessagesBlockRules, FocusAndHiddenCount) {
  struct Row {
    const char* name;
    std::vector<bool> fromMe;
    int64_t messageCount;
    bool showEarlier;
    MessagesFold expected;
  } rows[] = {
      {"all the owner's: the last with a fold", {true, true, true}, 3, false, {2, 2, 2, true}},
      {"one from someone else", {false}, 1, false, {0, 0, 0, false}},
      {"one loaded of five: a disabled fold", {false}, 5, false, {0, 0, 4, false}},
      {"none loaded", {}, 2, false, {0, 0, 2, false}},
      {"focus on the last other message", {false, true, false, true}, 4, false, {2, 2, 2, true}},
      {"unfolded shows all", {false, true, false, true}, 4, true, {2, 0, 0, false}},
      {"one hidden", {false, false}, 2, false, {1, 1, 1, true}},
  };
  for (const auto& r : rows)
    EXPECT_EQ(messagesFold(r.fromMe, r.messageCount, r.showEarlier), r.expected) << r.name;
  EXPECT_EQ(foldText(1), QStringLiteral("1 earlier message"));
  EXPECT_EQ(foldText(2), QStringLiteral("2 earlier messages"));
}

// Seconds left are rounded up, so 2.1 shows as 3 and the display does not reach 0 early. The
// fraction is time passed over the whole delay, 7.9 / 10 = 0.79, held between 0 and 1. A clock
// moved back by 5 s gives 15 s left but a fraction of 0, and a delay of zero length counts as
// finished instead of dividing by zero.
TEST(OutboxCards, Countdown) {
  const Date q = now();
  const auto at = [&](double s) { return addSeconds(q, s); };
  struct Row {
    const char* name;
    Date queued, sendAfter, now;
    int64_t seconds;
    double fraction;
  } rows[] = {
      {"2.1 s left of 10", q, at(10), at(7.9), 3, 0.79},
      {"past the due time", q, at(10), at(12), 0, 1.0},
      {"clock moved back", q, at(10), at(-5), 15, 0.0},
      {"sendAfter equal to queuedAt", q, q, at(0.5), 0, 1.0},
      {"retry after 50 s", q, at(60), at(50), 10, 5.0 / 6.0},
  };
  for (const auto& r : rows) {
    const auto c = countdown(r.queued, r.sendAfter, r.now);
    EXPECT_EQ(c.seconds, r.seconds) << r.name;
    // 5/6 and 0.79 have no exact binary form, hence the tolerance.
    EXPECT_NEAR(c.fraction, r.fraction, 1e-6) << r.name;
  }
}

TEST(OutboxCards, Texts) {
  // A recipient without a name is shown by address.
  EXPECT_EQ(recipientNames({Person("Ann", "ann@x.net"), Person("", "bob@x.net")}),
            QStringLiteral("Ann, bob@x.net"));
  EXPECT_EQ(recipientNames({}), QString());
  // The error is trimmed, gets a capital first letter, and a full stop unless it already ends in a
  // mark such as ? or !. No error at all and a blank error give different sentences.
  struct Row {
    std::optional<std::string> error;
    const char* detail;
  } rows[] = {
      {std::nullopt, "It did not leave."},
      {"  mailbox full \n", "Mailbox full."},
      {"is the address right?", "Is the address right?"},
      {" \n ", "Something went wrong. Try again."},
      {"Refused!", "Refused!"},
  };
  for (const auto& r : rows) EXPECT_EQ(failedDetail(r.error), QString::fromUtf8(r.detail));
  EXPECT_EQ(heldTitle(std::nullopt), QStringLiteral("Held for you: it needs your OK"));
  EXPECT_EQ(heldTitle(std::string("new recipient")), QStringLiteral("Held for you: new recipient"));
}

// Fractions of a second are cut off, so 59.9 s is still 0:59. Minutes run on past 60 instead of
// turning into hours, and a start that lies in the future shows 0:00.
TEST(RunCard, Elapsed) {
  const Date s = now();
  struct Row {
    double seconds;
    const char* text;
  } rows[] = {{59.9, "0:59"}, {3600, "60:00"}, {75 * 60 + 3, "75:03"}, {-30, "0:00"}, {0, "0:00"}};
  for (const auto& r : rows) EXPECT_EQ(elapsedText(s, addSeconds(s, r.seconds)), QString::fromUtf8(r.text));
  EXPECT_EQ(shortAgentName(AgentClient::codex), QStringLiteral("Codex"));
  EXPECT_EQ(shortAgentName(AgentClient::other), QStringLiteral("Claude"));
  // The full name tells Claude Desktop apart; the short one, used in the context menu, does not.
  EXPECT_EQ(fullAgentName(AgentClient::claudeDesktop), QStringLiteral("Claude Desktop"));
}

// The page's answer is used only if it is a number above zero, rounded up so that the last line is
// not cut: 812.4 gives 813. Otherwise the second argument, the height to fall back on, is kept. A
// string is turned down even when it reads as a number, as "812" does.
TEST(HTMLBodyRules, MeasuredHeight) {
  EXPECT_EQ(measuredHeight(QVariant(812.4), 40), 813);
  EXPECT_EQ(measuredHeight(QVariant(0), 40), 40);
  EXPECT_EQ(measuredHeight(QVariant(-3.0), 120), 120);
  EXPECT_EQ(measuredHeight(QVariant(QStringLiteral("812")), 40), 40);
  EXPECT_EQ(measuredHeight(QVariant(), 40), 40);
  EXPECT_EQ(measuredHeight(QVariant(300), 40), 300);
}

// Without a click only the body's own address loads, so a message cannot move the view elsewhere
// by itself. A click opens http, https and mailto links outside and is refused for the other
// schemes here and for a link with no scheme. QUrl lowercases the scheme, which is why "HTTP"
// passes too.
TEST(HTMLBodyRules, Navigation) {
  const QUrl doc(QStringLiteral("norl-mail://body/7"));
  struct Row {
    const char* url;
    bool clicked;
    BodyNavigation expected;
  } rows[] = {
      {"norl-mail://body/7", false, BodyNavigation::load},
      {"norl-mail://body/8", false, BodyNavigation::refuse},
      {"https://example.com/a", true, BodyNavigation::openOutside},
      {"HTTP://example.com/a", true, BodyNavigation::openOutside},
      {"mailto:ann@example.net", true, BodyNavigation::openOutside},
      {"file:///etc/passwd", true, BodyNavigation::refuse},
      {"javascript:alert(1)", true, BodyNavigation::refuse},
      {"https://example.com/a", false, BodyNavigation::refuse},
      {"about:blank", false, BodyNavigation::refuse},
      {"relative/path", true, BodyNavigation::refuse},
  };
  for (const auto& r : rows)
    EXPECT_EQ(bodyNavigation(QUrl(QString::fromUtf8(r.url)), r.clicked, doc), r.expected) << r.url;
}

// Bodies whose drawing would cost the window too much: by size, by elements, by tables in tables.
TEST(HTMLBodyRules, Limits) {
  const auto repeat = [](std::string_view part, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += part;
    return out;
  };
  // At most 1000 bytes, 10 elements and tables 3 deep. Reaching a limit is allowed and only going
  // past it counts, so 10 paragraphs pass and 11 do not.
  const BodyLimits small{1000, 10, 3};
  // Only opening tags count as elements. Table depth rises with an opening tag in any letter case
  // and falls with a closing one: the "closed tables" row goes to 2, back to 0, then up to 3, and
  // passes. The whole tag name has to match, or tbody would count as a table. A "<" as the last
  // character has no name after it and must not be read past.
  struct Row {
    const char* name;
    std::string html;
    bool exceeds;
  } rows[] = {
      {"empty", "", false},
      {"ten elements", repeat("<p>a</p>", 10), false},
      {"eleven elements", repeat("<p>a</p>", 11), true},
      {"closing tags, comments and text are no elements", repeat("</p><!-- x -->a < b", 20), false},
      {"three tables deep", repeat("<table>", 3), false},
      {"four tables deep, any case", "<table><TABLE><Table x><table>", true},
      {"tables side by side", repeat("<table></table>", 5), false},
      {"closed tables make room", "<table><table></table></table><table><table><table></table>", false},
      {"a tbody is no table", "<table><tbody><tbody><tbody>", false},
      {"too many bytes", std::string(1001, 'x'), true},
      {"a lone bracket at the end", "abc<", false},
  };
  for (const auto& r : rows) EXPECT_EQ(exceedsBodyLimits(r.html, small), r.exceeds) << r.name;

  // The defaults: a long letter passes; the bodies that once killed the window do not.
  EXPECT_FALSE(exceedsBodyLimits(repeat("<p>" + std::string(200, 'x') + "</p>", 15000)));
  // These are 1.2 million bytes, fewer than the 3.1 million of the letter that passes above, so it
  // is the 100,000 elements that go over.
  EXPECT_TRUE(exceedsBodyLimits(repeat("<div>x</div>", 100000)));
  // Here only depth can go over: 6,000 elements and 30,000 bytes are well below the letter's
  // figures, but the tables are 2,000 deep.
  EXPECT_TRUE(exceedsBodyLimits(repeat("<table><tr><td>", 2000)));
}

}  // namespace
}  // namespace norl
