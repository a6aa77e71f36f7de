#pragma once

// The tokens as QML sees them: one singleton, T, holding every colour resolved for the current
// environment, the fonts, and the small lookups the components share (symbols, key labels).

#include <QtQml/qqmlregistration.h>
#include <QColor>
#include <QFont>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QVariantMap>

#include "app/design/Token.h"

class QQmlEngine;
class QJSEngine;

namespace norl {

class DesignTokens : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(T)
  QML_SINGLETON

  Q_PROPERTY(bool dark READ dark WRITE setDark NOTIFY changed)
  Q_PROPERTY(
      bool increasedContrast READ increasedContrast WRITE setIncreasedContrast NOTIFY changed)
  Q_PROPERTY(
      bool reduceTransparency READ reduceTransparency WRITE setReduceTransparency NOTIFY changed)
  // Screens drawn for screenshots: flat fills, fixed text, no live controls or animation.
  Q_PROPERTY(bool snapshotMode READ snapshotMode WRITE setSnapshotMode NOTIFY snapshotModeChanged)
  // The desktop asks for less motion: repeating animations stand still.
  Q_PROPERTY(bool reduceMotion READ reduceMotion WRITE setReduceMotion NOTIFY reduceMotionChanged)
  // Glass and materials are drawn only when neither snapshot mode nor Reduce transparency is on.
  Q_PROPERTY(bool flat READ flat NOTIFY flatChanged)
  Q_PROPERTY(QColor window READ window NOTIFY changed)
  Q_PROPERTY(QColor card READ card NOTIFY changed)
  Q_PROPERTY(QColor paper READ paper NOTIFY changed)
  Q_PROPERTY(QColor raised READ raised NOTIFY changed)
  Q_PROPERTY(QColor control READ control NOTIFY changed)
  Q_PROPERTY(QColor glassControl READ glassControl NOTIFY changed)
  Q_PROPERTY(QColor selected READ selected NOTIFY changed)
  Q_PROPERTY(QColor sidebarSelected READ sidebarSelected NOTIFY changed)
  Q_PROPERTY(QColor hover READ hover NOTIFY changed)
  Q_PROPERTY(QColor segmentOn READ segmentOn NOTIFY changed)
  Q_PROPERTY(QColor scrim READ scrim NOTIFY changed)
  Q_PROPERTY(QColor todayColumn READ todayColumn NOTIFY changed)
  Q_PROPERTY(QColor strokeGlass READ strokeGlass NOTIFY changed)
  Q_PROPERTY(QColor separator READ separator NOTIFY changed)
  Q_PROPERTY(QColor gridLine READ gridLine NOTIFY changed)
  Q_PROPERTY(QColor textPrimary READ textPrimary NOTIFY changed)
  Q_PROPERTY(QColor textSecondary READ textSecondary NOTIFY changed)
  Q_PROPERTY(QColor textTertiary READ textTertiary NOTIFY changed)
  Q_PROPERTY(QColor onAccent READ onAccent NOTIFY changed)
  Q_PROPERTY(QColor accentSoft READ accentSoft NOTIFY changed)
  Q_PROPERTY(QColor needs READ needs NOTIFY changed)
  Q_PROPERTY(QColor agent READ agent NOTIFY changed)
  Q_PROPERTY(QColor agentSoft READ agentSoft NOTIFY changed)
  Q_PROPERTY(QColor done READ done NOTIFY changed)
  Q_PROPERTY(QColor alert READ alert NOTIFY changed)
  Q_PROPERTY(QColor neutral READ neutral NOTIFY changed)
  Q_PROPERTY(QColor work READ work NOTIFY changed)
  Q_PROPERTY(QColor personal READ personal NOTIFY changed)
  Q_PROPERTY(QColor icloud READ icloud NOTIFY changed)
  Q_PROPERTY(QColor workSoft READ workSoft NOTIFY changed)
  Q_PROPERTY(QColor personalSoft READ personalSoft NOTIFY changed)
  Q_PROPERTY(QColor icloudSoft READ icloudSoft NOTIFY changed)
  Q_PROPERTY(QColor accent READ accent CONSTANT)
  // Tone text ("needs", ..., "none") to its colour; account colour text to its colour.
  Q_PROPERTY(QVariantMap tones READ tones NOTIFY changed)
  Q_PROPERTY(QVariantMap accounts READ accounts NOTIFY changed)
  // Source kind text to its tile: { symbol, fill, tint }.
  Q_PROPERTY(QVariantMap sourceTiles READ sourceTiles NOTIFY changed)
  Q_PROPERTY(QFont display READ display CONSTANT)
  Q_PROPERTY(QFont title READ title CONSTANT)
  Q_PROPERTY(QFont headline READ headline CONSTANT)
  Q_PROPERTY(QFont reading READ reading CONSTANT)
  Q_PROPERTY(QFont body READ body CONSTANT)
  Q_PROPERTY(QFont bodyM READ bodyM CONSTANT)
  Q_PROPERTY(QFont bodyS READ bodyS CONSTANT)
  Q_PROPERTY(QFont caption READ caption CONSTANT)
  Q_PROPERTY(QFont captionM READ captionM CONSTANT)
  Q_PROPERTY(QFont micro READ micro CONSTANT)
  Q_PROPERTY(QFont time READ time CONSTANT)
  Q_PROPERTY(QFont mono READ mono CONSTANT)
  // The owner's own avatar text.
  Q_PROPERTY(QString ownerMonogram READ ownerMonogram CONSTANT)

 public:
  // The one instance of the process; QML gets the same one.
  static DesignTokens& shared();
  static DesignTokens* create(QQmlEngine* qml, QJSEngine* js);

  [[nodiscard]] const ColorEnvironment& environment() const { return env_; }
  void setEnvironment(const ColorEnvironment& env);
  [[nodiscard]] bool dark() const { return env_.dark; }
  [[nodiscard]] bool increasedContrast() const { return env_.increasedContrast; }
  [[nodiscard]] bool reduceTransparency() const { return env_.reduceTransparency; }
  [[nodiscard]] bool snapshotMode() const { return snapshotMode_; }
  [[nodiscard]] bool flat() const { return snapshotMode_ || env_.reduceTransparency; }
  void setDark(bool on);
  void setIncreasedContrast(bool on);
  void setReduceTransparency(bool on);
  void setSnapshotMode(bool on);
  [[nodiscard]] bool reduceMotion() const { return reduceMotion_; }
  void setReduceMotion(bool on);

  [[nodiscard]] QColor window() const { return T::window().resolve(env_); }
  [[nodiscard]] QColor card() const { return T::card().resolve(env_); }
  [[nodiscard]] QColor paper() const { return T::paper().resolve(env_); }
  [[nodiscard]] QColor raised() const { return T::raised().resolve(env_); }
  [[nodiscard]] QColor control() const { return T::control().resolve(env_); }
  [[nodiscard]] QColor glassControl() const { return T::glassControl().resolve(env_); }
  [[nodiscard]] QColor selected() const { return T::selected().resolve(env_); }
  [[nodiscard]] QColor sidebarSelected() const { return T::sidebarSelected().resolve(env_); }
  [[nodiscard]] QColor hover() const { return T::hover().resolve(env_); }
  [[nodiscard]] QColor segmentOn() const { return T::segmentOn().resolve(env_); }
  [[nodiscard]] QColor scrim() const { return T::scrim().resolve(env_); }
  [[nodiscard]] QColor todayColumn() const { return T::todayColumn().resolve(env_); }
  [[nodiscard]] QColor strokeGlass() const { return T::strokeGlass().resolve(env_); }
  [[nodiscard]] QColor separator() const { return T::separator().resolve(env_); }
  [[nodiscard]] QColor gridLine() const { return T::gridLine().resolve(env_); }
  [[nodiscard]] QColor textPrimary() const { return T::textPrimary().resolve(env_); }
  [[nodiscard]] QColor textSecondary() const { return T::textSecondary().resolve(env_); }
  [[nodiscard]] QColor textTertiary() const { return T::textTertiary().resolve(env_); }
  [[nodiscard]] QColor onAccent() const { return T::onAccent().resolve(env_); }
  [[nodiscard]] QColor accentSoft() const { return T::accentSoft().resolve(env_); }
  [[nodiscard]] QColor needs() const { return T::needs().resolve(env_); }
  [[nodiscard]] QColor agent() const { return T::agent().resolve(env_); }
  [[nodiscard]] QColor agentSoft() const { return T::agentSoft().resolve(env_); }
  [[nodiscard]] QColor done() const { return T::done().resolve(env_); }
  [[nodiscard]] QColor alert() const { return T::alert().resolve(env_); }
  [[nodiscard]] QColor neutral() const { return T::neutral().resolve(env_); }
  [[nodiscard]] QColor work() const { return T::work().resolve(env_); }
  [[nodiscard]] QColor personal() const { return T::personal().resolve(env_); }
  [[nodiscard]] QColor icloud() const { return T::icloud().resolve(env_); }
  [[nodiscard]] QColor workSoft() const { return T::workSoft().resolve(env_); }
  [[nodiscard]] QColor personalSoft() const { return T::personalSoft().resolve(env_); }
  [[nodiscard]] QColor icloudSoft() const { return T::icloudSoft().resolve(env_); }
  [[nodiscard]] QColor accent() const { return T::accent(); }
  [[nodiscard]] QVariantMap tones() const;
  [[nodiscard]] QVariantMap accounts() const;
  [[nodiscard]] QVariantMap sourceTiles() const;
  [[nodiscard]] QFont display() const { return F::display(); }
  [[nodiscard]] QFont title() const { return F::title(); }
  [[nodiscard]] QFont headline() const { return F::headline(); }
  [[nodiscard]] QFont reading() const { return F::reading(); }
  [[nodiscard]] QFont body() const { return F::body(); }
  [[nodiscard]] QFont bodyM() const { return F::bodyM(); }
  [[nodiscard]] QFont bodyS() const { return F::bodyS(); }
  [[nodiscard]] QFont caption() const { return F::caption(); }
  [[nodiscard]] QFont captionM() const { return F::captionM(); }
  [[nodiscard]] QFont micro() const { return F::micro(); }
  [[nodiscard]] QFont time() const { return F::time(); }
  [[nodiscard]] QFont mono() const { return F::mono(); }
  [[nodiscard]] QString ownerMonogram() const { return QStringLiteral("Me"); }

  // The symbol name a context chip draws for its icon key.
  Q_INVOKABLE QString contextSymbol(const QString& icon) const;
  // The image of a symbol name drawn in a colour, for an Image's source.
  Q_INVOKABLE QUrl symbolUrl(const QString& symbol, const QColor& color) const;
  // This desktop's words for key glyphs in a text ("⌘K" gives "Ctrl+K").
  Q_INVOKABLE QString keys(const QString& text) const;
  // What a screen reader says for an element that shows these texts (one part or several).
  Q_INVOKABLE QString spoken(const QStringList& parts) const;
  // What a field shows in snapshot mode for a non-empty text.
  Q_INVOKABLE QString snapshotText(const QString& text, bool secure) const;

 Q_SIGNALS:
  void changed();
  void snapshotModeChanged();
  void reduceMotionChanged();
  void flatChanged();

 private:
  DesignTokens() = default;
  ColorEnvironment env_;
  bool snapshotMode_ = false;
  bool reduceMotion_ = false;
};

}  // namespace norl
