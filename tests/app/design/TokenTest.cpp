/*
 * Pins down the design layer's rules by calling its functions directly and comparing colours,
 * names, key texts and rendered pixels with expected values. Many tests walk a table of rows and
 * print the row's name or input on failure, so a new case is usually one more row. Colour tokens
 * are resolved against an environment passed in by hand. The DesignTokens tests instead work on
 * the one shared object, so the test that switches it resets it first and restores its environment
 * at the end. The shadow and symbol tests render real images and read them back pixel by pixel.
 */
#include <gtest/gtest.h>

#include <QFontMetricsF>
#include <QSignalSpy>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "app/design/DesignTokens.h"
#include "app/design/DesktopAppearance.h"
#include "app/design/FontChoice.h"
#include "app/design/SpokenText.h"
#include "app/design/KeyLabels.h"
#include "app/design/RectShadow.h"
#include "app/design/Symbols.h"
#include "app/design/TabularText.h"
#include "app/design/Token.h"

namespace norl {
namespace {

QColor rgba(int r, int g, int b, double a = 1.0) {
  QColor c(r, g, b);
  c.setAlphaF(static_cast<float>(a));
  return c;
}

// One token looked up in one environment. The token is held as a function pointer, so it is
// fetched only when the loop calls it.
struct Resolution {
  const char* name;
  const Token& (*token)();
  ColorEnvironment env;
  QColor expected;
};

// The flags stand in the order dark, increased contrast, reduced transparency. The names say
// "opaque" for the third one, and "both" means contrast and opaque together.
constexpr ColorEnvironment kLight{};
constexpr ColorEnvironment kLightOpaque{false, false, true};
constexpr ColorEnvironment kDarkContrast{true, true, false};
constexpr ColorEnvironment kDarkBoth{true, true, true};
constexpr ColorEnvironment kLightBoth{false, true, true};

// With contrast and opaque both on, a token's opaque colour is taken if it has one (card), else
// its contrast colour (separator), else the plain one (hover). A variant the token lacks is
// skipped, not made up: window under contrast alone keeps its 0.72 alpha.
TEST(TokenTest, ResolvesOpaqueBeforeContrastWithinOneScheme) {
  const Resolution rows[] = {
      {"window light", T::window, kLight, rgba(238, 240, 246, 0.62)},
      {"window light opaque", T::window, kLightOpaque, rgba(233, 234, 239)},
      {"paper light opaque is white", T::paper, kLightOpaque, rgba(255, 255, 255)},
      {"control has no opaque variant", T::control, kLightOpaque, rgba(0, 0, 0, 0.055)},
      {"control dark contrast", T::control, kDarkContrast, rgba(255, 255, 255, 0.18)},
      {"window has no contrast variant", T::window, kDarkContrast, rgba(21, 22, 31, 0.72)},
      {"card dark both: opaque wins", T::card, kDarkBoth, rgba(39, 39, 43)},
      {"separator dark both: contrast", T::separator, kDarkBoth, rgba(255, 255, 255, 0.3)},
      {"hover dark both: plain", T::hover, kDarkBoth, rgba(255, 255, 255, 0.05)},
      {"paper dark opaque keeps its colour", T::paper, kDarkBoth, rgba(28, 28, 31)},
      {"scrim is black in dark", T::scrim, {true, false, false}, rgba(0, 0, 0, 0.35)},
      {"separator light contrast", T::separator, kLightBoth, rgba(0, 0, 0, 0.25)},
      {"onAccent light", T::onAccent, kLight, rgba(255, 255, 255)},
      {"onAccent dark both", T::onAccent, kDarkBoth, rgba(255, 255, 255)},
      {"personalSoft dark", T::personalSoft, {true, false, false}, rgba(46, 196, 188, 0.24)},
  };
  for (const auto& row : rows) {
    const QColor got = row.token().resolve(row.env);
    // Compares the packed 8-bit channels. QColor's own equality looks at finer 16-bit components,
    // where two routes to the same visible colour may differ.
    EXPECT_EQ(got.rgba(), row.expected.rgba())
        << row.name << ": got " << got.name(QColor::HexArgb).toStdString();
  }
}

TEST(TokenTest, ToneNoneDrawsAsNeutralAndTextsRoundTrip) {
  for (const auto& env : {kLight, kDarkBoth})
    EXPECT_EQ(T::tone(Tone::none).resolve(env), T::neutral().resolve(env));
  // Compares addresses: the lookup by tone must hand out the very token that the named function
  // returns, not an equal copy.
  EXPECT_EQ(&T::tone(Tone::agent), &T::agent());
  EXPECT_EQ(toneFromText("done"), Tone::done);
  // Tone texts match by exact case, and a text that names no tone gives an empty optional instead
  // of a default tone.
  EXPECT_EQ(toneFromText("Done"), std::nullopt);
  EXPECT_EQ(toneText(Tone::alert), "alert");
}

TEST(TokenTest, AccentSoftTintsTheFixedAccent) {
  const QColor soft = T::accentSoft().resolve({true, false, false});
  EXPECT_EQ(soft.rgb(), T::accent().rgb());
  // An alpha kept in 8 bits would be 66 of 255, or 0.2588, which is 0.0012 off. The tolerance
  // allows that but stays below one full step of 1/255, about 0.0039.
  EXPECT_NEAR(soft.alphaF(), 0.26, 0.003);
}

TEST(TokenTest, TimeTextGivesEveryDigitOneAdvance) {
  // Stops here if the font does not load, since the widths below would then be measured in some
  // other face.
  ASSERT_TRUE(F::loadInterfaceFont());
  const qreal zero = TabularText::layout(F::time(), QStringLiteral("00:00")).width;
  for (const char* text : {"11:11", "18:47", "23:59", "10:01"})
    EXPECT_DOUBLE_EQ(TabularText::layout(F::time(), QString::fromLatin1(text)).width, zero) << text;
  // Only the digits are evened out, the text is not padded: a time with one digit fewer stays
  // narrower.
  EXPECT_LT(TabularText::layout(F::time(), QStringLiteral("9:59")).width, zero);
  EXPECT_EQ(F::body().pixelSize(), 13);
  EXPECT_EQ(F::micro().weight(), QFont::DemiBold);
}

// Where Inter is missing, the interface takes the first stated fallback whose Medium is a face
// of its own; a family that would draw Medium as Regular is passed over.
TEST(TokenTest, FontFallbackNeedsATrueMediumFace) {
  struct Case {
    std::map<QString, QStringList> installed;
    QString chosen;
  };
  const QStringList withMedium{QStringLiteral("Regular"), QStringLiteral("Medium")};
  const QStringList bookOnly{QStringLiteral("Book"), QStringLiteral("Bold")};
  // Inter is taken even without a Medium face; the face test applies to the fallbacks. The third
  // row shows that the order is chooseFamily's own: Cantarell sorts first in the map and has
  // Medium, yet Noto Sans wins. When no family qualifies the answer is an empty string.
  const std::vector<Case> cases{
      {{{QStringLiteral("Inter"), bookOnly}, {QStringLiteral("Noto Sans"), withMedium}},
       QStringLiteral("Inter")},
      {{{QStringLiteral("Noto Sans"), bookOnly}, {QStringLiteral("Lato"), withMedium}},
       QStringLiteral("Lato")},
      {{{QStringLiteral("Cantarell"), withMedium}, {QStringLiteral("Noto Sans"), withMedium}},
       QStringLiteral("Noto Sans")},
      {{{QStringLiteral("DejaVu Sans"), bookOnly}}, QString()},
  };
  for (const auto& c : cases) {
    // Both questions about installed fonts are passed in as callbacks, so the result depends on
    // the row and not on the machine's fonts.
    const QString chosen =
        F::chooseFamily([&](const QString& f) { return c.installed.count(f) > 0; },
                        [&](const QString& f) {
                          const auto it = c.installed.find(f);
                          return it == c.installed.end() ? QStringList() : it->second;
                        });
    EXPECT_EQ(chosen, c.chosen) << c.chosen.toStdString();
  }
}

TEST(DesignTokensTest, EnvironmentChangesNotifyAndFlatFollowsBothSwitches) {
  DesignTokens& t = DesignTokens::shared();
  // Puts the shared object into a known state before the spies attach, so changes left from an
  // earlier test are not counted.
  t.setEnvironment({});
  t.setSnapshotMode(false);
  QSignalSpy changed(&t, &DesignTokens::changed);
  QSignalSpy flat(&t, &DesignTokens::flatChanged);

  t.setDark(false);  // equal: nobody told
  EXPECT_EQ(changed.count(), 0);
  t.setDark(true);
  EXPECT_EQ(changed.count(), 1);
  EXPECT_EQ(t.window(), T::window().resolve({true, false, false}));
  EXPECT_EQ(t.tones().value(QStringLiteral("none")).value<QColor>(), t.neutral());

  // Flat holds while either snapshot mode or reduced transparency is on, and flatChanged fires
  // only when that combined answer turns. Snapshot on gives the first signal, transparency on and
  // snapshot off give none, and transparency off gives the second.
  t.setSnapshotMode(true);
  EXPECT_TRUE(t.flat());
  t.setReduceTransparency(true);  // already flat
  EXPECT_EQ(flat.count(), 1);
  t.setSnapshotMode(false);
  EXPECT_TRUE(t.flat());
  t.setReduceTransparency(false);
  EXPECT_FALSE(t.flat());
  EXPECT_EQ(flat.count(), 2);
  t.setEnvironment({});
}

// The bullets follow the text's length up to the cap: 5 characters give 5, 30 give 19. With the
// flag false the text passes through unchanged.
TEST(DesignTokensTest, SnapshotTextShowsAtMostNineteenBullets) {
  const DesignTokens& t = DesignTokens::shared();
  EXPECT_EQ(t.snapshotText(QString(30, u'x'), true), QString(19, QChar(0x2022)));
  EXPECT_EQ(t.snapshotText(QStringLiteral("abcde"), true), QString(5, QChar(0x2022)));
  // One bullet per character as seen: a flag is two code points but one character.
  EXPECT_EQ(t.snapshotText(QStringLiteral("a\U0001F1E9\U0001F1EA"), true),
            QString(2, QChar(0x2022)));
  EXPECT_EQ(t.snapshotText(QStringLiteral("plain"), false), QStringLiteral("plain"));
}

// Keys are matched by exact case, so "GitHub" falls to the same info symbol as an empty or unknown
// key.
TEST(SymbolsTest, ContextChipKeysMapExactly) {
  const std::pair<const char*, const char*> rows[] = {
      {"calendar", "calendar"},          {"granola", "doc.text"},   {"intercom", "bubble.left"},
      {"github", "arrow.triangle.pull"}, {"slack", "number"},       {"agent", "sparkle"},
      {"stripe", "creditcard"},          {"billing", "creditcard"}, {"GitHub", "info.circle"},
      {"Slack", "info.circle"},          {"", "info.circle"},       {"unknown", "info.circle"}};
  for (const auto& [key, symbol] : rows)
    EXPECT_EQ(Symbols::contextSymbol(QString::fromLatin1(key)), QString::fromLatin1(symbol)) << key;
}

TEST(SymbolsTest, EverySymbolHasAnIconThatRendersInTheAskedColour) {
  for (const char* name :
       {"arrow.triangle.pull", "bubble.left", "calendar", "chevron.down", "creditcard", "doc.text",
        "envelope", "info.circle", "number", "sparkle", "ClaudeSpark", "OpenAIBlossom"}) {
    const QString symbol = QString::fromLatin1(name);
    // Must come before rendering: iconFor answers an unknown symbol with the "info" icon, which
    // would draw well and hide the missing entry.
    ASSERT_TRUE(Symbols::knows(symbol)) << name;
    SymbolImageProvider provider;
    QSize size;
    // The image id is the icon's name, a slash and the colour as alpha, red, green, blue in hex:
    // ffef3b36 is opaque ef, 3b, 36, the value compared below.
    const QImage image = provider.requestImage(
        Symbols::iconFor(symbol) + QStringLiteral("/ffef3b36"), &size, QSize(32, 32));
    ASSERT_EQ(size, QSize(32, 32)) << name;
    // Some pixel carries the colour, and no pixel any other colour.
    bool drawn = false;
    for (int y = 0; y < 32; ++y)
      for (int x = 0; x < 32; ++x) {
        const QColor c = image.pixelColor(x, y);
        // Only fully opaque pixels are compared, because the colour of a partly transparent edge
        // pixel can shift by rounding.
        if (c.alpha() == 255) {
          drawn = true;
          EXPECT_EQ(c.rgb(), qRgb(0xef, 0x3b, 0x36)) << name;
        }
      }
    EXPECT_TRUE(drawn) << name;
  }
  EXPECT_EQ(Symbols::iconFor(QStringLiteral("no.such.symbol")), QStringLiteral("info"));
}

// Command becomes Ctrl, Option becomes Alt, and both Shift and Control beside Command become
// Shift. Ctrl is written first whatever the glyph order, and a letter after a modifier is
// upper-cased while a lone "j" stays as it is.
TEST(KeyLabelsTest, GlyphsBecomeThisDesktopsWords) {
  const std::pair<const char*, const char*> rows[] = {
      {"\u2318K", "Ctrl+K"},
      {"\u2303\u2318S", "Ctrl+Shift+S"},
      {"\u2318\u21B5", "Ctrl+\u21B5"},
      {"\u21E7\u2318E", "Ctrl+Shift+E"},
      {"\u2325\u2318n", "Ctrl+Alt+N"},
      {"\u2318", "Ctrl"},
      {"Press \u2318K to search", "Press Ctrl+K to search"},
      {"\u238B closes", "Esc closes"},
      {"j", "j"},
  };
  for (const auto& [glyphs, words] : rows)
    EXPECT_EQ(KeyLabels::label(QString::fromUtf8(glyphs)), QString::fromUtf8(words)) << glyphs;
  // A label keeps the return arrow for the eye, while a key sequence needs the key's name, so the
  // same glyphs give two different texts.
  EXPECT_EQ(KeyLabels::keySequence(QString::fromUtf8("\u2318\u21B5")),
            QStringLiteral("Ctrl+Return"));
  EXPECT_EQ(KeyLabels::keySequence(QString::fromUtf8("\u2303\u2318S")),
            QStringLiteral("Ctrl+Shift+S"));
  EXPECT_EQ(KeyLabels::keySequence(QString::fromUtf8("\u238B")), QStringLiteral("Esc"));
}

}  // namespace
}  // namespace norl

namespace norl {
namespace {

TEST(RectShadowTest, BlursTheShapeIntoItsMargin) {
  // The blur adds its width on each side: 40 + 2 * 12 = 64 wide and 20 + 2 * 12 = 44 high, with
  // the shape's centre at (32, 22).
  const QImage image = RectShadow::render(QSizeF(40, 20), 6, 12, QColor(0, 0, 0, 46));
  ASSERT_EQ(image.size(), QSize(64, 44));
  // Full strength inside, fading through the margin, nothing at the far corner.
  EXPECT_NEAR(image.pixelColor(32, 22).alpha(), 46, 2);
  // Column 12 is the first one of the shape, right after the margin, so the blur leaves it partly
  // faded.
  const int edge = image.pixelColor(12, 22).alpha();
  EXPECT_GT(edge, 5);
  EXPECT_LT(edge, 46);
  EXPECT_EQ(image.pixelColor(0, 0).alpha(), 0);
  EXPECT_TRUE(RectShadow::render(QSizeF(0, 0), 0, 0, Qt::black).isNull());
}

// A large card's shadow is blurred with its straight middle left out and widened back; it must
// be the shadow the whole shape gives, also for fractional sizes and a radius past half a side.
TEST(RectShadowTest, AWideShadowIsTheOneTheWholeShapeGives) {
  struct Case {
    QSizeF size;
    qreal radius, blur;
  };
  // The cases cover a large card, fractional sides, a radius of 40 on a height of 30 (past the
  // half side of 15), a tall narrow shape, and no radius or blur at all.
  for (const Case& c :
       {Case{{1232, 764}, 18, 24}, Case{{300.5, 90.25}, 12, 24}, Case{{400, 30}, 40, 6},
        Case{{120, 500.75}, 6, 1.5}, Case{{90, 90}, 0, 0}}) {
    const QColor color(10, 20, 30, 46);
    const QImage fast = RectShadow::render(c.size, c.radius, c.blur, color);
    const QImage direct = RectShadow::renderDirect(c.size, c.radius, c.blur, color);
    // The loop reads both images at the same coordinates, so it may only run once their sizes
    // agree.
    ASSERT_EQ(fast.size(), direct.size());
    int worst = 0;
    for (int y = 0; y < fast.height(); ++y)
      for (int x = 0; x < fast.width(); ++x)
        worst = std::max(worst, std::abs(qAlpha(fast.pixel(x, y)) - qAlpha(direct.pixel(x, y))));
    // Allows one alpha level of 255 at the worst pixel, which leaves room for rounding but not for
    // a visible seam.
    EXPECT_LE(worst, 1) << c.size.width() << "x" << c.size.height();
  }
}

}  // namespace
}  // namespace norl

namespace norl {
namespace {

TEST(DesktopAppearanceTest, LiveWindowsReduceTransparencyAndFollowThePortal) {
  struct Row {
    std::optional<uint> scheme, contrast;
    ColorEnvironment expected;
  };
  // Scheme 1 means dark, while 0, 2 and no answer mean light; contrast 1 turns increased contrast
  // on. Reduced transparency is on in each row, whatever the portal says.
  const Row rows[] = {
      {std::nullopt, std::nullopt, {false, false, true}},
      {1u, std::nullopt, {true, false, true}},
      {2u, 1u, {false, true, true}},
      {0u, 0u, {false, false, true}},
  };
  for (const auto& row : rows)
    EXPECT_EQ(DesktopAppearance::environment(row.scheme, row.contrast), row.expected);
  // Without a session bus the defaults hold at once.
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  // The variable stays unset for the rest of the process, so tests that run later see no session
  // bus address either.
  EXPECT_TRUE(DesktopAppearance::read().reduceTransparency);
}

// Parts are joined with a comma and a space, and blank ones go without leaving a stray comma.
// Direction marks are removed inside a part with nothing put in their place, so letters split by
// marks close up to "abc".
TEST(SpokenTextTest, JoinsWhatShowsWithoutDirectionMarks) {
  const struct {
    const char* name;
    QStringList parts;
    const char* said;
  } rows[] = {
      {"parts in order", {"Priya Raman", "Data room", "9:12"}, "Priya Raman, Data room, 9:12"},
      {"empty and blank parts left out", {"Lunch", "", "  ", "13:00"}, "Lunch, 13:00"},
      {"a fenced right-to-left name",
       {"Lena, \u2068\u0639\u062B\u0645\u0627\u0646\u2069"},
       "Lena, \u0639\u062B\u0645\u0627\u0646"},
      {"every direction mark", {"\u200E\u202Ba\u202C\u2066b\u2067c\u200F"}, "abc"},
      {"nothing", {}, ""},
  };
  for (const auto& row : rows)
    EXPECT_EQ(SpokenText::combine(row.parts), QString::fromUtf8(row.said)) << row.name;
}

}  // namespace
}  // namespace norl
