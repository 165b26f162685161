/*
 * Turns colour roles into style sheet text, palettes and fonts, and measures widgets in characters
 * and lines. apply() sets style, palette, font and style sheet for the whole application; the
 * style_ functions for buttons, labels and progress bars then tag one widget through dynamic
 * properties and repolish it, so that the selectors built here match. Check boxes and tooltip
 * labels get their colours through their own palette instead, and progress bar stripes are painted
 * by a child widget. The sizing helpers read the widget's font at the moment of the call, so they
 * belong after the font and style are set.
 */
#include "gui/theme.h"

#include <array>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QEvent>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QLabel>
#include <QListWidget>
#include <QScrollBar>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QStyle>
#include <QStyleFactory>
#include <QTextDocument>
#include <QTextEdit>

namespace varnel::gui::theme {
namespace {

// application_style_sheet() loops over this list, so a role missing here would have a colour and a
// name but no style sheet rules.
constexpr std::array kRoles = {Role::kPrimary, Role::kSecondary, Role::kInfo,
                               Role::kSuccess, Role::kWarning, Role::kDanger};

// Neutral colours of the light theme.
constexpr auto kWindow = "#f5f6f8";
constexpr auto kBase = "#ffffff";
constexpr auto kText = "#212529";
constexpr auto kMutedText = "#6c757d";
constexpr auto kBorder = "#ced4da";
constexpr auto kGroupBorder = "#d5d9de";
constexpr auto kDisabledText = "#a3a9b0";
constexpr auto kDisabledBack = "#eef0f2";
constexpr auto kTrough = "#e9ecef";

// The style sheet selectors spell these two property names out literally. Renaming one here
// without changing the selectors leaves tagged widgets unstyled, with no error.
const char* const kRoleProperty = "varnelRole";
const char* const kVariantProperty = "varnelVariant";

QString hex(const QColor& c) { return c.name(QColor::HexRgb); }

// The role colour mixed with white: `amount` 0 gives white, 1 the colour.
QColor tint(const QColor& c, double amount) {
  // Works on each channel alone and drops the fraction: a red of 47 at amount 0.45 gives 255 - 208
  // * 0.45 = 161.4, so 161.
  auto mix = [&](int v) { return static_cast<int>(255 - (255 - v) * amount); };
  return QColor(mix(c.red()), mix(c.green()), mix(c.blue()));
}

// Qt matches property selectors when a widget is polished, so changing a dynamic property
// afterwards has no visible effect by itself. Unpolishing and polishing again makes the style
// sheet look at the new values.
void repolish(QWidget* w) {
  w->style()->unpolish(w);
  w->style()->polish(w);
  w->update();
}

// Builds the rules for one role in both button variants. The state rules of a variant have equal
// weight in the style sheet, so a later one wins where two apply, and their order is part of the
// design.
QString button_rules(Role role) {
  const QString r = role_name(role);
  const QColor c = color(role);
  const QString sel_solid =
      QStringLiteral("QPushButton[varnelRole=\"%1\"][varnelVariant=\"solid\"]").arg(r);
  const QString sel_outline =
      QStringLiteral("QPushButton[varnelRole=\"%1\"][varnelVariant=\"outline\"]").arg(r);
  QString css;
  // Focus comes after hover, so a focused button keeps its darker border under the mouse, while
  // pressed and disabled override both. The arguments are filled in by number, and %2 serves both
  // background and border.
  css += QStringLiteral(
             "%1 { color: #ffffff; background-color: %2; border: 1px solid %2; border-radius: 4px;"
             " padding: 5px 14px; }\n"
             "%1:hover { background-color: %3; border-color: %3; }\n"
             "%1:focus { border-color: %4; }\n"
             "%1:pressed { background-color: %4; border-color: %4; }\n"
             "%1:disabled { color: #ffffff; background-color: %5; border-color: %5; }\n")
             .arg(sel_solid, hex(c), hex(c.darker(112)), hex(c.darker(130)), hex(tint(c, 0.45)));
  // Here hover follows focus, the other way round from the solid rules, so that a focused button
  // still fills with the role colour under the mouse instead of keeping the pale focus tint.
  css += QStringLiteral(
             "%1 { color: %2; background-color: %6; border: 1px solid %2; border-radius: 4px;"
             " padding: 4px 12px; }\n"
             "%1:focus { background-color: %3; }\n"
             "%1:hover { color: #ffffff; background-color: %2; }\n"
             "%1:pressed { color: #ffffff; background-color: %4; border-color: %4; }\n"
             "%1:disabled { color: %5; border-color: %5; background-color: %7; }\n")
             .arg(sel_outline, hex(c), hex(tint(c, 0.12)), hex(c.darker(125)), kDisabledText, kBase,
                  kDisabledBack);
  return css;
}

// Diagonal stripes drawn over the filled part of a tagged progress bar. A
// child widget, so any QProgressBar can be striped without subclassing it.
class StripeOverlay : public QWidget {
 public:
  // The bar becomes the Qt parent and so deletes the overlay with itself. Mouse events pass
  // through to the bar, and without a system background the bar stays visible between the stripes.
  // show() is needed because a child added to a bar already on screen stays hidden otherwise.
  explicit StripeOverlay(QProgressBar* bar) : QWidget(bar), bar_(bar) {
    setObjectName(QStringLiteral("varnelStripeOverlay"));
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    setGeometry(bar->rect());
    bar->installEventFilter(this);
    show();
  }

 protected:
  // No layout manages the overlay, so it follows the bar's size by watching its resize events.
  // Returning false lets the bar handle the event as well.
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == bar_ && event->type() == QEvent::Resize) setGeometry(bar_->rect());
    return false;
  }

  void paintEvent(QPaintEvent*) override {
    const int span = bar_->maximum() - bar_->minimum();
    // A span of zero is Qt's busy indicator (minimum equal to maximum). It has no filled part to
    // stripe, and going on would divide by zero below.
    if (span <= 0 || bar_->value() <= bar_->minimum()) return;
    // The chunk lies inside the bar's 1 px border.
    QRect inner = rect().adjusted(1, 1, -1, -1);
    const double fraction = double(bar_->value() - bar_->minimum()) / span;
    // Rounds to the nearest pixel: a bar 200 px wide leaves 198 px inside the border, and value 25
    // of 0 to 100 gives 49.5 + 0.5, so 50 px.
    inner.setWidth(static_cast<int>(inner.width() * fraction + 0.5));
    if (inner.width() <= 0) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath clip;
    // The 3 px radius equals the chunk's border-radius in the style sheet, which keeps stripes out
    // of the rounded corners.
    clip.addRoundedRect(inner, 3, 3);
    p.setClipPath(clip);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(255, 255, 255, 60));
    const int h = inner.height();
    const int stripe = 10;
    // Each stripe is 10 px wide with a 10 px gap and leans right by the full height h, which makes
    // 45 degrees. Starting h to the left of the chunk lets stripes that enter at the top left
    // corner be drawn too; the clip path cuts off what sticks out.
    for (int x = inner.left() - h; x < inner.right() + h; x += 2 * stripe) {
      QPolygon poly;
      // QRect::bottom() is the last row inside the rectangle, so the + 1 takes the stripe down to
      // the lower edge.
      poly << QPoint(x, inner.bottom() + 1) << QPoint(x + stripe, inner.bottom() + 1)
           << QPoint(x + stripe + h, inner.top()) << QPoint(x + h, inner.top());
      p.drawPolygon(poly);
    }
  }

 private:
  QProgressBar* bar_;
};

}  // namespace

QColor color(Role role) {
  switch (role) {
    case Role::kPrimary: return QColor("#2f7de1");
    case Role::kSecondary: return QColor("#6c757d");
    case Role::kInfo: return QColor("#1595b0");
    case Role::kSuccess: return QColor("#27a046");
    case Role::kWarning: return QColor("#e08a00");
    case Role::kDanger: return QColor("#d9363e");
  }
  // Reached only by a value outside the enum, which then gets the ordinary text colour.
  return QColor(kText);
}

// These names end up both in the widget property and in the selectors, so both sides must take
// them from here.
QString role_name(Role role) {
  switch (role) {
    case Role::kPrimary: return QStringLiteral("primary");
    case Role::kSecondary: return QStringLiteral("secondary");
    case Role::kInfo: return QStringLiteral("info");
    case Role::kSuccess: return QStringLiteral("success");
    case Role::kWarning: return QStringLiteral("warning");
    case Role::kDanger: return QStringLiteral("danger");
  }
  return {};
}

QString variant_name(Variant variant) {
  switch (variant) {
    case Variant::kSolid: return QStringLiteral("solid");
    case Variant::kOutline: return QStringLiteral("outline");
    case Variant::kStriped: return QStringLiteral("striped");
  }
  return {};
}

// Setting a colour without naming a group writes it to the active, inactive and disabled groups
// alike. The disabled colours must therefore be set last, or the general ones would overwrite
// them.
QPalette light_palette() {
  QPalette p;
  const QColor window(kWindow), base(kBase), text(kText), primary = color(Role::kPrimary);
  p.setColor(QPalette::Window, window);
  p.setColor(QPalette::WindowText, text);
  p.setColor(QPalette::Base, base);
  p.setColor(QPalette::AlternateBase, QColor("#f1f3f5"));
  p.setColor(QPalette::Text, text);
  p.setColor(QPalette::Button, QColor("#f8f9fa"));
  p.setColor(QPalette::ButtonText, text);
  p.setColor(QPalette::BrightText, Qt::white);
  p.setColor(QPalette::Highlight, primary);
  p.setColor(QPalette::HighlightedText, Qt::white);
  p.setColor(QPalette::ToolTipBase, QColor("#ffffe0"));
  p.setColor(QPalette::ToolTipText, text);
  p.setColor(QPalette::PlaceholderText, QColor(kMutedText));
  p.setColor(QPalette::Link, primary);
  p.setColor(QPalette::Light, Qt::white);
  p.setColor(QPalette::Midlight, QColor("#e3e6e9"));
  p.setColor(QPalette::Mid, QColor("#c4c9cf"));
  p.setColor(QPalette::Dark, QColor("#9aa1a9"));
  p.setColor(QPalette::Shadow, QColor("#70777f"));
  for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
    p.setColor(QPalette::Disabled, role, QColor(kDisabledText));
  }
  p.setColor(QPalette::Disabled, QPalette::Base, QColor(kDisabledBack));
  p.setColor(QPalette::Disabled, QPalette::Button, QColor(kDisabledBack));
  return p;
}

QString application_style_sheet() {
  QString css;
  // The top margin makes room for the title, which is placed relative to the margin and so sits on
  // the frame's upper edge.
  css += QStringLiteral(
             "QGroupBox { border: 1px solid %1; border-radius: 5px; margin-top: 0.8em;"
             " background-color: %2; }\n"
             "QGroupBox::title { subcontrol-origin: margin; subcontrol-position: top left;"
             " left: 10px; padding: 0 4px; color: %3; }\n")
             .arg(kGroupBorder, kBase, kText);
  for (Role role : kRoles) css += button_rules(role);
  for (Role role : kRoles) {
    const QColor c = color(role);
    // Bars are matched by role alone. The variant changes nothing in the style sheet, since the
    // stripes come from the overlay widget.
    css += QStringLiteral(
               "QProgressBar[varnelRole=\"%1\"] { border: 1px solid %2; border-radius: 4px;"
               " background-color: %3; text-align: center; color: %4; min-height: 18px; }\n"
               "QProgressBar[varnelRole=\"%1\"]::chunk { background-color: %5; border-radius: 3px; }\n")
               .arg(role_name(role), kBorder, kTrough, kText, hex(c));
    css += QStringLiteral("QLabel[varnelRole=\"%1\"] { color: %2; }\n").arg(role_name(role), hex(c));
  }
  return css;
}

void apply(QApplication& app) {
  // QApplication takes ownership of the style. If the factory cannot create Fusion, the current
  // style stays and the remaining steps still apply.
  if (QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion"))) app.setStyle(fusion);
  app.setPalette(light_palette());
  // Starts from the application's current font, so outside Windows the platform's own point size
  // is kept and only the families change.
  QFont f = app.font();
  f.setFamilies(with_cjk_fallbacks(QStringLiteral("Microsoft YaHei UI")));
#ifdef _WIN32
  f.setPointSize(9);
#endif
  app.setFont(f);
  app.setStyleSheet(application_style_sheet());
}

void style_button(QAbstractButton* button, Role role, Variant variant) {
  // button_rules() writes selectors for solid and outline only, so a button tagged as striped
  // would match none of them.
  if (variant == Variant::kStriped) variant = Variant::kSolid;  // stripes are for bars only
  button->setProperty(kRoleProperty, role_name(role));
  button->setProperty(kVariantProperty, variant_name(variant));
  button->setCursor(Qt::PointingHandCursor);
  repolish(button);
}

void style_check_box(QCheckBox* box, Role role) {
  // Fusion draws the check mark in the Text colour and the box edge in a
  // shade of Highlight.
  QPalette p = box->palette();
  p.setColor(QPalette::Text, color(role));
  p.setColor(QPalette::Highlight, color(role));
  box->setPalette(p);
  box->setProperty(kRoleProperty, role_name(role));
}

void style_label_text(QLabel* label, std::optional<Role> role) {
  // Without a role the property equals none of the role names, so no label selector matches and
  // the colour falls back to the palette.
  label->setProperty(kRoleProperty, role ? role_name(*role) : QString());
  repolish(label);
}

// Can be called again on the same bar to change role or variant. The overlay is looked up by its
// object name, so a bar never gets a second one, and leaving the striped variant deletes it.
void style_progress_bar(QProgressBar* bar, Role role, Variant variant) {
  bar->setProperty(kRoleProperty, role_name(role));
  bar->setProperty(kVariantProperty, variant_name(variant));
  auto* overlay = bar->findChild<QWidget*>(QStringLiteral("varnelStripeOverlay"),
                                           Qt::FindDirectChildrenOnly);
  if (variant == Variant::kStriped && !overlay) {
    new StripeOverlay(bar);
  } else if (variant != Variant::kStriped && overlay) {
    delete overlay;
  }
  repolish(bar);
  // Looked up afresh because the pointer from above is null after a creation and dangling after a
  // deletion.
  if (auto* o = bar->findChild<QWidget*>(QStringLiteral("varnelStripeOverlay"),
                                         Qt::FindDirectChildrenOnly)) {
    o->update();
  }
}

namespace {

// A family of this system's fonts that draws Simplified Chinese when none of
// the known ones is installed (a Windows without Microsoft YaHei, a Linux
// with another CJK font); empty when the system has none at all. Looked up
// once: the font database does not change while the program runs.
const QString& system_cjk_family() {
  // The first call settles the result for the rest of the run, an empty one included, and callers
  // may keep the reference because the string is static.
  static const QString family = [] {
    const QStringList installed = QFontDatabase::families();
    for (const QString& f : QFontDatabase::families(QFontDatabase::SimplifiedChinese)) {
      if (!QFontDatabase::isPrivateFamily(f) && installed.contains(f)) return f;
    }
    return QString();
  }();
  return family;
}

}  // namespace

// Builds the list without duplicates: "SimSun" gives SimSun, Microsoft YaHei UI, Microsoft YaHei,
// DengXian, PingFang SC and so on, with SimSun only at the front. The family found on this system
// goes last, and only if it is not already listed.
QStringList with_cjk_fallbacks(const QString& family) {
  QStringList families{family};
  // Windows' Chinese fonts from the newest to the oldest (DengXian since
  // Windows 10, SimSun everywhere), then macOS's and Linux's.
  for (const char* f : {"Microsoft YaHei UI", "Microsoft YaHei", "DengXian", "SimSun", "PingFang SC",
                        "Hiragino Sans GB", "Noto Sans CJK SC", "Source Han Sans SC",
                        "WenQuanYi Micro Hei", "WenQuanYi Zen Hei"}) {
    if (!families.contains(QLatin1String(f))) families << QString::fromLatin1(f);
  }
  if (const QString& found = system_cjk_family(); !found.isEmpty() && !families.contains(found)) {
    families << found;
  }
  return families;
}

QFont font(const QString& family, int point_size, bool bold) {
  QFont f;
  f.setFamilies(with_cjk_fallbacks(family));
  f.setPointSize(point_size);
  f.setWeight(bold ? QFont::Bold : QFont::Normal);
  return f;
}

QFont tooltip_font() { return font(QStringLiteral("Microsoft YaHei UI"), 9); }

QFont monospace_font(int point_size, bool bold) {
  QFont f = font(QStringLiteral("Consolas"), point_size, bold);
  QStringList families = f.families();
  // Both names go in at position 1, so the one inserted second ends up first: Consolas, Menlo,
  // DejaVu Sans Mono, then the Chinese fonts. The monospaced fonts must precede the Chinese ones,
  // which also hold Latin letters and would otherwise supply them.
  families.insert(1, QStringLiteral("DejaVu Sans Mono"));
  families.insert(1, QStringLiteral("Menlo"));
  f.setFamilies(families);
  f.setStyleHint(QFont::Monospace);
  return f;
}

void style_tooltip_label(QLabel* label) {
  label->setFrameStyle(QFrame::Box | QFrame::Plain);
  label->setLineWidth(1);
  label->setContentsMargins(6, 5, 6, 5);
  QPalette p = label->palette();
  p.setColor(QPalette::Window, QColor("#ffffe0"));
  p.setColor(QPalette::WindowText, QColor(kText));
  label->setPalette(p);
  // A label does not paint its Window colour by itself; without this the yellow would not show.
  label->setAutoFillBackground(true);
  label->setFont(tooltip_font());
}

int char_width(const QWidget* widget) {
  return widget->fontMetrics().horizontalAdvance(QLatin1Char('0'));
}

// Polishing first makes sure the style sheet's font and padding count in the measurement. For a
// button with text, the room around the text is its size hint less the text's own width: a hint of
// 90 with 60 of text leaves 30, so 10 characters of 7 px give 100. Other widgets get no extra, but
// the result never falls below the minimum size hint.
void set_width_chars(QWidget* widget, int chars) {
  widget->ensurePolished();
  int extra = 0;
  if (auto* button = qobject_cast<QAbstractButton*>(widget); button && !button->text().isEmpty()) {
    extra = button->sizeHint().width() - button->fontMetrics().horizontalAdvance(button->text());
  }
  widget->setMinimumWidth(std::max(chars * char_width(widget) + std::max(extra, 0),
                                   widget->minimumSizeHint().width()));
}

// QPlainTextEdit and QTextEdit share no base class that offers document(), so each needs its own
// cast. Any other scroll area counts as having no document margin.
static int document_margin(const QAbstractScrollArea* box) {
  if (auto* plain = qobject_cast<const QPlainTextEdit*>(box)) {
    return static_cast<int>(plain->document()->documentMargin());
  }
  if (auto* rich = qobject_cast<const QTextEdit*>(box)) {
    return static_cast<int>(rich->document()->documentMargin());
  }
  return 0;
}

// With 5 lines of 16 px, a document margin of 4 and contents margins of 1, this is 80 + 8 + 2 + 2
// = 92. The document margin counts twice, for top and bottom.
int text_box_height(const QAbstractScrollArea* box, int lines) {
  const QMargins m = box->contentsMargins();
  return lines * box->fontMetrics().lineSpacing() + 2 * document_margin(box) + m.top() +
         m.bottom() + 2;
}

int text_box_width(const QAbstractScrollArea* box, int chars) {
  const QMargins m = box->contentsMargins();
  // The scroll bar's width is added whether or not it is showing, so the text keeps its full width
  // when the bar appears.
  const int scroll = box->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, box);
  return chars * char_width(box) + 2 * document_margin(box) + m.left() + m.right() + scroll + 2;
}

// Measures only row 0. With a row of 18 px, spacing 1 and margins of 1, 6 rows take 6 * (18 + 2) +
// 2 = 122. Spacing counts twice per row because the view pads items on both sides.
int list_box_height(QListWidget* list, int rows) {
  list->ensurePolished();
  int row = 0;
  if (list->count() > 0) {
    row = list->sizeHintForRow(0);
  } else {
    // Latin and Chinese text, as paths hold both.
    list->addItem(QStringLiteral("Xg/汉化.zip"));
    row = list->sizeHintForRow(0);
    // takeItem() hands the item over to the caller, so it must be deleted here.
    delete list->takeItem(0);
  }
  // The contents margins hold the frame.
  const QMargins m = list->contentsMargins();
  int height = rows * (row + 2 * list->spacing()) + m.top() + m.bottom();
  // Only a bar that is always on is counted; one that appears as needed takes its height from the
  // rows.
  if (list->horizontalScrollBarPolicy() == Qt::ScrollBarAlwaysOn) {
    height += list->horizontalScrollBar()->sizeHint().height();
  }
  return height;
}

}  // namespace varnel::gui::theme
