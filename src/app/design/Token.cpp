/*
 * Holds the interface's colours and fonts as shared constants, each behind a function that builds
 * it on first use and returns a reference to the same object afterwards. A colour token carries
 * light and dark values with optional higher-contrast and opaque variants, and tones map to tokens
 * and to text names. The sized interface fonts share one family, chosen once from what is
 * installed. Because that choice is then kept, loadInterfaceFont() has to run before the first
 * call of family() or of a font built on it, or the files it adds come too late to be considered.
 */
#include "app/design/Token.h"

#include <QFontDatabase>
#include <QStringList>

#include <array>
#include <mutex>
#include <utility>

#include "app/design/FontChoice.h"
#include "core/util/Log.h"

namespace norl {

// The order is light before dark within each pair: plain, contrast, opaque. The arguments share
// one colour type, so a swapped pair still compiles.
Token::Token(QColor light, QColor dark, std::optional<QColor> lightContrast,
             std::optional<QColor> darkContrast, std::optional<QColor> lightOpaque,
             std::optional<QColor> darkOpaque)
    : light_(light),
      dark_(dark),
      lightContrast_(lightContrast),
      darkContrast_(darkContrast),
      lightOpaque_(lightOpaque),
      darkOpaque_(darkOpaque) {}

namespace {

// Serves both directions, toneFromText() and toneText(), so a name is spelled in one place only. A
// new tone needs a row here and a larger array size.
constexpr std::array<std::pair<Tone, std::string_view>, 6> kToneTexts{{{Tone::needs, "needs"},
                                                                       {Tone::agent, "agent"},
                                                                       {Tone::done, "done"},
                                                                       {Tone::alert, "alert"},
                                                                       {Tone::neutral, "neutral"},
                                                                       {Tone::none, "none"}}};

QColor rgb(int r, int g, int b, double a = 1.0) {
  QColor c(r, g, b);
  c.setAlphaF(static_cast<float>(a));
  return c;
}
QColor white(double a = 1.0) {
  return rgb(255, 255, 255, a);
}
QColor black(double a) {
  return rgb(0, 0, 0, a);
}
// Works on a copy, so the shared accent keeps its own opacity. As accent() builds its colour on
// demand, this can be called while another token is being built.
QColor accentAt(double a) {
  QColor c = T::accent();
  c.setAlphaF(static_cast<float>(a));
  return c;
}

}  // namespace

// The match is exact, so "Needs" gives no value. "none" is a tone of its own and differs from the
// empty result for an unknown text.
std::optional<Tone> toneFromText(std::string_view text) {
  for (const auto& [tone, name] : kToneTexts)
    if (name == text) return tone;
  return std::nullopt;
}

// The view points into a string literal and stays valid for the whole run. A tone without a row
// reads as "none".
std::string_view toneText(Tone tone) {
  for (const auto& [t, name] : kToneTexts)
    if (t == tone) return name;
  return "none";
}

namespace T {

// Function-local statics: built once, thread-safe, on first use.
#define NORL_TOKEN(name, ...)              \
  const Token& name() {                    \
    static const Token token(__VA_ARGS__); \
    return token;                          \
  }

// Fills the two contrast places of a token that has opaque variants but no contrast ones, since
// the arguments go by position.
constexpr auto none = std::nullopt;

// Here the window is 0.62 opaque in light and 0.72 in dark, has no contrast pair, and ends with
// solid colours for the opaque pair. Rows with four values, such as control, stop after the
// contrast pair: its light black goes from 0.055 to 0.12. Rows with two values have neither
// variant.
NORL_TOKEN(window, rgb(238, 240, 246, 0.62), rgb(21, 22, 31, 0.72), none, none, rgb(233, 234, 239),
           rgb(27, 27, 32))
NORL_TOKEN(card, white(0.58), white(0.07), none, none, rgb(246, 246, 248), rgb(39, 39, 43))
NORL_TOKEN(paper, rgb(252, 252, 253, 0.94), rgb(28, 28, 31, 0.94), none, none, rgb(255, 255, 255),
           rgb(28, 28, 31))
NORL_TOKEN(raised, rgb(248, 248, 250, 0.9), rgb(42, 42, 46, 0.9), none, none, rgb(248, 248, 250),
           rgb(42, 42, 46))
NORL_TOKEN(control, black(0.055), white(0.09), black(0.12), white(0.18))
NORL_TOKEN(glassControl, white(0.55), white(0.1), none, none, rgb(244, 244, 246), rgb(48, 48, 53))
NORL_TOKEN(selected, black(0.065), white(0.1), black(0.14), white(0.2))
NORL_TOKEN(sidebarSelected, black(0.07), white(0.1), black(0.16), white(0.22))
NORL_TOKEN(hover, black(0.03), white(0.05))
NORL_TOKEN(segmentOn, white(0.96), white(0.2))
NORL_TOKEN(scrim, black(0.1), black(0.35))
NORL_TOKEN(todayColumn, black(0.035), white(0.04))
NORL_TOKEN(strokeGlass, white(0.65), white(0.12), black(0.3), white(0.4))
NORL_TOKEN(separator, black(0.08), white(0.08), black(0.25), white(0.3))
NORL_TOKEN(gridLine, black(0.06), white(0.06), black(0.2), white(0.25))
NORL_TOKEN(textPrimary, rgb(29, 29, 31), rgb(244, 244, 246))
NORL_TOKEN(textSecondary, rgb(29, 29, 31, 0.6), white(0.62), rgb(29, 29, 31, 0.82), white(0.85))
NORL_TOKEN(textTertiary, rgb(29, 29, 31, 0.4), white(0.4), rgb(29, 29, 31, 0.65), white(0.68))
NORL_TOKEN(onAccent, white(), white())
NORL_TOKEN(accentSoft, accentAt(0.13), accentAt(0.26))
NORL_TOKEN(needs, rgb(242, 157, 12), rgb(255, 179, 64))
NORL_TOKEN(agent, rgb(139, 92, 246), rgb(167, 139, 250))
NORL_TOKEN(agentSoft, rgb(139, 92, 246, 0.12), rgb(167, 139, 250, 0.2))
NORL_TOKEN(done, rgb(47, 179, 80), rgb(50, 209, 88))
NORL_TOKEN(alert, rgb(239, 59, 54), rgb(255, 90, 82))
NORL_TOKEN(neutral, rgb(142, 142, 147), rgb(152, 152, 159))
NORL_TOKEN(work, rgb(10, 108, 240), rgb(74, 146, 255))
NORL_TOKEN(personal, rgb(20, 168, 163), rgb(46, 196, 188))
NORL_TOKEN(icloud, rgb(236, 77, 124), rgb(255, 107, 149))
NORL_TOKEN(workSoft, rgb(10, 108, 240, 0.13), rgb(74, 146, 255, 0.26))
NORL_TOKEN(personalSoft, rgb(20, 168, 163, 0.14), rgb(46, 196, 188, 0.24))
NORL_TOKEN(icloudSoft, rgb(236, 77, 124, 0.13), rgb(255, 107, 149, 0.24))

#undef NORL_TOKEN

const QColor& accent() {
  // This desktop offers the program no accent colour of its own, so one is fixed here.
  static const QColor color = rgb(0, 110, 230);
  return color;
}

const Token& tone(Tone tone) {
  // There is no default label, so a compiler that checks enum switches can point out a tone added
  // later. Until it gets a case it is drawn as neutral, like Tone::none.
  switch (tone) {
    case Tone::needs:
      return needs();
    case Tone::agent:
      return agent();
    case Tone::done:
      return done();
    case Tone::alert:
      return alert();
    case Tone::neutral:
    case Tone::none:
      break;
  }
  return neutral();
}

}  // namespace T

namespace F {

namespace {
constexpr const char* kInterfaceDir = "/usr/share/fonts/opentype/inter/";
constexpr std::array kInterfaceFiles{"Inter-Regular.otf", "Inter-Medium.otf", "Inter-SemiBold.otf"};

QFont make(int pixels, QFont::Weight weight) {
  // Calling family() here fixes the family for the rest of the run if nothing has asked for it
  // before.
  QFont font(family());
  // Sizes are in points of the layout, which are the scene's logical pixels.
  font.setPixelSize(pixels);
  font.setWeight(weight);
  font.setKerning(true);
  return font;
}
}  // namespace

bool loadInterfaceFont() {
  static std::once_flag once;
  static bool loaded = false;
  // The files are added once however often this is called. One file that loads is enough to set
  // loaded, and a file that cannot be added returns -1 and is passed over.
  std::call_once(once, [] {
    for (const char* file : kInterfaceFiles) {
      const int id = QFontDatabase::addApplicationFont(QString::fromUtf8(kInterfaceDir) + file);
      if (id >= 0) loaded = true;
    }
  });
  // The family is asked for only when no file was loaded, and only after the attempt. True can
  // therefore also mean that a fallback or the system font is in use, not that Inter is there.
  return loaded || QFontDatabase::hasFamily(family());
}

// The font database comes in as two functions, so the choice depends only on what they answer.
// Inter is taken without a look at its styles; an empty result means that no candidate qualified.
QString chooseFamily(const std::function<bool(const QString&)>& installed,
                     const std::function<QStringList(const QString&)>& styles) {
  const QString inter = QStringLiteral("Inter");
  if (installed(inter)) return inter;
  // Medium (the weight of every label and tab) must be a face of its own: a family without one
  // draws it as Regular, and the type loses its hierarchy.
  for (const char* name : kFallbackFamilies) {
    const QString family = QString::fromUtf8(name);
    // contains() compares whole style names, ignoring case: "medium" counts, but a family whose
    // only such style is "Medium Italic" does not.
    if (installed(family) && styles(family).contains(QStringLiteral("Medium"), Qt::CaseInsensitive))
      return family;
  }
  return {};
}

const QString& family() {
  // Chosen and logged once; fonts installed or added later do not change it. The reference stays
  // valid for the whole run.
  static const QString name = [] {
    const QString chosen =
        chooseFamily([](const QString& f) { return QFontDatabase::hasFamily(f); },
                     [](const QString& f) { return QFontDatabase::styles(f); });
    if (chosen.isEmpty()) {
      // With no candidate left, the system's general font is used even if it lacks a Medium face,
      // so the name is not left empty.
      const QString system = QFontDatabase::systemFont(QFontDatabase::GeneralFont).family();
      Log::ui.error(
          "Inter is missing and no fallback with a Medium face is installed; the "
          "interface uses %{public}s",
          system.toStdString());
      return system;
    }
    if (chosen != QLatin1String("Inter"))
      Log::ui.info("Inter is missing; the interface uses %{public}s", chosen.toStdString());
    return chosen;
  }();
  return name;
}

// Each font is built at its first call and keeps the family found then. Callers share one const
// object and need a copy to vary the size or weight.
#define NORL_FONT(name, pixels, weight)             \
  const QFont& name() {                             \
    static const QFont font = make(pixels, weight); \
    return font;                                    \
  }

// Sizes are whole pixels. Several entries differ in weight alone: body, bodyM and bodyS are all
// 13, going from Normal through Medium to DemiBold.
NORL_FONT(display, 30, QFont::DemiBold)
NORL_FONT(title, 20, QFont::DemiBold)
NORL_FONT(headline, 15, QFont::DemiBold)
NORL_FONT(reading, 14, QFont::Normal)
NORL_FONT(body, 13, QFont::Normal)
NORL_FONT(bodyM, 13, QFont::Medium)
NORL_FONT(bodyS, 13, QFont::DemiBold)
NORL_FONT(caption, 12, QFont::Normal)
NORL_FONT(captionM, 12, QFont::Medium)
NORL_FONT(micro, 11, QFont::DemiBold)
// Drawn through TabularText, which gives its digits one advance.
NORL_FONT(time, 12, QFont::Normal)

#undef NORL_FONT

const QFont& mono() {
  // Built without make(), so it neither depends on family() nor fixes it.
  static const QFont font = [] {
    QFont f(QStringLiteral("DejaVu Sans Mono"));
    // If the named family is missing, the hint and the fixed pitch steer Qt's font matching
    // towards another monospaced face.
    f.setStyleHint(QFont::Monospace);
    f.setFixedPitch(true);
    f.setPixelSize(12);
    return f;
  }();
  return font;
}

}  // namespace F

}  // namespace norl
