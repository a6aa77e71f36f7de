// The owner's conversation changes on an IMAP account whose server is stopped or refuses them:
// against a real Dovecot, through the workspace as the window calls it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "providers/imap/support/ChangeBed.h"

namespace norl::imap {
namespace {

using test::ChangeBed;
using test::ServerKind;

// A case: steps in the bed's language (see ChangeBed.h), ending with `end`, on one server.
struct Row {
  std::string name;
  std::string steps;
  ServerKind server = ServerKind::dovecot;
  bool courierForms = false;  // Courier's answer forms on Dovecot's layout
};

void runRows(const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name + ", " + test::nameOf(row.server) +
                 (row.courierForms ? ", Courier's forms" : ""));
    ChangeBed b(row.server);
    b.courierForms = row.courierForms;
    b.run(row.steps);
  }
}

struct PendingAction {
  const char* name;
  const char* step;  // the owner's change in the bed's language
  bool startArchived;
  const char* refused;  // the command that carries it
  const char* before;   // shown and on the server before the change
  const char* after;    // shown and on the server once the server took it
};

const PendingAction kPendingActions[] = {
    {"archive", "archive 1", false, "UID MOVE", "inbox unread", "archive unread"},
    {"mark read", "read 1", false, "UID STORE", "inbox unread", "inbox read"},
    {"delete", "trash 1", false, "UID MOVE", "inbox unread", "trash unread"},
    {"move back to the inbox", "back 1", true, "UID MOVE", "archive unread", "inbox unread"},
    {"mark read in the archive", "read 1", true, "UID STORE", "archive unread", "archive read"},
};

// The steps that bring the action's conversation to where it starts, seen so on both sides.
std::string pendingStart(const PendingAction& action) {
  return std::string("new 1; sync; ") + (action.startArchived ? "archive 1; settled 1; " : "") +
         "shown 1 " + action.before + "; server 1 " + action.before + "; ";
}

// Dovecot stopped, or answering "try again later": the change is shown, survives the syncs made
// meanwhile, and reaches the server on a later pass.
TEST(ICloudPendingChanges, AChangeTheServerCouldNotTakeIsSentOnALaterPass) {
  std::vector<Row> rows;
  for (const bool stopped : {true, false})
    for (const PendingAction& action : kPendingActions) {
      const std::string before = action.before;
      const std::string after = action.after;
      rows.push_back(
          {std::string(action.name) + (stopped ? ", server stopped" : ", NO UNAVAILABLE"),
           pendingStart(action) +
               (stopped ? "offline; " : "refuse " + std::string(action.refused) + "; ") +
               action.step + "; shown 1 " + after + "; waiting 1; " + (stopped ? "online; " : "") +
               "sync; shown 1 " + after + "; server 1 " + before +
               "; allow; replay; unsaid; settled 1; server 1 " + after + "; sync; shown 1 " +
               after + "; unnoted; end " + after});
    }
  runRows(rows);
}

// A quit while a change waits on a server that took the command and never answers: the quit
// ends after its short grace (not after the read time-out), whoever was pushing (the owner's
// lane, an agent's call, a sync pass's replay); the change stays waiting and the next start
// sends it.
TEST(ICloudPendingChanges, AQuitEndsAPushTheServerNeverAnswersAndTheChangeGoesAfterARestart) {
  const std::string after =
      "met; waiting 1; server 1 inbox unread; replay; unsaid; settled 1; server 1 archive unread; "
      "end "
      "archive unread";
  runRows({
      {"the owner's change", "new 1; sync; hang: archive 1; " + after},
      {"an agent's change", "new 1; sync; hang: agent archive 1; " + after},
      {"a sync pass's replay",
       "new 1; sync; refuse UID MOVE; archive 1; waiting 1; allow; hang: replay; " + after},
  });
}

// A permanent NO: the conversation shows what the server holds, and the owner reads why in the
// account's status and the Activity entry. A word in the answer's text is no response code: a
// move refused so is not taken for one whose mailbox must be created first.
TEST(ICloudPendingChanges, APermanentRefusalShowsTheServersStateAndSaysSo) {
  std::vector<Row> rows;
  for (const char* answer :
       {"NO [CANNOT] Not allowed here", "NO [CANNOT] Not allowed here, TRYCREATE or not"})
    for (const PendingAction& action : kPendingActions) {
      const std::string before = action.before;
      rows.push_back({std::string(action.name) + ", " + answer,
                      pendingStart(action) + "deny " + action.refused + ": " + answer + "; " +
                          action.step + "; shown 1 " + before +
                          "; settled 1; told Not allowed here; activity (the server did not take "
                          "it: IMAP NO: [CANNOT] Not allowed here; sync; shown 1 " +
                          before + "; server 1 " + before + "; end " + before});
    }
  runRows(rows);
}

// A reply that came while the owner's read or archive waited was not seen by the owner: it stays
// new, on the server and in Norl, while the waiting change still goes for the first message.
TEST(ICloudPendingChanges, AReplyThatCameWhileAChangeWaitedStaysNew) {
  runRows({
      {"mark read",
       "new 1; sync; offline; read 1; waiting 1; online; reply 1; sync; messages 2; shown 1 inbox "
       "unread; replay; settled 1; server <s1@x> inbox read; server <s1.r1@x> inbox unread; sync; "
       "shown 1 inbox unread; end"},
      {"opened",
       "new 1; sync; offline; open 1; waiting 1; online; reply 1; sync; messages 2; shown 1 inbox "
       "unread; replay; settled 1; server <s1@x> inbox read; server <s1.r1@x> inbox unread; sync; "
       "shown 1 inbox unread; end"},
      {"archive",
       "new 1; sync; offline; archive 1; waiting 1; online; reply 1; sync; messages 2; shown 1 "
       "inbox unread; replay; settled 1; server <s1@x> archive unread; server <s1.r1@x> inbox "
       "unread; sync; shown 1 inbox unread; end"},
  });
}

// Archived and moved back to the inbox, a message without a Message-ID is the one it was: the
// sync after the move back does not take its new inbox UID for new mail.
TEST(ICloudPendingChanges, AMessageMovedBackToTheInboxIsNotStoredTwice) {
  runRows(
      {{"without a Message-ID",
        "new 1 noid; sync; archive 1; sync; back 1; sync; sync; messages 1; end inbox unread"}});
}

// The answer to a move lost on the way, the server having carried it out: the next try finds the
// message where it went (by sender, subject and date when it has no Message-ID) and a server
// without MOVE gets no second copy, so the owner's move back reaches it.
TEST(ICloudPendingChanges, AMoveWhoseAnswerWasLostDoesNotStrandTheMessage) {
  runRows({
      // Sent again, the move finds nothing left to move and records where the first put it.
      {"MOVE, with a Message-ID",
       "new 1; sync; cut UID MOVE; archive 1; waiting 1; replay; settled 1; server 1 archive "
       "unread; recorded 1 archive; back 1; settled 1; end inbox unread"},
      {"MOVE",
       "new 1 noid; sync; cut UID MOVE; archive 1; waiting 1; replay; settled 1; counts inbox 0, "
       "archive 1; back 1; settled 1; counts inbox 1, archive 0; end inbox unread"},
      {"MOVE, a sync before the replay",
       "new 1 noid; sync; cut UID MOVE; archive 1; waiting 1; sync; replay; settled 1; counts "
       "inbox 0, archive 1; back 1; settled 1; counts inbox 1, archive 0; end inbox unread"},
      {"without MOVE",
       "new 1 noid; sync; cut UID COPY; archive 1; waiting 1; replay; settled 1; counts inbox 0, "
       "archive 1; back 1; settled 1; counts inbox 1, archive 0; end inbox unread",
       ServerKind::bare},
      {"without MOVE, a sync before the replay",
       "new 1 noid; sync; cut UID COPY; archive 1; waiting 1; sync; replay; settled 1; counts "
       "inbox 0, archive 1; back 1; settled 1; counts inbox 1, archive 0; end inbox unread",
       ServerKind::bare},
      {"MOVE",
       "new 1 noid; sync; cut UID MOVE; archive 1; waiting 1; replay; settled 1; counts inbox 0, "
       "archive 1; back 1; settled 1; counts inbox 1, archive 0; end inbox unread",
       ServerKind::dovecot, true},
      {"MOVE, a sync before the replay",
       "new 1 noid; sync; cut UID MOVE; archive 1; waiting 1; sync; replay; settled 1; counts "
       "inbox 0, archive 1; back 1; settled 1; counts inbox 1, archive 0; end inbox unread",
       ServerKind::dovecot, true},
      {"without MOVE",
       "new 1 noid; sync; cut UID COPY; archive 1; waiting 1; replay; settled 1; counts inbox 0, "
       "archive 1; back 1; settled 1; counts inbox 1, archive 0; end inbox unread",
       ServerKind::bare, true},
      {"without MOVE, a sync before the replay",
       "new 1 noid; sync; cut UID COPY; archive 1; waiting 1; sync; replay; settled 1; counts "
       "inbox 0, archive 1; back 1; settled 1; counts inbox 1, archive 0; end inbox unread",
       ServerKind::bare, true},
      {"Courier's layout",
       "new 1 noid; sync; cut UID MOVE; archive 1; waiting 1; sync; replay; settled 1; counts "
       "inbox 0, archive 1; back 1; settled 1; counts inbox 1, archive 0; end inbox unread",
       ServerKind::courier},
  });
}

// Archived (by another device, its inbox place lost at the sync, or by the owner, recorded in
// Archive, or by another device by way of the trash, where a read of the owner's recorded it),
// then moved back by the owner with the answer lost: the next try finds the message in the inbox,
// so another device archiving it again later is seen by the sync, and the owner archiving it again
// reaches it although Norl may still record it elsewhere.
TEST(ICloudPendingChanges, AMoveBackWhoseAnswerWasLostIsFoundInTheInbox) {
  runRows({
      {"the move back tried again",
       "new 1; sync; other-move 1 archive; sync; shown 1 archive unread; cut UID MOVE; back 1; "
       "waiting 1; server 1 inbox unread; replay; settled 1; other-move 1 archive; sync; end "
       "archive unread"},
      {"a read made before the move back is tried again",
       "new 1; sync; other-move 1 archive; sync; shown 1 archive unread; cut UID MOVE; back 1; "
       "waiting 1; server 1 inbox unread; read 1; replay; settled 1; other-move 1 archive; sync; "
       "end archive read"},
      {"archived by the owner, again before the move back is tried again",
       "new 1; sync; archive 1; settled 1; sync; shown 1 archive unread; cut UID MOVE; back 1; "
       "waiting 1; server 1 inbox unread; archive 1; replay; settled 1; sync; end archive unread"},
      {"archived by the owner, read and archived again",
       "new 1; sync; archive 1; settled 1; sync; shown 1 archive unread; cut UID MOVE; back 1; "
       "waiting 1; server 1 inbox unread; read 1; archive 1; replay; settled 1; sync; end archive "
       "read"},
      // Archived by the owner while the read that found it in the trash was on its way: the
      // archive leaves it there, and Norl shows it there.
      {"recorded in the trash, archived elsewhere, archived again",
       "new 1; sync; other-move 1 trash; slow UID STORE: archive 1; read 1; met; server 1 trash "
       "read; recorded 1 trash; shown 1 trash read; other-move 1 archive; sync; shown 1 archive "
       "read; cut UID MOVE; "
       "back 1; waiting 1; server 1 inbox read; archive 1; replay; settled 1; sync; end archive "
       "read"},
  });
}

// Deleted by the owner, put back with the answer lost, then deleted again: Norl still records it in
// the trash, yet the delete reaches it where the put back left it (the inbox, or Archive for an
// archived conversation).
TEST(ICloudPendingChanges, ADeleteAfterAPutBackWhoseAnswerWasLostReachesTheMessage) {
  runRows({
      {"in the inbox",
       "new 1; sync; trash 1; settled 1; sync; shown 1 trash unread; cut UID MOVE; restore 1; "
       "waiting 1; server 1 inbox unread; trash 1; replay; settled 1; sync; end trash unread"},
      {"archived",
       "new 1; sync; archive 1; trash 1; settled 1; sync; shown 1 trash unread; cut UID MOVE; "
       "restore 1; waiting 1; server 1 archive unread; trash 1; replay; settled 1; sync; end trash "
       "unread"},
  });
}

// Deleted by the owner with the answer lost, then put back (and moved back to the inbox) while the
// server could not be reached: Norl still records it where it was before the delete, yet the put
// back reaches it in the trash.
TEST(ICloudPendingChanges, APutBackAfterADeleteWhoseAnswerWasLostReachesTheMessage) {
  // The put back and the move back go as one change.
  runRows({
      {"from the inbox",
       "new 1; sync; cut UID MOVE; trash 1; waiting 1; server 1 trash unread; offline; restore 1; "
       "online; replay; settled 1; sync; end inbox unread"},
      {"from Archive",
       "new 1; sync; archive 1; settled 1; cut UID MOVE; trash 1; waiting 1; server 1 trash "
       "unread; offline; restore 1; online; replay; settled 1; sync; end archive unread"},
      {"from Archive, then moved back",
       "new 1; sync; archive 1; settled 1; cut UID MOVE; trash 1; waiting 1; server 1 trash "
       "unread; offline; restore 1; back 1; online; replay; settled 1; sync; end inbox unread"},
  });
}

// Another device's read brought in by a sync, and the owner's unread made while that sync still
// takes in new mail: the owner saw the read, so the unread goes.
TEST(ICloudPendingChanges, AChangeMadeWhileASyncTakesInNewMailGoesOverWhatItShowed) {
  // At the fetch of the new message's body: the sync showed the read before it.
  runRows({{"unread",
            "new 1; sync; other-read 1; new 2; slow UID FETCH#3: shown 1 inbox read & unread 1; "
            "sync; met; replay; settled 1; server 1 inbox unread; sync; shown 1 inbox unread; end "
            "1 inbox unread"}});
}

// Another device's read lands after a sync selected the inbox and before it read the flags, of a
// stored message or of a new one: the sync shows the read, and the owner's unread made over it
// goes. A change that device makes after the sync, which Norl never showed, still wins.
TEST(ICloudPendingChanges, AChangeLandingWhileASyncReadsTheFlagsCountsAsShown) {
  runRows({
      {"stored, read before the searches",
       "new 1; sync; new 2; slow UID SEARCH UID 1: other-read 1; sync; met; shown 1 inbox read; "
       "unread 1; replay; settled 1; end 1 inbox unread"},
      {"stored, and unread, read again after the sync",
       "new 1; sync; new 2; slow UID SEARCH UID 1: other-read 1; sync; met; shown 1 inbox read; "
       "other-unread 1; other-read 1; unread 1; replay; settled 1; end 1 inbox read"},
      {"new, read before its headers are fetched",
       "new 1; sync; new 2; slow UID FETCH 2: other-read 2; sync; met; shown 2 inbox read; unread "
       "2; replay; settled 2; end 2 inbox unread"},
      {"new, and unread, read again after the sync",
       "new 1; sync; new 2; slow UID FETCH 2: other-read 2; sync; met; shown 2 inbox read; "
       "other-unread 2; other-read 2; unread 2; replay; settled 2; end 2 inbox read"},
  });
}

// A server that refuses to tell what changed since the selection: the sync still shows what its
// searches read, and the mark stays the selection's.
TEST(ICloudPendingChanges, ASyncGoesOnWhenTheServerWillNotTellItsChanges) {
  runRows({{"CHANGEDSINCE refused",
            "new 1; sync; deny *CHANGEDSINCE: BAD [CLIENTBUG] not here; other-read 1; new 2; sync; "
            "untold; shown 1 inbox read; shown 2 inbox unread; end 1 inbox read, 2 inbox "
            "unread"}});
}

// Another device moved the message from Archive to Trash while the owner's move back waited:
// the move back does not act on a message no longer where it was made, and Norl shows it where
// the server has it.
TEST(ICloudPendingChanges, AWaitingChangeFindsWhatAnotherDeviceDidSince) {
  const char* steps =
      "new 1; sync; archive 1; server 1 archive unread; offline; back 1; waiting 1; online; "
      "other-move 1 trash; replay; settled 1; end trash unread";
  runRows({{"Dovecot's forms", steps},
           {"Courier's forms", steps, ServerKind::dovecot, true},
           {"Courier's layout", steps, ServerKind::courier}});
}

// Changes waiting together go out grouped, one move for several conversations; a change that
// makes two moves (a delete and a move back, both waiting) does not ride along on its first, or
// its second never goes.
TEST(ICloudPendingChanges, AChangeOfTwoMovesWaitingBesideAnotherMakesBoth) {
  runRows({{"deleted and moved back, both",
            "new 1; new 2; sync; archive 1; archive 2; offline; trash 1; back 1; trash 2; back 2; "
            "online; replay; settled 1; settled 2; server 1 trash unread; server 2 trash unread; "
            "sync; shown 1 trash unread; shown 2 trash unread; end 1 trash unread, 2 trash "
            "unread"}});
}

// A move back whose answer was lost, then a read or unread made before the next sync finds the
// message in the inbox under its new UID: that UID's change number is Norl's own move's, not
// another device's change, so the owner's read or unread goes.
TEST(ICloudPendingChanges, AReadAfterAMoveBackWhoseAnswerWasLostGoesOverTheMovedMessage) {
  runRows({
      {"unread of a read message",
       "new 1; sync; read 1; archive 1; sync; server 1 archive read; cut UID MOVE; back 1; server "
       "1 inbox read; offline; unread 1; online; sync; replay; settled 1; end inbox unread"},
      {"read of an unread message",
       "new 1; sync; archive 1; sync; server 1 archive unread; cut UID MOVE; back 1; server 1 "
       "inbox unread; offline; read 1; online; sync; replay; settled 1; end inbox read"},
  });
}

// Restores from the trash waiting together go back each where its conversation was: an archived
// one's does not ride along on the inbox's move, nor the reverse.
TEST(ICloudPendingChanges, RestoresWaitingTogetherGoBackEachWhereItWas) {
  runRows({{"one archived, one in the inbox",
            "new 1; new 2; sync; archive 1; trash 1; trash 2; server 1 trash unread; server 2 "
            "trash unread; offline; restore 1; restore 2; online; replay; settled 1; settled 2; "
            "server 1 archive unread; server 2 inbox unread; sync; shown 1 archive unread; shown "
            "2 inbox unread; end 1 archive unread, 2 inbox unread"}});
}

// A waiting change goes only over the state the owner saw: a message another device changed
// since keeps what that device did, and Norl shows it; the owner's own earlier changes are no
// such change.
TEST(ICloudPendingChanges, AWaitingChangeDoesNotGoOverAnotherDevicesLaterChange) {
  runRows({
      {"read over a read, then an unread",
       "new 1; sync; offline; read 1; waiting 1; online; other-read 1; other-unread 1; replay; "
       "settled 1; end inbox unread"},
      {"unread over an unread, then a read",
       "new 1; sync; read 1; settled 1; offline; unread 1; waiting 1; online; other-unread 1; "
       "other-read 1; replay; settled 1; end inbox read"},
      {"archive over an archive, then a move back",
       "new 1; sync; offline; archive 1; waiting 1; online; other-move 1 archive; other-move 1 "
       "inbox; replay; settled 1; end inbox unread"},
      {"unread after the owner's own read",
       "new 1; sync; read 1; settled 1; offline; unread 1; waiting 1; online; replay; settled 1; "
       "end inbox unread"},
      {"read after the owner's own archive and move back",
       "new 1; sync; archive 1; settled 1; back 1; settled 1; offline; read 1; waiting 1; online; "
       "replay; settled 1; end inbox read"},
      {"unread after the owner's own read, Norl restarted between",
       "new 1; sync; read 1; settled 1; restart; offline; unread 1; waiting 1; online; replay; "
       "settled 1; end inbox unread"},
      {"read after the owner's own archive and move back, Norl restarted between",
       "new 1; sync; archive 1; settled 1; back 1; settled 1; restart; offline; read 1; waiting 1; "
       "online; replay; settled 1; end inbox read"},
      {"unread after the owner's own read, a sync before it goes",
       "new 1; sync; read 1; settled 1; offline; unread 1; waiting 1; online; sync; replay; "
       "settled 1; end inbox unread"},
      {"read after the owner's own archive and move back, restarted, a sync before it goes",
       "new 1; sync; archive 1; settled 1; back 1; settled 1; restart; offline; read 1; waiting 1; "
       "online; sync; replay; settled 1; end inbox read"},
  });
}

// Waiting moves of several conversations to one mailbox go in one UID MOVE; a refusal of the lot
// or its lost answer leaves each change to go, or be found done, as it would alone.
TEST(ICloudPendingChanges, WaitingMovesToOneMailboxGoTogether) {
  const std::string start =
      "new 1; new 2; new 3; new 4; new 5; new 6; sync; archive 5; archive 6; counts inbox 4, "
      "archive 2; offline; archive 1; archive 2; archive 3; archive 4; back 5; back 6; online; "
      "moves 2; ";
  // Taken as it would be alone, twice over: the archives, then the moves back.
  const std::string taken =
      "settled 1; settled 2; settled 3; settled 4; settled 5; settled 6; counts inbox 2, archive "
      "4; shown 1 archive unread; shown 2 archive unread; shown 3 archive unread; shown 4 archive "
      "unread; shown 5 inbox unread; shown 6 inbox unread; sync; messages 6; counts inbox 2, "
      "archive 4; shown 1 archive unread; shown 2 archive unread; shown 3 archive unread; shown 4 "
      "archive unread; end 1 archive unread, 2 archive unread, 3 archive unread, 4 archive unread, "
      "5 inbox unread, 6 inbox unread";
  runRows({
      {"taken", start + "replay; replay; moves 2; " + taken},
      // Each alone after the two together: six more.
      {"the moves together refused",
       start + "deny UID MOVE+: NO [CANNOT] Not so many at once; replay; replay; moves 8; " +
           taken},
      {"the answer to the moves together lost", start + "cut UID MOVE; replay; replay; " + taken},
  });
}

// A conversation whose waiting archive went along with another's, moved back by the owner before
// its own turn in the replay: the move back goes to the server too.
TEST(ICloudPendingChanges, AChangeMadeAfterItsMoveWentTogetherGoesToo) {
  // Between the archives going together and the later conversation's own turn: at the read.
  runRows(
      {{"moved back",
        "new 1; new 2; new 3; sync; offline; archive 1; read 3; archive 2; online; slow UID "
        "STORE: back 2; replay; met; moves 2; settled 1; settled 2; settled 3; server 1 archive "
        "unread; server 2 inbox unread; server 3 inbox read; shown 2 inbox unread; sync; shown "
        "2 inbox unread; messages 3; end 1 archive unread, 2 inbox unread, 3 inbox read"}});
}

// The owner changes a conversation back while the first change is on its way (its answer not yet
// heard): the change back is not folded away, it goes after the first, and the server ends with
// the owner's last change.
TEST(ICloudPendingChanges, AChangeMadeWhileTheOppositeIsOnItsWayGoesAfterIt) {
  runRows({
      {"archive, then Undo",
       "new 1; sync; slow UID MOVE: undo; archive 1; met; settled 1; end inbox unread"},
      {"archive, then move back",
       "new 1; sync; slow UID MOVE: back 1; archive 1; met; settled 1; end inbox unread"},
      {"move back, then archive",
       "new 1; sync; archive 1; slow UID MOVE: archive 1; back 1; met; settled 1; end archive "
       "unread"},
      {"unread, then read",
       "new 1; sync; read 1; slow UID STORE: read 1; unread 1; met; settled 1; end inbox read"},
      {"read, then Undo",
       "new 1; sync; slow UID STORE: undo; read 1; met; settled 1; end inbox unread"},
  });
}

// After an outage, the mail pass takes new mail first and then replays every waiting change over
// one connection, instead of a login for each change before new mail is looked at.
TEST(ICloudPendingChanges, WaitingChangesAreReplayedInOneSessionAfterNewMail) {
  // Two hundred archives waiting, then a new message.
  runRows({{"200 archives",
            "new 1-200; sync; messages 200; offline; archive 1-200; waiting 1-200; online; new "
            "201; connected 201: before; pass; connected 201: before, after; moves 1; "
            "settled 1-200; counts inbox 1, archive 200"}});
}

// A change reaches the message when Norl's last word from the server was lost: the answer to its
// own earlier store (the server changed the flag, and its change number with it), or the message's
// place (another device moved it out of the inbox and a sync lost where it went, or took it out of
// the archive and put it back under a new UID, or Norl's own move found it elsewhere).
TEST(ICloudPendingChanges, AChangeReachesAMessageWhoseAnswerOrPlaceWasLost) {
  runRows({
      {"unread after a read whose answer was lost",
       "new 1; sync; cut UID STORE; read 1; server 1 inbox read; unread 1; replay; settled 1; end "
       "inbox unread"},
      {"read after an archive whose answer was lost",
       "new 1; sync; cut UID MOVE; archive 1; server 1 archive unread; read 1; replay; settled 1; "
       "end archive read"},
      {"read of a message another device archived",
       "new 1; sync; other-move 1 archive; sync; shown 1 archive unread; read 1; replay; settled "
       "1; end archive read"},
      {"archive after a move back that found the message where another device put it",
       "new 1; sync; other-move 1 archive; back 1; server 1 inbox unread; sync; shown 1 inbox "
       "unread; archive 1; replay; settled 1; end archive unread"},
      {"move back of a message another device took out of the archive and put back",
       "new 1; sync; archive 1; other-move 1 inbox; other-move 1 archive; sync; shown 1 archive "
       "unread; server 1 archive unread; back 1; replay; settled 1; end inbox unread"},
  });
}

// The same as an earlier version left the inbox's map: the former UID of a message moved back
// still mapped to it.
TEST(ICloudPendingChanges, AChangeReachesAMessageWhoseFormerInboxUIDIsStillMapped) {
  runRows({{"moved back, its former UID mapped",
            "new 1; sync; other-move 1 archive; back 1; server 1 inbox unread; mapped 1 1; sync; "
            "shown 1 inbox unread; archive 1; replay; settled 1; end archive unread"}});
}

// Another device moves the inbox's message to Trash, to a mailbox of the owner's own or to
// Archive; the owner archives, deletes or moves it back, before a sync, after one, or while
// offline. Every
// road ends with Norl and the server agreeing, and the owner's change either reaching the server
// or told as not taken: none counts as taken without reaching it.
TEST(ICloudPendingChanges, AnArchiveOrDeleteOfAMessageAnotherDeviceMovedReachesItOrIsTold) {
  // Before a sync, after one, offline (then a sync or not), made earlier with both answers lost
  // and a sync, after a read that found it where it went and an archive made while the read
  // went, after its own move's answer was lost and the message moved on. "work" stands for any
  // mailbox Norl does not follow: a message there shows out of the inbox.
  runRows({
      {"trash, archived before a sync",
       "new 1; sync; other-move 1 trash; archive 1; replay; told; end trash unread"},
      {"trash, archived offline",
       "new 1; sync; offline; archive 1; waiting 1; online; other-move 1 trash; replay; told; end "
       "trash unread"},
      {"trash, archived offline, then a sync",
       "new 1; sync; offline; archive 1; waiting 1; online; other-move 1 trash; sync; replay; "
       "told; end trash unread"},
      {"trash, deleted before a sync",
       "new 1; sync; other-move 1 trash; trash 1; replay; untold; end trash unread"},
      {"trash, deleted after a sync",
       "new 1; sync; other-move 1 trash; sync; trash 1; replay; untold; end trash unread"},
      {"trash, deleted offline, then a sync",
       "new 1; sync; offline; trash 1; waiting 1; online; other-move 1 trash; sync; replay; "
       "untold; end trash unread"},
      {"work, archived before a sync",
       "new 1; sync; other-move 1 work; archive 1; replay; untold; end work unread"},
      {"work, archived offline",
       "new 1; sync; offline; archive 1; waiting 1; online; other-move 1 work; replay; untold; end "
       "work unread"},
      {"work, archived offline, then a sync",
       "new 1; sync; offline; archive 1; waiting 1; online; other-move 1 work; sync; replay; "
       "untold; end work unread"},
      {"work, deleted before a sync",
       "new 1; sync; other-move 1 work; trash 1; replay; told; end work unread"},
      {"work, deleted after a sync",
       "new 1; sync; other-move 1 work; sync; trash 1; replay; told; end work unread"},
      {"work, deleted offline",
       "new 1; sync; offline; trash 1; waiting 1; online; other-move 1 work; replay; told; end "
       "work unread"},
      {"work, deleted offline, then a sync",
       "new 1; sync; offline; trash 1; waiting 1; online; other-move 1 work; sync; replay; told; "
       "end work unread"},
      {"archive, archived before a sync",
       "new 1; sync; other-move 1 archive; archive 1; replay; untold; end archive unread"},
      {"archive, archived offline, then a sync",
       "new 1; sync; offline; archive 1; waiting 1; online; other-move 1 archive; sync; replay; "
       "untold; end archive unread"},
      {"archive, deleted before a sync",
       "new 1; sync; other-move 1 archive; trash 1; replay; told; end archive unread"},
      {"archive, deleted after a sync",
       "new 1; sync; other-move 1 archive; sync; trash 1; replay; untold; end trash unread"},
      {"archive, deleted offline, then a sync",
       "new 1; sync; offline; trash 1; waiting 1; online; other-move 1 archive; sync; replay; "
       "untold; end trash unread"},
      // After a sync Norl shows it in the trash: the owner restores it from there.
      {"trash, restored after a sync",
       "new 1; sync; other-move 1 trash; sync; restore 1; replay; untold; end inbox unread"},
      {"work, moved back after a sync",
       "new 1; sync; other-move 1 work; sync; back 1; replay; told; end work unread"},
      // Taken before another device moved it: the other device's word is the later one.
      {"trash, moved back, both answers lost",
       "new 1; sync; cut UID MOVE; archive 1; cut UID MOVE; back 1; waiting 1; other-move 1 trash; "
       "sync; replay; told; end trash unread"},
      {"work, moved back, both answers lost",
       "new 1; sync; cut UID MOVE; archive 1; cut UID MOVE; back 1; waiting 1; other-move 1 work; "
       "sync; replay; told; end work unread"},
      // The read found it in the trash while the archive was made: the archive leaves it there
      // and tells; a restore takes it where the owner put it.
      {"trash, read, archived while the read went, then restored",
       "new 1; sync; other-move 1 trash; slow UID STORE: archive 1; read 1; met; server 1 trash "
       "read; shown 1 trash read; told moved; restore 1; replay; end archive read"},
      {"work, moved back after its archive's answer was lost",
       "new 1; sync; cut UID MOVE; archive 1; waiting 1; other-move 1 work; back 1; replay; told; "
       "end work unread"},
      {"work, restored after its delete's answer was lost",
       "new 1; sync; cut UID MOVE; trash 1; waiting 1; other-move 1 work; restore 1; replay; told; "
       "end work unread"},
      {"trash, moved back after its archive's answer was lost",
       "new 1; sync; cut UID MOVE; archive 1; waiting 1; other-move 1 trash; back 1; replay; "
       "untold; end inbox unread"},
      {"archive, moved back after its archive's answer was lost",
       "new 1; sync; cut UID MOVE; archive 1; waiting 1; other-move 1 archive; back 1; replay; "
       "untold; end inbox unread"},
  });
}

// A message the owner deleted, put back in the inbox by another device: the sync shows it there,
// and so does a read of the owner's that finds it there first; an archive after that read takes
// it out of the inbox, where Norl shows it.
TEST(ICloudPendingChanges, ADeletedMessageAnotherDevicePutsBackShowsInTheInbox) {
  runRows({
      {"synced first",
       "new 1; sync; trash 1; server 1 trash unread; shown 1 trash unread; other-move 1 inbox; "
       "sync; end inbox unread"},
      {"read first",
       "new 1; sync; trash 1; server 1 trash unread; shown 1 trash unread; other-move 1 inbox; "
       "read 1; server 1 inbox read; shown 1 inbox read; sync; end inbox read"},
      {"read, then archived",
       "new 1; sync; trash 1; server 1 trash unread; shown 1 trash unread; other-move 1 inbox; "
       "read 1; server 1 inbox read; archive 1; server 1 archive read; shown 1 archive read; sync; "
       "end archive read"},
  });
}

// A read or unread that finds its message where another device moved it shows the conversation
// there: a read moves nothing, so where the message lies is the server's word.
TEST(ICloudPendingChanges, AReadThatFindsItsMessageMovedShowsItWhereItIs) {
  // "work" stands for any mailbox Norl does not follow: the read cannot reach it there. Archived
  // too (offline), the read and the archive wait as one change.
  runRows({
      {"moved to the trash, then read",
       "new 1; sync; other-move 1 trash; read 1; settled 1; untold; end trash read"},
      {"moved to the trash, then read, its answer lost",
       "new 1; sync; other-move 1 trash; cut UID STORE; read 1; sync; replay; settled 1; untold; "
       "end trash read"},
      {"deleted, moved from the trash to work, then read",
       "new 1; sync; trash 1; server 1 trash unread; other-move 1 work; read 1; settled 1; told; "
       "end work unread"},
      {"moved to the trash, a sync, then read",
       "new 1; sync; other-move 1 trash; sync; read 1; settled 1; untold; end trash read"},
      {"moved to Archive, then read",
       "new 1; sync; other-move 1 archive; read 1; settled 1; untold; end archive read"},
      {"deleted, moved back to the inbox, then read",
       "new 1; sync; trash 1; server 1 trash unread; other-move 1 inbox; read 1; settled 1; "
       "untold; end inbox read"},
      {"deleted, moved to Archive, then read",
       "new 1; sync; trash 1; server 1 trash unread; other-move 1 archive; read 1; settled 1; "
       "untold; end archive read"},
      {"deleted, moved back to the inbox, then read and archived",
       "new 1; sync; trash 1; server 1 trash unread; other-move 1 inbox; offline; read 1; archive "
       "1; online; replay; settled 1; untold; end archive read"},
      {"moved to the trash, then read and archived",
       "new 1; sync; other-move 1 trash; offline; read 1; archive 1; online; replay; settled 1; "
       "told; end trash read"},
      {"moved to the trash, then read, its answer lost",
       "new 1; sync; other-move 1 trash; cut UID STORE; read 1; sync; replay; settled 1; untold; "
       "end trash read",
       ServerKind::dovecot, true},
      {"deleted, moved back to the inbox, then read",
       "new 1; sync; trash 1; server 1 trash unread; other-move 1 inbox; read 1; settled 1; "
       "untold; end inbox read",
       ServerKind::dovecot, true},
      {"moved to the trash, then read, its answer lost",
       "new 1; sync; other-move 1 trash; cut UID STORE; read 1; sync; replay; settled 1; untold; "
       "end trash read",
       ServerKind::courier},
  });
}

// A read or unread of a conversation one of whose messages another device moved where Norl does
// not follow: the message it reached keeps the owner's change, the other stays as it is and the
// owner is told.
TEST(ICloudPendingChanges, AReadOfAConversationPartlyMovedOutOfReachKeepsWhatItReached) {
  runRows({
      {"read",
       "new 1; reply 1; sync; messages 2; shown 1 inbox unread; other-move <s1.r1@x> work; read 1; "
       "settled 1; server <s1@x> inbox read; server <s1.r1@x> work unread; shown 1 inbox read; "
       "told moved; sync; shown 1 inbox read; server <s1@x> inbox read; end"},
      {"read after a sync",
       "new 1; reply 1; sync; messages 2; shown 1 inbox unread; other-move <s1.r1@x> work; sync; "
       "read 1; settled 1; server <s1@x> inbox read; server <s1.r1@x> work unread; shown 1 inbox "
       "read; told moved; sync; shown 1 inbox read; server <s1@x> inbox read; end"},
      {"unread",
       "new 1 seen; reply 1 seen; sync; messages 2; shown 1 inbox read; other-move <s1.r1@x> work; "
       "unread 1; settled 1; server <s1@x> inbox unread; server <s1.r1@x> work read; shown 1 inbox "
       "unread; told moved; sync; shown 1 inbox unread; server <s1@x> inbox unread; end"},
      {"unread after a sync",
       "new 1 seen; reply 1 seen; sync; messages 2; shown 1 inbox read; other-move <s1.r1@x> work; "
       "sync; unread 1; settled 1; server <s1@x> inbox unread; server <s1.r1@x> work read; shown 1 "
       "inbox unread; told moved; sync; shown 1 inbox unread; server <s1@x> inbox unread; end"},
  });
}

// An archive and a delete made while the server was away go as one change: the delete moves the
// message on from Archive, where the archive put it.
TEST(ICloudPendingChanges, AnArchiveAndADeleteSentTogetherEndInTheTrash) {
  runRows({{"offline", "new 1; sync; offline; archive 1; trash 1; online; end trash unread"}});
}

// A conversation shown in the trash whose message another device moved to Archive: the owner's
// move back takes it to the inbox, and an archive the owner makes while that move's answer is on
// its way is what both sides end with.
TEST(ICloudPendingChanges, AnArchiveMadeWhileAMoveBackLeavesTheTrashIsKept) {
  runRows({{"taken out of the trash elsewhere",
            "new 1; sync; trash 1; other-move 1 archive; slow UID MOVE: archive 1; back 1; met; "
            "end archive unread"}});
}

// An unread and a move back waiting together for a deleted message that another device moved to
// a mailbox Norl does not follow: the read finds it nowhere Norl follows, and the move back has
// nothing to move. The conversation shows out of the inbox, out of the trash, and the owner is
// told; nothing counts as taken.
TEST(ICloudPendingChanges, AReadAndMoveBackOfAMessageMovedOutOfReachAreTold) {
  runRows({{"offline",
            "new 1 seen; sync; trash 1; server 1 trash read; offline; unread 1; back 1; online; "
            "other-move 1 work; replay; server 1 work read; shown 1 archive read; told moved; "
            "sync; shown 1 archive read; messages 1"}});
}

// An archived conversation deleted, then the delete undone: it goes back to Archive, where Norl
// shows it, not to the inbox.
TEST(ICloudPendingChanges, AnUndoneDeleteOfAnArchivedConversationGoesBackToArchive) {
  runRows({{"archived",
            "new 1; sync; archive 1; trash 1; server 1 trash unread; undo; shown 1 archive unread; "
            "end archive unread"}});
}

// The owner deletes or archives a message, and another device moves it on from there: the next
// sync shows where it went (a mailbox Norl does not follow shows as archived), and the owner's
// next change reaches it there.
TEST(ICloudPendingChanges, AMessageAnotherDeviceMovesOnFromArchiveOrTheTrashShowsWhereItWent) {
  // The owner's next change finds it there (where Norl follows it).
  runRows({
      {"trash to Archive",
       "new 1; sync; trash 1; sync; server 1 trash unread; other-move 1 archive; sync; shown 1 "
       "archive unread; messages 1; read 1; server 1 archive read; sync; end archive read"},
      {"Archive to the trash",
       "new 1; sync; archive 1; sync; server 1 archive unread; other-move 1 trash; sync; shown 1 "
       "trash unread; messages 1; read 1; server 1 trash read; sync; end trash read"},
      {"trash to a mailbox of the owner's own",
       "new 1; sync; trash 1; sync; server 1 trash unread; other-move 1 work; sync; shown 1 "
       "archive unread; messages 1; end work unread"},
  });
}

// Another device reads a message Norl put in Archive or the trash, then moves it back to the
// inbox: the inbox shows it read, as the server has it.
TEST(ICloudPendingChanges, AMessageReadElsewhereAndMovedBackToTheInboxShowsRead) {
  runRows({
      {"the trash",
       "new 1; sync; trash 1; sync; server 1 trash unread; other-read 1; other-move 1 inbox; sync; "
       "end inbox read"},
      {"Archive",
       "new 1; sync; archive 1; sync; server 1 archive unread; other-read 1; other-move 1 inbox; "
       "sync; end inbox read"},
  });
}

// Another device archives a message Norl has not synced since; the owner deletes it while the
// server is down, then undoes the delete: the delete may have gone, so the undo goes too, finds
// nothing in the trash, and the conversation shows where the other device put it.
TEST(ICloudPendingChanges, AnUndoneDeleteThatFoundTheMessageArchivedElsewhereShowsItArchived) {
  runRows(
      {{"offline",
        "new 1; sync; other-move 1 archive; offline; trash 1; undo; online; end archive unread"}});
}

// Another device moves a message from the inbox to the trash; the owner, who saw it in the inbox,
// deletes it (before or after a sync shows it in the trash) and then undoes the delete or restores
// it from the trash: it goes back to the inbox, where the owner last saw it, and Norl shows it
// where the server has it at every step.
TEST(ICloudPendingChanges, ARestoreOfAMessageAnotherDeviceTrashedGoesBackWhereTheOwnerSawIt) {
  runRows({
      {"deleted, undone",
       "new 1; sync; shown 1 inbox unread; other-move 1 trash; trash 1; shown 1 trash unread; "
       "undo; settled 1; end inbox unread"},
      {"deleted, restored",
       "new 1; sync; shown 1 inbox unread; other-move 1 trash; trash 1; shown 1 trash unread; "
       "restore 1; settled 1; end inbox unread"},
      {"deleted offline, undone",
       "new 1; sync; shown 1 inbox unread; other-move 1 trash; offline; trash 1; shown 1 trash "
       "unread; undo; online; end inbox unread"},
      {"a sync, restored offline",
       "new 1; sync; shown 1 inbox unread; other-move 1 trash; sync; shown 1 trash unread; "
       "offline; restore 1; online; end inbox unread"},
      {"a sync, restored",
       "new 1; sync; shown 1 inbox unread; other-move 1 trash; sync; shown 1 trash unread; restore "
       "1; settled 1; end inbox unread"},
  });
}

// Another device moves a deleted message from the trash to Archive; the owner deletes the
// conversation again while the sync that finds it there runs: the delete goes from where the
// sync found the message, and Norl and the server end in the trash.
TEST(ICloudPendingChanges, ADeleteMadeWhileASyncFindsTheMessageMovedOnGoesFromWhereItWasFound) {
  // The search for the message in Archive, once its answer has come.
  runRows({{"moved from the trash to Archive",
            "new 1; sync; trash 1; sync; server 1 trash unread; other-move 1 archive; late UID "
            "SEARCH HEADER: trash 1; sync; met; settled 1; end trash unread"}});
}

// Runs the random sequences found, each a case now.
TEST(ICloudPendingChanges, SequencesTheRandomRunsFound) {
  runRows({
      {"a move back whose copy went, its answer lost, then archived again",
       "new 1; sync; archive 1; cut UID COPY; back 1; waiting 1; archive 1; end archive unread",
       ServerKind::bare},
      {"an archive whose copy went, its answer lost, then moved back",
       "new 1; sync; cut UID COPY; archive 1; waiting 1; back 1; end inbox unread",
       ServerKind::bare},
      {"a delete whose copy went, its answer lost, then restored",
       "new 1; sync; cut UID COPY; trash 1; waiting 1; restore 1; end inbox unread",
       ServerKind::bare},
      {"a restore whose copy went, its answer lost, then deleted again",
       "new 1; sync; trash 1; cut UID COPY; restore 1; waiting 1; trash 1; end trash unread",
       ServerKind::bare},
      {"a restore whose copy went, its answer lost, then unread",
       "new 1; sync; read 1; trash 1; cut UID COPY; restore 1; waiting 1; unread 1; "
       "end inbox unread",
       ServerKind::bare},
      {"a restore whose copy went, its answer lost, then archived",
       "new 1; sync; read 1; trash 1; cut UID COPY; restore 1; waiting 1; archive 1; "
       "end archive read",
       ServerKind::bare},
      {"a restore whose copy went, its answer lost, then unread and archived offline",
       "new 1; sync; read 1; trash 1; cut UID COPY; restore 1; waiting 1; offline; unread 1; "
       "archive 1; online; replay; end archive unread",
       ServerKind::bare},
      {"a restore whose copy went, its answer lost, then a sync",
       "new 1; sync; read 1; trash 1; cut UID COPY; restore 1; waiting 1; sync; end inbox read",
       ServerKind::bare},
      {"an archive whose source was not yet taken out, its answer lost, then unread",
       "new 1; sync; read 1; cut UID STORE; archive 1; waiting 1; unread 1; end archive unread",
       ServerKind::bare},
      {"a restore whose copy went before a quit, the copy deleted by another device",
       "new 3; new 6; sync; trash 3; read 6; undo; quit: undo; other-move 3 trash; end",
       ServerKind::bare},
      {"the same after a quit",
       "new 1; sync; archive 1; quit: back 1; waiting 1; archive 1; end archive unread",
       ServerKind::bare},
      // The copy went before Norl took the source out, and another device moved the source on:
      // its move is the later word, and the copy goes. (Moved where Norl does not follow, the copy
      // stays: Norl cannot tell it from the source itself, moved into the trash by that device
      // after a copy that never went.)
      {"a delete whose copy went before a kill, the message moved to the trash by another device",
       "new 2; sync; kill: trash 2; other-move 2 trash; end 2 trash unread", ServerKind::bare},
      {"a delete whose copy went, its answer lost, the message moved to the trash elsewhere",
       "new 1; sync; cut UID COPY; trash 1; other-move 1 trash; end trash unread",
       ServerKind::bare},
      {"an archive whose copy went, its answer lost, the message deleted elsewhere",
       "new 1; sync; cut UID COPY; archive 1; other-move 1 trash; end trash unread",
       ServerKind::bare},
      {"a delete whose copy went before a kill, the message archived elsewhere",
       "new 1; sync; kill: trash 1; other-move 1 archive; end archive unread", ServerKind::bare},
      {"an archive whose copy went, its answer lost, the message expunged elsewhere",
       "new 1; sync; cut UID COPY; archive 1; other-expunge 1; end", ServerKind::bare},
      // The copy never went, and another device moved the source where the copy was to go: the
      // one message there is that source, never taken for Norl's copy.
      {"an archive whose copy never went, the message archived elsewhere",
       "new 1; sync; drop UID COPY; archive 1; waiting 1; other-move 1 archive; replay; settled "
       "1; counts inbox 0, archive 1; end archive unread",
       ServerKind::bare},
      {"a delete whose copy never went, the message moved to the trash elsewhere",
       "new 1; sync; drop UID COPY; trash 1; waiting 1; other-move 1 trash; sync; replay; "
       "settled 1; end trash unread",
       ServerKind::bare},
      {"deleted by another device, read, archived while the read went",
       "new 6; end; other-move 6 trash; slow UID STORE: archive 6; read 6; met; told moved; "
       "end 6 trash read",
       ServerKind::bare},
      // Another device puts an archived message back after the sync's search for new mail
      // answered: the sync finds it gone from Archive, and a later sync finds it again.
      {"archived, put back elsewhere while a sync runs, then deleted elsewhere",
       "new 4; new 5; sync; archive 5; late UID SEARCH#0: other-move 5 inbox; sync; "
       "other-move 5 trash; end"},
      // Two of them, looked for in the trash by one search.
      {"two archived, put back elsewhere while a sync runs, then deleted elsewhere",
       "new 4; new 5; sync; archive 4; archive 5; late UID SEARCH#0: other-move 4 inbox; "
       "other-move 5 inbox; sync; other-move 4 trash; other-move 5 trash; end"},
      // Another device filed both Norl's copy and the message it came from where Norl does not
      // follow: Norl cannot tell them from two messages of the owner's own there, and both stay.
      {"a restore whose copy went, its answer lost, both filed elsewhere by another device",
       "new 1; sync; trash 1; cut; restore 1; other-move 1 work; server 1 work unread, work "
       "unread; end; shown 1 archive unread; server 1 work unread, work unread; messages 1",
       ServerKind::bare},
      // The owner's restore still waits when the archive is made: the message lies in the trash
      // by the owner's own delete, and the archive takes it to Archive.
      {"deleted, restored while the server was away, a sync, then archived",
       "new 1; sync; trash 1; offline; restore 1; online; sync; archive 1; shown 1 archive "
       "unread; untold; end archive unread"},
      {"deleted, read, its restore by an agent hung at a quit, a sync, then archived",
       "new 1; sync; trash 1; read 1; hang: agent restore 1; sync; archive 1; end archive read",
       ServerKind::courier},
      {"two deleted elsewhere between syncs",
       "new 1; new 2; sync; other-move 1 trash; "
       "other-move 2 trash; sync; shown 1 trash unread; shown 2 trash unread; end"},
  });
}

// Random sequences of the owner's changes (read, unread, archive, move back, delete, restore,
// opening, Undo), another device's (flags, moves, moves to the trash, expunges), new mail, syncs
// met by changes, restarts, outages, writes whose answer was lost (the server having acted) or
// that never reached the server, slow answers, and a quit or a kill while a push runs (the
// owner's, an agent's or a later pass's) or while the server hangs at it, on each server the bed
// plays. At rest, Norl and the server agree, a conversation no other device
// touched holds the owner's last change, and no message is doubled or lost. The steps are
// printed in the bed's language when a check fails, to be pasted in as a case.
// NORL_SEQUENCE_SEED replays a run, NORL_SEQUENCE_STEPS makes it longer, NORL_SEQUENCE_SERVER
// (dovecot, courier, bare) keeps to one server, NORL_SEQUENCE_RUN runs the steps it holds instead,
// NORL_SEQUENCE_DEBUG prints each step and what
// Norl shows after it; set to 2 it also prints what waits, where each message is recorded, what
// the server holds, and every command and answer.
class RandomSequences : public testing::TestWithParam<ServerKind> {};

TEST_P(RandomSequences, EndWithTheOwnersLastChange) {
  const ServerKind kind = GetParam();
  static const char* const kKeys[] = {"dovecot", "courier", "bare"};
  if (const char* only = std::getenv("NORL_SEQUENCE_SERVER");
      only && std::string_view(only) != kKeys[static_cast<int>(kind)])
    GTEST_SKIP() << "NORL_SEQUENCE_SERVER=" << only;
  const char* seedText = std::getenv("NORL_SEQUENCE_SEED");
  const char* stepsText = std::getenv("NORL_SEQUENCE_STEPS");
  const uint64_t seed = seedText ? std::strtoull(seedText, nullptr, 10) : 20261218;
  const int steps = stepsText ? std::atoi(stepsText) : 60;
  std::printf(
      "Random sequence: NORL_SEQUENCE_SEED=%llu NORL_SEQUENCE_STEPS=%d "
      "NORL_SEQUENCE_SERVER=%s\n",
      static_cast<unsigned long long>(seed), steps, kKeys[static_cast<int>(kind)]);
  std::mt19937_64 random(seed);
  auto roll = [&](int n) { return static_cast<int>(random() % static_cast<uint64_t>(n)); };
  auto pick = [&](std::initializer_list<const char*> from) {
    return std::string(*(from.begin() + roll(static_cast<int>(from.size()))));
  };

  ChangeBed b(kind);
  b.repair_ = true;
  int conversations = 4;
  std::string run;
  auto step = [&](const std::string& text) {
    run += text + "; ";
    b.step(text);
  };
  // NORL_SEQUENCE_RUN replays a run's printed steps as they stand.
  if (const char* given = std::getenv("NORL_SEQUENCE_RUN")) {
    b.run(given);
    return;
  }
  for (int k = 1; k <= conversations; ++k) step("new " + std::to_string(k));
  step("sync");
  bool stopped = false;
  const std::string move = kind == ServerKind::bare ? "UID COPY" : "UID MOVE";
  auto ownerChange = [&](int k) {
    const std::string verb =
        pick({"read", "unread", "archive", "back", "trash", "restore", "open", "undo", "archive"});
    return verb == "undo" ? verb : verb + " " + std::to_string(k);
  };
  // Another device's change, from where the message is: out of the inbox mostly to Archive, else
  // to the trash or a mailbox of the owner's own; from Archive or the trash back to the inbox or
  // on to the other; from a mailbox of the owner's own back to the inbox; now and then expunged.
  auto otherChange = [&](int k, const std::string& where) {
    const std::string n = std::to_string(k);
    const int what = roll(12);
    if (what < 4) return std::string(what < 2 ? "other-read " : "other-unread ") + n;
    if (what == 4) return "other-expunge " + n;
    const std::string place = where.substr(0, where.find(' '));
    std::string to = "inbox";
    if (place == "inbox" || place.empty()) {
      const int r = roll(4);
      to = r < 2 ? "archive" : r == 2 ? "trash" : "work";
    } else if (place != "work" && roll(2) == 0) {
      to = place == "archive" ? "trash" : "archive";
    }
    return "other-move " + n + " " + to;
  };
  for (int i = 0; i < steps; ++i) {
    if (roll(30) == 0) {
      step("end");
      continue;
    }
    const int k = 1 + roll(conversations);
    const std::string n = std::to_string(k);
    const int what = roll(26);
    if (what < 9) {
      step(ownerChange(k));
    } else if (what < 11) {
      // The answer to the change's command is slow: the owner changes it again meanwhile.
      const std::string first = pick({"read", "unread", "archive", "back", "trash", "restore"});
      const bool stores = first == "read" || first == "unread";
      step("slow " + std::string(stores ? "UID STORE" : move) + ": " + ownerChange(k));
      step(first + " " + n);
    } else if (what < 12) {
      // The next write's answer is lost, the server having carried it out; any of a move's
      // writes on a server without MOVE.
      step(roll(2) == 0 ? std::string("cut")
                        : "cut " + pick({"UID STORE", "UID EXPUNGE", move.c_str()}));
      step(ownerChange(k));
    } else if (what < 13) {
      step("drop");
      step(ownerChange(k));
    } else if (what < 15 && !stopped) {
      step(otherChange(k, b.onServer(k)));
    } else if (what < 17 && !stopped) {
      // A sync, met half the time by a change at one of its commands (its first, second or third
      // of that kind): before the server answers it, or once the answer came.
      if (roll(2) == 0) {
        const std::string command = pick({"SELECT", "UID FETCH", "UID SEARCH"});
        const std::string at = command + "#" + std::to_string(roll(3));
        const std::string change = roll(2) == 0 ? ownerChange(k) : otherChange(k, b.onServer(k));
        step(pick({"slow ", "late "}) + at + ": " + change);
      }
      step("sync");
    } else if (what < 18) {
      step("restart");
    } else if (what < 19) {
      step(stopped ? "online" : "offline");
      stopped = !stopped;
    } else if (what < 20) {
      step("replay");
    } else if (what < 21 && !stopped && conversations < 8) {
      step("new " + std::to_string(++conversations));
    } else if (what < 23 && !stopped) {
      // Norl quits or is killed while a write of the owner's, an agent's or a later pass's is on
      // its way, or quits while the server hangs at it.
      std::string change = ownerChange(k);
      const int whose = roll(6);
      if (whose == 0) change = "replay";
      if (whose == 1 && change != "undo") change = "agent " + change;
      step(pick({"quit: ", "kill: ", "hang: "}) + change);
    } else {
      step(ownerChange(k));
    }
    if (HasFailure()) break;
  }
  step("end");
  if (HasFailure()) std::printf("The run's steps:\n%s\n", run.c_str());
}

std::string serverName(const testing::TestParamInfo<ServerKind>& info) {
  static const char* const kNames[] = {"Dovecot", "CourierForms", "WithoutMoveOrCondstore"};
  return kNames[static_cast<int>(info.param)];
}
INSTANTIATE_TEST_SUITE_P(ICloudPendingChanges, RandomSequences,
                         testing::ValuesIn(test::kServerKinds), serverName);

}  // namespace
}  // namespace norl::imap
