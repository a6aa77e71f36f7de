#pragma once

// The colour and font tokens every screen draws with. A colour token holds the variants of one role
// and picks one at drawing time from the scheme and the two accessibility settings.

#include <QColor>
#include <QFont>

#include <optional>
#include <string_view>

namespace norl {

// What a token resolves against.
struct ColorEnvironment {
  bool dark = false;
  bool increasedContrast = false;
  bool reduceTransparency = false;
  bool operator==(const ColorEnvironment&) const = default;
};

class Token {
 public:
  Token(QColor light, QColor dark, std::optional<QColor> lightContrast = std::nullopt,
        std::optional<QColor> darkContrast = std::nullopt,
        std::optional<QColor> lightOpaque = std::nullopt,
        std::optional<QColor> darkOpaque = std::nullopt);

  // Opaque beats contrast; an absent variant passes to the next step; schemes never mix.
  [[nodiscard]] const QColor& resolve(const ColorEnvironment& env) const {
    const auto& opaque = env.dark ? darkOpaque_ : lightOpaque_;
    if (env.reduceTransparency && opaque) return *opaque;
    const auto& contrast = env.dark ? darkContrast_ : lightContrast_;
    if (env.increasedContrast && contrast) return *contrast;
    return env.dark ? dark_ : light_;
  }

 private:
  QColor light_;
  QColor dark_;
  std::optional<QColor> lightContrast_;
  std::optional<QColor> darkContrast_;
  std::optional<QColor> lightOpaque_;
  std::optional<QColor> darkOpaque_;
};

// The status colour of dots, chips, toasts and row marks. Never stored.
enum class Tone { needs, agent, done, alert, neutral, none };

// The tone's text as QML passes it ("needs", ...); absent for any other text.
[[nodiscard]] std::optional<Tone> toneFromText(std::string_view text);
[[nodiscard]] std::string_view toneText(Tone tone);

// The colour tokens; each is built once, on first use, and shared by every window.
namespace T {
const Token& window();
const Token& card();
const Token& paper();
const Token& raised();
const Token& control();
const Token& glassControl();
const Token& selected();
const Token& sidebarSelected();
const Token& hover();
const Token& segmentOn();
const Token& scrim();
const Token& todayColumn();
const Token& strokeGlass();
const Token& separator();
const Token& gridLine();
const Token& textPrimary();
const Token& textSecondary();
const Token& textTertiary();
const Token& onAccent();
// The fixed accent of this desktop, a plain colour rather than a token.
const QColor& accent();
const Token& accentSoft();
const Token& needs();
const Token& agent();
const Token& agentSoft();
const Token& done();
const Token& alert();
const Token& neutral();
const Token& work();
const Token& personal();
const Token& icloud();
const Token& workSoft();
const Token& personalSoft();
const Token& icloudSoft();
// The token a tone draws with (none draws as neutral).
const Token& tone(Tone tone);
}  // namespace T

// The fonts; the one interface face is loaded by loadInterfaceFont() at start.
namespace F {
// Registers the interface face with Qt's font database; true when it is available. Safe to call
// more than once.
bool loadInterfaceFont();
// The family every font but mono uses.
const QString& family();
const QFont& display();
const QFont& title();
const QFont& headline();
const QFont& reading();
const QFont& body();
const QFont& bodyM();
const QFont& bodyS();
const QFont& caption();
const QFont& captionM();
const QFont& micro();
// Times and counts; TabularText draws it with digits of one advance.
const QFont& time();
const QFont& mono();
}  // namespace F

}  // namespace norl
