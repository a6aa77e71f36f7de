/*
 * Checks how tool arguments are read and refused, from single values such as dates and people up
 * to the schemas of the whole tool table. Refusals are compared by their full text, because an
 * agent sees that sentence and needs the argument's name in it. The attachment tests build a
 * throwaway home folder on disk, since the path check depends on real files, links and sizes. The
 * last test feeds every tool values that break its own declared schema, so the table and the
 * accessors have to agree.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "agents/support/ToolBed.h"
#include "agents/tools/NorlTools.h"
#include "agents/tools/ToolArgs.h"

namespace norl {
namespace {

namespace fs = std::filesystem;

// The text must be a JSON object, because the result of objectValue is dereferenced without a
// check.
ToolArgs argsFromText(const char* json) {
  return ToolArgs{*JSONValue::parse(json).objectValue()};
}

// Turns a refusal into text that can be compared. Only ToolError is caught, so an exception of
// another type still fails the test, and a call that succeeds gives a marker that matches none of
// the expected sentences.
template <class F>
std::string errorOf(F&& f) {
  try {
    f();
  } catch (const ToolError& e) {
    return e.what();
  }
  return "<no error>";
}

// Null counts as missing, and so does a blank required string, but accepted text keeps its
// padding. Whole numbers may come as 7, 7.0 or the text "+7", while the texts "7.0" and " 7" are
// refused. A lone string stands for a list of one. For dates, empty text means none given, whereas
// blanks are an error.
TEST(ToolArgs, AccessorTable) {
  const ToolArgs a = argsFromText(
      R"({"spaces":"   ","num":42,"padded":" x ","i7":7,"f7":7.0,"s7":"+7","sneg":"-12","f75":7.5,
          "s70":"7.0","sp7":" 7","t":true,"TRUE":"TRUE","one":1,"yes":"yes","one_str":"solo","empty":[],
          "mixed":["a",1],"nul":null,"empty_date":"","blank_date":"  ","sign":"-"})");
  EXPECT_EQ(errorOf([&] { (void)a.string("spaces"); }), "spaces is required");
  EXPECT_EQ(errorOf([&] { (void)a.string("num"); }), "num must be a string");
  EXPECT_EQ(errorOf([&] { (void)a.string("to"); }), "to is required");
  EXPECT_EQ(errorOf([&] { (void)a.string("nul"); }), "nul is required");
  EXPECT_EQ(a.string("padded"), " x ");
  EXPECT_EQ(a.optInt("i7"), 7);
  EXPECT_EQ(a.optInt("f7"), 7);
  EXPECT_EQ(a.optInt("s7"), 7);
  EXPECT_EQ(a.optInt("sneg"), -12);
  EXPECT_FALSE(a.optInt("missing"));
  for (const char* bad : {"f75", "s70", "sp7", "t", "sign"})
    EXPECT_EQ(errorOf([&] { (void)a.optInt(bad); }), std::string(bad) + " must be an integer");
  EXPECT_EQ(a.optBool("t"), true);
  EXPECT_EQ(a.optBool("TRUE"), true);
  EXPECT_EQ(errorOf([&] { (void)a.optBool("one"); }), "one must be true or false");
  EXPECT_EQ(errorOf([&] { (void)a.optBool("yes"); }), "yes must be true or false");
  EXPECT_EQ(a.stringArray("one_str"), std::vector<std::string>{"solo"});
  EXPECT_TRUE(a.stringArray("empty").empty());
  EXPECT_TRUE(a.stringArray("missing").empty());
  EXPECT_EQ(errorOf([&] { (void)a.stringArray("mixed"); }), "mixed must be a list of strings");
  EXPECT_FALSE(a.optDate("empty_date"));
  EXPECT_EQ(errorOf([&] { (void)a.optDate("blank_date"); }),
            "blank_date must be an ISO 8601 date, like 2026-11-30T10:00:00+01:00");
  EXPECT_EQ(errorOf([&] { (void)a.date("missing"); }), "missing is required");
  EXPECT_EQ(errorOf([&] { (void)a.optDate("num"); }), "num must be a string");
}

// Forms without an offset depend on the machine's zone, so the test sets one first; tzset makes
// the C library take it up. The setting is process-wide and stays in place after this test.
TEST(ISODate, FormsAndZones) {
  ::setenv("TZ", "Europe/Amsterdam", 1);
  ::tzset();
  const auto a = ISODate::parse("2026-11-30T10:00:00+01:00");
  // Stops the test if parsing failed, since a is dereferenced further down.
  ASSERT_TRUE(a);
  EXPECT_EQ(ISODate::parse(" 2026-11-30T09:00:00Z\t"), a);
  EXPECT_EQ(toSeconds(*ISODate::parse("2026-11-30T09:00:00.250Z")), toSeconds(*a) + 0.25);
  // Local forms read in the local zone (UTC+1 in November).
  EXPECT_EQ(ISODate::parse("2026-11-30T10:00:00"), a);
  EXPECT_EQ(ISODate::parse("2026-11-30T10:00"), a);
  EXPECT_EQ(ISODate::parse("2026-11-30 10:00"), a);
  // A bare date means local midnight, ten hours before the reference time.
  EXPECT_EQ(toSeconds(*ISODate::parse("2026-11-30")), toSeconds(*a) - 10 * 3600);
  // Refused are a day that does not exist, an hour past 24, empty text and an offset without its
  // colon.
  for (const char* bad :
       {"30/11/2026", "2026-02-30", "2026-11-30T25:00", "", "2026-11-30T10:00:00+0100"})
    EXPECT_FALSE(ISODate::parse(bad)) << bad;
}

// The address is lowercased while the name keeps its case, and quotes around a name are dropped.
// Writing leaves out the angle brackets when there is no name.
TEST(Person, ReadAndWrite) {
  Person p = parsePerson("Ann Lee <ANN@Example.COM>");
  EXPECT_EQ(p.name, "Ann Lee");
  EXPECT_EQ(p.email, "ann@example.com");
  EXPECT_EQ(parsePerson("\"Ann Lee\" <ann@example.com>").name, "Ann Lee");
  p = parsePerson("  bob@example.com ");
  EXPECT_EQ(p.name, "");
  EXPECT_EQ(p.email, "bob@example.com");
  EXPECT_EQ(errorOf([] { (void)parsePerson("Ann <not an address>"); }),
            "Ann <not an address> is not an email address");
  EXPECT_EQ(personText(Person("", "a@b.test")), "a@b.test");
  EXPECT_EQ(personText(Person("Ann", "a@b.test")), "Ann <a@b.test>");
}

// Builds a home folder with files in allowed and forbidden places, and a link in Downloads that
// leads into Documents. All of it sits under one fresh root, so tests do not disturb each other or
// the real home.
class AttachmentPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, which is why it gets the string's own buffer and
    // root is set only afterwards.
    std::string templ = (fs::temp_directory_path() / "norl-attach-XXXXXX").string();
    ASSERT_TRUE(::mkdtemp(templ.data()));
    root = templ;
    home = root / "home";
    data = home / ".local/share/Norl";
    for (const fs::path& d : {data / "attachments/m1", data / "handoff/run1", home / "Documents",
                              home / "Downloads", home / "Library/Preferences", home / "folder"})
      fs::create_directories(d);
    write(data / "attachments/m1/report.pdf", 10);
    write(data / "handoff/run1/out.txt", 10);
    write(home / "Documents/secret.txt", 10);
    write(home / "Downloads/file.txt", 10);
    fs::create_symlink(home / "Documents/secret.txt", home / "Downloads/link.txt");
  }
  void TearDown() override { fs::remove_all(root); }
  // The temporary stream closes at the end of its statement, so an empty file exists before it is
  // resized. Setting the size this way gives a 25 MB file without writing its contents.
  static void write(const fs::path& p, uintmax_t size) {
    std::ofstream(p) << "";
    fs::resize_file(p, size);
  }
  // Returns either the accepted path or the refusal sentence, so one comparison covers both
  // outcomes. It reads home and data at the time of the call, so a test may point data elsewhere.
  std::string check(const std::string& p) {
    try {
      return checkAttachmentPath(p, home, data);
    } catch (const ToolError& e) {
      return e.what();
    }
  }
  fs::path root, home, data;
};

TEST_F(AttachmentPathTest, OnlyCacheAndHandoffFilesPass) {
  const std::string cache = (data / "attachments/m1/report.pdf").string();
  // The answer is the resolved path, so the expected one is resolved too; the temporary folder may
  // itself lie behind a link.
  EXPECT_EQ(check(cache), fs::canonical(cache).string());
  // The data folder under ~/.local is no hidden file; a dot name inside it is.
  EXPECT_EQ(check("~/.local/share/Norl/handoff/run1/out.txt"),
            fs::canonical(data / "handoff/run1/out.txt").string());
  write(data / "handoff/run1/.env", 1);
  const std::string hidden = (data / "handoff/run1/.env").string();
  EXPECT_EQ(check(hidden), "Norl does not attach hidden files: " + hidden);

  // A data folder without a hidden piece in its path.
  data = root / "Norl";
  fs::create_directories(data / "handoff/run2");
  // Exactly 25 * 1024 * 1024 bytes, the largest size that passes. The file below has one byte more
  // and is refused.
  write(data / "handoff/run2/out.txt", 26214400);
  EXPECT_EQ(check((data / "handoff/run2/out.txt").string()),
            (fs::canonical(data) / "handoff/run2/out.txt").string());
  write(data / "handoff/run2/big.bin", 26214401);
  const std::string big = (data / "handoff/run2/big.bin").string();
  EXPECT_EQ(check(big), big + " is larger than 25 MB");

  struct Row {
    std::string path;
    std::string message;
  };
  const std::string docs = (home / "Documents/secret.txt").string();
  const std::string link = (home / "Downloads/link.txt").string();
  const std::string dl = (home / "Downloads/file.txt").string();
  // The link is judged by where it leads, so it gets the Documents refusal although it sits in
  // Downloads; the message still quotes the path as given. A folder and a device such as /dev/null
  // exist but are no regular files, so both are answered as no file.
  const Row rows[] = {
      {"relative/file.txt", "Attachment paths must be absolute: relative/file.txt"},
      {(home / "folder").string(), "No file at " + (home / "folder").string()},
      {(home / "nothing.txt").string(), "No file at " + (home / "nothing.txt").string()},
      {docs, "Norl does not let agents attach files from ~/Documents or ~/Desktop: " + docs +
                 ". Leave it to the owner."},
      {link, "Norl does not let agents attach files from ~/Documents or ~/Desktop: " + link +
                 ". Leave it to the owner."},
      {dl, "Norl only attaches files from its attachment cache or a hand-off folder: " + dl +
               ". Leave it to the owner."},
      {"/etc/hostname", "Norl does not attach system files: /etc/hostname"},
      {"/proc/self/status", "Norl does not attach system files: /proc/self/status"},
      {"/dev/null", "No file at /dev/null"},
      {"~root/.bashrc", "No file at ~root/.bashrc"},
  };
  for (const Row& r : rows) EXPECT_EQ(check(r.path), r.message) << r.path;
}

// Fixes the size of the table and the places of some tools, so adding or moving one means updating
// these numbers: 9 + 8 + 3 = 20.
TEST(NorlTools, TableShape) {
  const auto& all = NorlTools::all();
  ASSERT_EQ(all.size(), 20u);
  size_t counts[3] = {0, 0, 0};
  // The level serves as an index, so its values must stay within 0 to 2.
  for (const auto& t : all) ++counts[static_cast<int>(t.level)];
  EXPECT_EQ(counts[0], 9u);
  EXPECT_EQ(counts[1], 8u);
  EXPECT_EQ(counts[2], 3u);
  EXPECT_EQ(all[9].name, "update_conversations");
  EXPECT_EQ(all[19].name, "save_event");
  // Compares addresses: named returns a pointer into the table itself. Names are matched with
  // their case, so "Undo" gives null.
  EXPECT_EQ(NorlTools::named("undo"), &all[16]);
  EXPECT_EQ(NorlTools::named("Undo"), nullptr);
  // With nothing required, the key is left out instead of being written as an empty list.
  EXPECT_EQ(ToolSchema::object({}, {}).encoded(), R"({"properties":{},"type":"object"})");
  EXPECT_EQ(ToolSchema::integer("d").encoded(), R"({"description":"d","type":"integer"})");
  EXPECT_EQ(NorlTools::named("create_hold")->schema.find("required")->encoded(),
            R"(["title","start","end"])");
  EXPECT_EQ(
      ToolSchema::limitProp().encoded(),
      R"({"description":"At most this many items, 50 at most. Default 20.","maximum":50,"minimum":1,"type":"integer"})");
}

// Every tool's declared arguments, each given a value of another kind or out of its bounds:
// whichever way the tool goes, the refusal names the argument.
TEST(ToolArgumentRules, EveryToolRefusesValuesOutsideItsSchemaNamingTheArgument) {
  test::ToolBed bed;
  bed.addAccount("acc", "me@example.com", "Work");
  bed.addConversation("c1", ConversationState::needsYou, 60);
  struct Wrong {
    const char* value;
    const char* sentence;
  };
  // Each sentence starts with a space because it is appended to the argument's name. The keys are
  // schema types, apart from date-time, which is a format, and strings, which stands for a list of
  // texts.
  const std::map<std::string, std::vector<Wrong>> byType = {
      {"integer", {{R"("abc")", " must be an integer"}, {"true", " must be an integer"}}},
      {"boolean", {{"5", " must be true or false"}, {R"("yes")", " must be true or false"}}},
      {"string", {{"5", " must be a string"}, {"[]", " must be a string"}}},
      {"date-time", {{"5", " must be a string"}, {"false", " must be a string"}}},
      {"strings", {{"5", " must be a list of strings"}, {"[1]", " must be a list of strings"}}},
  };
  size_t checked = 0;
  for (const NorlTool& tool : NorlTools::all()) {
    for (const auto& [key, property] : *tool.schema.find("properties")->objectValue()) {
      std::string type = *property.find("type")->stringValue();
      // A format is more specific than its type and takes its place, so a date is looked up as
      // date-time rather than string.
      if (const JSONValue* format = property.find("format"); format) type = *format->stringValue();
      if (type == "array") {
        // Lists of anything but text are passed over, as the table has no wrong values for them.
        if (property.find("items")->find("type")->stringValue() != "string") continue;
        type = "strings";
      }
      // The at lookup throws on a type without a row, so a new kind of argument cannot slip by
      // untested.
      for (const Wrong& wrong : byType.at(type)) {
        // The argument is sent alone, so its wrong kind has to be reported even where the tool
        // also misses a required one.
        const std::string args = "{\"" + key + "\":" + wrong.value + "}";
        EXPECT_EQ(bed.fail(tool.name, args), key + wrong.sentence) << tool.name << " " << args;
        ++checked;
      }
    }
  }
  // Guards against loops that ran over nothing. Every type has two wrong values, so passing takes
  // at least 51 arguments.
  EXPECT_GT(checked, 100u);

  // Bounds: every tool with a limit takes 1 to 50 and refuses the rest.
  for (const char* tool : {"search_conversations", "list_events", "list_activity"}) {
    // The two long numbers still fit in 64 bits, so they are read as integers and must be refused
    // by the bounds rather than as malformed. The last one comes as text, which follows the same
    // rule.
    for (const char* limit : {"-5", "0", "51", "1000000000000000000", "\"-9223372036854775808\""})
      EXPECT_EQ(bed.fail(tool, std::string(R"({"limit":)") + limit + "}"),
                "limit must be between 1 and 50")
          << tool << " " << limit;
    // Both ends of the range are allowed, and so is a number sent as text. An empty result from
    // fail means that the call went through.
    for (const char* limit : {"1", "50", "\"7\""})
      EXPECT_EQ(bed.fail(tool, std::string(R"({"limit":)") + limit + "}"), "") << tool << limit;
  }
  // One id may come bare; a bare text that names no conversation is no list of ids.
  EXPECT_EQ(bed.fail("update_conversations", R"({"ids":"notalist","state":"fyi"})"),
            "ids must be a list of strings");
  EXPECT_EQ(bed.fail("update_conversations", R"({"ids":["notalist"],"state":"fyi"})"),
            "No conversation with id notalist");
  EXPECT_EQ(bed.fail("update_conversations", R"({"ids":"c1","read":true})"), "");
}

}  // namespace
}  // namespace norl
