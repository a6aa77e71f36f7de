/*
 * Feeds a table of argument lists to LaunchSwitches::parse and compares eight parsed fields with
 * each row's expectation. A row spells out just the fields that differ from a plain launch, and
 * the struct defaults cover the rest, so a switch that sets something extra fails its row too. The
 * working directory is passed in, so the expected default folder doesn't depend on where the test
 * runs.
 */
#include <gtest/gtest.h>

#include "app/shell/LaunchSwitches.h"

namespace norl {
namespace {

// An empty optional means the switch had no effect. That differs from an optional holding an empty
// string, which "--capture=" must give.
struct LaunchExpect {
  std::optional<QString> render;
  bool demo = false;
  std::optional<Place> place;
  std::optional<std::string> open;
  std::optional<QString> capture;
  std::optional<QString> walk;
  std::optional<QString> url;
  bool help = false;
};

struct Case {
  const char* name;
  // The first entry is the program path, which parsing must skip: the last row puts "--help" there
  // and expects no help.
  QStringList args;
  LaunchExpect expect;
};

TEST(LaunchSwitchesTest, Table) {
  const QString cwd = QStringLiteral("/work/here");
  // Designated initializers must follow the field order of LaunchExpect. Note the asymmetry
  // between rows: "--demo" after "--render-snapshots" is both the folder and a demo launch, while
  // "--help" in that spot is the folder alone.
  const Case cases[] = {
      {"nothing", {"norl"}, {}},
      {"render into the default folder",
       {"norl", "--render-snapshots"},
       {.render = QStringLiteral("/work/here/build/snapshots")}},
      {"render folder taken as given",
       {"norl", "--render-snapshots", "out/shots"},
       {.render = QStringLiteral("out/shots")}},
      {"a switch after render is the folder",
       {"norl", "--render-snapshots", "--demo"},
       {.render = QStringLiteral("--demo"), .demo = true}},
      {"demo with place and open",
       {"norl", "--demo", "--place", "mail", "--open", "c-1"},
       {.demo = true, .place = Place::mail, .open = "c-1"}},
      {"open without place", {"norl", "--demo", "--open", "c-1"}, {.demo = true}},
      {"unknown place drops open",
       {"norl", "--demo", "--place", "inbox", "--open", "c-1"},
       {.demo = true}},
      {"place without value", {"norl", "--demo", "--place"}, {.demo = true}},
      {"place outside a demo launch", {"norl", "--place", "mail"}, {}},
      {"first place wins",
       {"norl", "--demo", "--place", "calendar", "--place", "mail"},
       {.demo = true, .place = Place::calendar}},
      {"switches are case-sensitive", {"norl", "--Demo", "--RENDER-SNAPSHOTS"}, {}},
      {"capture with walk",
       {"norl", "--walk=send", "--capture=/tmp/c"},
       {.capture = QStringLiteral("/tmp/c"), .walk = QStringLiteral("send")}},
      {"empty capture folder", {"norl", "--capture="}, {.capture = QString()}},
      {"walk without capture", {"norl", "--walk=send"}, {}},
      {"a norl URL",
       {"norl", "norl://slack-auth?code=1"},
       {.url = QStringLiteral("norl://slack-auth?code=1")}},
      {"help", {"norl", "--help"}, {.help = true}},
      {"short help among others", {"norl", "--demo", "-h"}, {.demo = true, .help = true}},
      {"help as the snapshot folder",
       {"norl", "--render-snapshots", "--help"},
       {.render = QStringLiteral("--help")}},
      {"help as an open id",
       {"norl", "--demo", "--place", "mail", "--open", "--help"},
       {.demo = true, .place = Place::mail, .open = "--help"}},
      {"the program path is no switch", {"--help"}, {}},
  };
  for (const auto& c : cases) {
    // All rows share the checks below, so the name tells which row failed.
    SCOPED_TRACE(c.name);
    const auto s = LaunchSwitches::parse(c.args, cwd);
    EXPECT_EQ(s.renderSnapshots, c.expect.render);
    EXPECT_EQ(s.demo, c.expect.demo);
    EXPECT_EQ(s.place, c.expect.place);
    EXPECT_EQ(s.open, c.expect.open);
    EXPECT_EQ(s.capture, c.expect.capture);
    EXPECT_EQ(s.walk, c.expect.walk);
    EXPECT_EQ(s.url, c.expect.url);
    EXPECT_EQ(s.help, c.expect.help);
  }
}

}  // namespace
}  // namespace norl
