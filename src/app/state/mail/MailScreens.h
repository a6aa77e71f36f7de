#pragma once

// The decisions of the Mail place: day groups, tab lists, footer and empty texts, menu items,
// which cards and which foot an open conversation shows, the toolbar's position, the note card,
// the message fold, the sending countdown and the elapsed time of a hand-off. Each is a plain
// function of its inputs (the present passed in), so the views only lay out what these return.

#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariant>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/state/shell/UIState.h"
#include "core/models/AgentClient.h"
#include "core/models/Conversation.h"
#include "core/models/Message.h"
#include "core/models/Person.h"
#include "core/util/Clock.h"

namespace norl {

// ---- The mail list ----

// One day group of the list: its title and the positions of its rows in the given rows.
struct MailGroup {
  QString title;
  std::vector<size_t> rows;
  bool operator==(const MailGroup&) const = default;
};

// The rows in day groups (today, yesterday, earlier, came back), empty groups left out. Under
// Their turn one group "Waiting on them" holds every row; only Your turn has "Came back".
[[nodiscard]] std::vector<MailGroup> mailGroups(const std::vector<const Conversation*>& rows,
                                                MailFilter filter, Date now);
[[nodiscard]] std::vector<MailGroup> mailGroups(const std::vector<Conversation>& rows,
                                                MailFilter filter, Date now);

// One whose-turn tab: the filter, its label and its count (none for Everything).
struct FilterTab {
  MailFilter filter = MailFilter::needsYou;
  QString label;
  std::optional<int> count;
  bool operator==(const FilterTab&) const = default;
};
// The tabs of the full form (all four) or the compact one (Everything only while selected).
[[nodiscard]] std::vector<FilterTab> filterTabs(bool compact, MailFilter selected, int needsYou,
                                                int waiting, int fyi);

// The summary under the list; n is the number of rows shown. returnDays: of the routine
// settings, none without them.
[[nodiscard]] QString footerText(MailFilter filter, int n, std::optional<int> returnDays);

// A key hint of the footer: one or two keys and what they do.
struct FooterHint {
  QStringList keys;
  QString label;
  bool operator==(const FooterHint&) const = default;
};
[[nodiscard]] std::vector<FooterHint> footerHints(MailFilter filter);

[[nodiscard]] QString emptyTitle(MailFilter filter);
[[nodiscard]] QString emptyDetail(MailFilter filter, bool hasAccounts,
                                  const std::optional<QString>& theirTurnLine,
                                  const std::optional<QString>& setAsideLine);

// "Codex" for codex, "Claude" for every other program: names in sentences and short labels.
[[nodiscard]] QString shortAgentName(AgentClient client);
// "Claude Code", "Codex", "Claude Desktop", "Other": names where programs are offered.
[[nodiscard]] QString fullAgentName(AgentClient client);

// One item of a conversation's context menu; the separator has the id "separator".
struct MenuItem {
  QString id;
  QString title;
  bool operator==(const MenuItem&) const = default;
};
[[nodiscard]] std::vector<MenuItem> contextMenuItems(ConversationState state,
                                                     AgentClient handoffClient);

// ---- The open conversation ----

enum class PaneFoot { none, run, composer, resting };

// Which cards stand below the messages and what stands at the foot.
struct PaneLayout {
  bool failed = false;
  bool sending = false;
  bool held = false;
  bool draft = false;
  PaneFoot foot = PaneFoot::none;
  bool operator==(const PaneLayout&) const = default;
};
[[nodiscard]] PaneLayout paneLayout(bool hasFailed, bool hasWaiting, bool hasHeld, bool hasDraft,
                                    bool hasRun, ComposerMode composer);

// Where the open conversation stands in the list, and which of Previous and Next work.
struct ToolbarPosition {
  bool found = false;
  int index = 0;
  int total = 0;
  bool canGoBack = false;
  bool canGoForward = false;
  QString text;  // "3 of 12"; empty when not found
  bool operator==(const ToolbarPosition&) const = default;
};
// index: the conversation's position in the list's rows, none when it is not among them.
[[nodiscard]] ToolbarPosition toolbarPosition(std::optional<int> index, int total);

// The subject block's line: "Anna and you · 3 messages · Work".
[[nodiscard]] QString metaLine(const QString& name, int64_t count, const QString& accountLabel);

enum class NoteKind { none, agentNote, why };
struct NoteCardContent {
  NoteKind kind = NoteKind::none;
  QString title;
  QString text;
  bool operator==(const NoteCardContent&) const = default;
};
// why: the conversation's sentence of the whose-turn rules, if known. newestWaitingIsHere: the
// most recently queued waiting item of all conversations belongs to this one.
[[nodiscard]] NoteCardContent noteCard(const Conversation& conversation,
                                       const std::optional<QString>& why, bool newestWaitingIsHere,
                                       bool hasDraft);
[[nodiscard]] QString whyTitle(ConversationState state, const std::optional<std::string>& actionLabel,
                               bool hasDraft);
// The symbol of the why card when no agent mark stands there; empty for Done.
[[nodiscard]] QString whySymbol(ConversationState state);

// Which messages show: from firstVisible to the end, with hiddenCount behind the fold.
struct MessagesFold {
  int focus = 0;
  int firstVisible = 0;
  int64_t hiddenCount = 0;
  bool foldEnabled = false;  // unfolding would show more
  bool operator==(const MessagesFold&) const = default;
};
[[nodiscard]] MessagesFold messagesFold(const std::vector<bool>& fromMe, int64_t messageCount,
                                        bool showEarlier);
// "2 earlier messages".
[[nodiscard]] QString foldText(int64_t hidden);

// The recipients of a draft by name, or by address where the name is empty, joined by ", ".
[[nodiscard]] QString recipientNames(const std::vector<Person>& people);
// The failed card's detail: the plain sentence of a provider failure with the item's error, or
// "It did not leave." without one.
[[nodiscard]] QString failedDetail(const std::optional<std::string>& error);
[[nodiscard]] QString heldTitle(const std::optional<std::string>& holdReason);

// The sending card's countdown: whole seconds left (rounded up) and the bar's filled part.
struct Countdown {
  int64_t seconds = 0;
  double fraction = 0;
};
[[nodiscard]] Countdown countdown(Date queuedAt, Date sendAfter, Date now);

// A hand-off's time at work as "m:ss"; minutes never fold into hours, a future start is 0:00.
[[nodiscard]] QString elapsedText(Date start, Date now);

// ---- The HTML body ----

// A measured body height: a number above 0 rounded up; anything else keeps the current height.
[[nodiscard]] double measuredHeight(const QVariant& result, double current);

// What happens to a navigation a body attempts.
enum class BodyNavigation { load, openOutside, refuse };
// linkClicked: the owner clicked a link. documentUrl: the body's own document.
[[nodiscard]] BodyNavigation bodyNavigation(const QUrl& url, bool linkClicked,
                                            const QUrl& documentUrl);

}  // namespace norl
