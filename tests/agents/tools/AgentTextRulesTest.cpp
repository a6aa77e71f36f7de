// What agents may store: text that names a file, goes into a header or a calendar line, or is
// opened as a link holds no control characters; free text has a stated size.
#include <gtest/gtest.h>

#include "agents/support/ToolBed.h"
#include "agents/tools/ToolArgs.h"
#include "core/models/ActivityEntry.h"
#include "core/models/Draft.h"
#include "core/models/TodayItem.h"
#include "core/store/NorlStore.h"

namespace norl {
namespace {

using test::ToolBed;

// Seeds the account, calendar, conversation and event that the rows below name by id. With those
// in place a row can fail on its text; without them a tool could answer that the id is unknown,
// and the expected error would not match.
class AgentTextRulesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bed.addAccount("acc", "me@example.com", "Work");
    bed.addCalendar("cal", "acc", "Work cal");
    bed.addConversation("c1", ConversationState::needsYou, 60);
    bed.addEvent("e1", "cal", "Sync", bed.at(3600), bed.at(7200));
  }
  ToolBed bed;
};

// Repeats the piece n times, so n counts pieces and not bytes: 1000 pieces of a two-byte letter
// make 2000 bytes. With n at 0 the result is empty.
std::string many(size_t n, const std::string& piece = "a") {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += piece;
  return s;
}

TEST_F(AgentTextRulesTest, ControlCharactersAreRefusedWhereTextLeavesAsLinesPathsOrLinks) {
  // A valid start and end, shared by the rows that make an event, so that the title, location or
  // guest is the one thing wrong with them.
  const std::string event = R"("start":"2026-12-01T10:00","end":"2026-12-01T11:00")";
  struct Row {
    const char* tool;
    std::string args;
    const char* error;
  } rows[] = {
      {"save_draft",
       R"({"conversation_id":"c1","body":"x","subject":"Hi\r\nBcc: all@example.com"})",
       "subject must not hold control characters"},
      {"save_draft", R"({"conversation_id":"c1","body":"x","to":["Bo\n <bo@example.com>"]})",
       "to must not hold control characters"},
      {"save_draft",
       R"({"conversation_id":"c1","body":"x","attachment_paths":["/tmp/a.pdf\u0000.txt"]})",
       "attachment_paths must not hold control characters"},
      {"update_conversations", R"({"ids":["c1"],"add_labels":["a\r\nb"]})",
       "add_labels must not hold control characters"},
      {"save_event", "{" + event + R"(,"title":"Sync\u0007"})",
       "title must not hold control characters"},
      {"save_event", "{" + event + R"(,"title":"Sync","location":"Room\t1"})",
       "location must not hold control characters"},
      {"save_event", "{" + event + R"(,"title":"Sync","guests":["a@example.com\u0085"]})",
       "guests must not hold control characters"},
      {"save_event", R"({"event_id":"e1","join_url":"https://meet.example/x\u0000javascript:"})",
       "join_url must not hold control characters"},
      {"create_hold", "{" + event + R"(,"title":"Focus\u007f"})",
       "title must not hold control characters"},
      {"add_today_item", R"({"title":"Read","url":"https://x.example/\r\nnext"})",
       "url must not hold control characters"},
  };
  // fail gives an empty string for a call that succeeded, so a row that is wrongly accepted shows
  // up as a mismatch. The arguments are printed to tell which row it was.
  for (const Row& row : rows) EXPECT_EQ(bed.fail(row.tool, row.args), row.error) << row.args;
  // The rows share one store, so these checks after the loop cover the whole table: a refused call
  // may leave neither a draft, a Today item nor an activity entry behind.
  EXPECT_TRUE(bed.store.all<Draft>().empty());
  EXPECT_TRUE(bed.store.all<TodayItem>().empty());
  EXPECT_TRUE(bed.store.all<ActivityEntry>().empty());
}

// The closing marks U+202C and U+2069 are refused just like the opening ones, even when they stand
// alone. A control character and a direction override get different messages, and a bad entry in
// chips is reported as chip text, not under the argument's name.
TEST_F(AgentTextRulesTest, NulAndDirectionOverridesAreRefusedInWhatTheOwnerReads) {
  const std::string event = R"("start":"2026-12-01T10:00","end":"2026-12-01T11:00")";
  // U+202E turns the rest of a line around; U+2066 starts an isolate; NUL ends a C string.
  struct Row {
    const char* tool;
    std::string args;
    const char* error;
  } rows[] = {
      {"add_today_item", R"({"title":"Pay \u202Efdp.exe"})",
       "title must not hold direction override characters"},
      {"add_today_item", R"({"title":"Pay\u0000 the bill"})",
       "title must not hold control characters"},
      {"add_today_item", R"({"title":"t","action_label":"Reply \u2066x"})",
       "action_label must not hold direction override characters"},
      {"annotate", R"({"conversation_id":"c1","reason":"She asked\u0000"})",
       "reason must not hold control characters"},
      {"annotate", R"({"conversation_id":"c1","chips":["a\u202Bb"]})",
       "chip text must not hold direction override characters"},
      {"update_conversations", R"({"ids":["c1"],"state":"fyi","reason":"x\u2069"})",
       "reason must not hold direction override characters"},
      {"update_conversations", R"({"ids":["c1"],"add_labels":["l\u202A"]})",
       "add_labels must not hold direction override characters"},
      {"save_draft", R"({"conversation_id":"c1","body":"x","subject":"Re: \u202Eyap"})",
       "subject must not hold direction override characters"},
      {"save_draft", R"({"conversation_id":"c1","body":"x","to":["Bo\u202D <bo@example.com>"]})",
       "to must not hold direction override characters"},
      {"save_event", "{" + event + R"(,"title":"Sync \u2067x"})",
       "title must not hold direction override characters"},
      {"create_hold", "{" + event + R"(,"title":"Focus\u202C"})",
       "title must not hold direction override characters"},
  };
  for (const Row& row : rows) EXPECT_EQ(bed.fail(row.tool, row.args), row.error) << row.args;
  // These must run before the accepted call at the end of the test, which stores a Today item of
  // its own.
  EXPECT_TRUE(bed.store.all<Draft>().empty());
  EXPECT_TRUE(bed.store.all<TodayItem>().empty());
  EXPECT_TRUE(bed.store.all<ActivityEntry>().empty());
  // Right-to-left text itself, and the marks that only nudge it, are taken.
  EXPECT_EQ(bed.fail("add_today_item", R"({"title":"\u05E9\u05DC\u05D5\u05DD \u200F1"})"), "");
}

// Each row goes one character past a limit. The expected messages spell the limits out as 1000 and
// 20000, so a change to kLineCharacters or kNoteCharacters has to be made here as well.
TEST_F(AgentTextRulesTest, FreeTextHasAStatedSize) {
  // 1001 letters, the shortest line that must be refused.
  const std::string line = many(kLineCharacters + 1);
  // 20001 letters, for the fields with the larger limit: detail, note, brief and notes.
  const std::string note = many(kNoteCharacters + 1);
  const std::string event = R"("start":"2026-12-01T10:00","end":"2026-12-01T11:00")";
  struct Row {
    const char* tool;
    // Built in pieces: the first literal ends inside an open JSON string, the long text follows,
    // and the last literal closes the quote and the object.
    std::string args;
    std::string error;
  } rows[] = {
      {"add_today_item", R"({"title":")" + line + "\"}",
       "title is too long: at most 1000 characters"},
      {"add_today_item", R"({"title":"t","detail":")" + note + "\"}",
       "detail is too long: at most 20000 characters"},
      {"add_today_item", R"({"title":"t","action_label":")" + line + "\"}",
       "action_label is too long: at most 1000 characters"},
      {"annotate", R"({"conversation_id":"c1","note":")" + note + "\"}",
       "note is too long: at most 20000 characters"},
      {"annotate", R"({"conversation_id":"c1","reason":")" + line + "\"}",
       "reason is too long: at most 1000 characters"},
      {"annotate", R"({"conversation_id":"c1","chips":[")" + line + "\"]}",
       "chip text is too long: at most 1000 characters"},
      {"annotate", R"({"event_id":"e1","brief":")" + note + "\"}",
       "brief is too long: at most 20000 characters"},
      {"update_conversations", R"({"ids":["c1"],"state":"fyi","action_label":")" + line + "\"}",
       "action_label is too long: at most 1000 characters"},
      {"save_draft", R"({"conversation_id":"c1","body":"x","subject":")" + line + "\"}",
       "subject is too long: at most 1000 characters"},
      {"save_event", "{" + event + R"(,"title":")" + line + "\"}",
       "title is too long: at most 1000 characters"},
      {"save_event", R"({"event_id":"e1","notes":")" + note + "\"}",
       "notes is too long: at most 20000 characters"},
      {"create_hold", "{" + event + R"(,"title":")" + line + "\"}",
       "title is too long: at most 1000 characters"},
  };
  // Prints the tool and the expected error in place of the arguments, which can run past 20000
  // characters.
  for (const Row& row : rows)
    EXPECT_EQ(bed.fail(row.tool, row.args), row.error) << row.tool << " " << row.error;
  EXPECT_TRUE(bed.store.all<ActivityEntry>().empty());

  // The size counts characters, not bytes: a full line of two-byte letters is taken.
  // A draft's body has its stated size too.
  EXPECT_EQ(bed.fail("save_draft", R"({"conversation_id":"c1","body":")" +
                                       many(kDraftBodyCharacters + 1) + "\"}"),
            "body is too long: at most 100000 characters");
  // Covers both refused drafts, the one with the long subject in the table and the one with the
  // long body.
  EXPECT_TRUE(bed.store.all<Draft>().empty());

  // 1000 letters in 2000 bytes, exactly at the limit. A check that counted bytes would refuse this
  // title.
  const std::string accents = many(kLineCharacters, "\xC3\xA9");
  EXPECT_EQ(bed.fail("add_today_item", R"({"title":")" + accents + "\"}"), "");
  // The refused rows stored nothing, so the first item is the one just added. Its title must come
  // back whole, neither cut nor changed.
  EXPECT_EQ(bed.store.all<TodayItem>().at(0).title, accents);
}

}  // namespace
}  // namespace norl
