// The window's one light theme: the Fusion style, a light palette and one
// application style sheet that maps the colour roles (primary, secondary,
// info, success, warning, danger) in their solid, outline and striped
// variants onto widgets. Widgets never carry colours of their own: they are
// tagged with a role and a variant here, and the style sheet does the rest.
#pragma once

#include <QColor>
#include <QFont>
#include <QPalette>
#include <QString>
#include <QStringList>

#include <optional>

class QAbstractButton;
class QAbstractScrollArea;
class QApplication;
class QCheckBox;
class QLabel;
class QListWidget;
class QProgressBar;
class QWidget;

namespace varnel::gui::theme {

enum class Role { kPrimary, kSecondary, kInfo, kSuccess, kWarning, kDanger };
enum class Variant { kSolid, kOutline, kStriped };

// The colour of a role.
QColor color(Role role);
// Lower-case role name as used in the style sheet ("primary", ...).
QString role_name(Role role);
QString variant_name(Variant variant);

// Installs the theme on the application: Fusion, the light palette, the
// application font (with CJK fallbacks) and the style sheet. Call once, after
// the QApplication exists and before widgets are shown.
void apply(QApplication& app);

QPalette light_palette();
QString application_style_sheet();

// Tags a push button (or tool button) with a colour role and variant
// (kSolid or kOutline).
void style_button(QAbstractButton* button, Role role, Variant variant = Variant::kSolid);
// A check box whose indicator is drawn in the role's colour.
void style_check_box(QCheckBox* box, Role role);
// A label whose text is drawn in the role's colour; no role: the theme's
// ordinary text colour again.
void style_label_text(QLabel* label, std::optional<Role> role);
// A progress bar whose chunk is drawn in the role's colour; kStriped draws
// diagonal stripes.
void style_progress_bar(QProgressBar* bar, Role role, Variant variant = Variant::kStriped);

// Font families tried in order: the named family first, then fonts that
// cover Chinese on Windows, macOS and Linux, then any font of this system
// that covers Simplified Chinese. Needs the QApplication.
QStringList with_cjk_fallbacks(const QString& family);
// A font of the named family (with fallbacks), in points.
QFont font(const QString& family, int point_size, bool bold = false);
// "Microsoft YaHei UI" 9 pt, the tooltip font.
QFont tooltip_font();
// "Consolas" 9 pt with monospaced and CJK fallbacks (bold on request).
QFont monospace_font(int point_size = 9, bool bold = false);

// Dresses a tooltip window's label: pale yellow "#ffffe0", a 1 px solid
// border, 5 px inner margin plus 1 px extra on the left and right, the
// tooltip font and the theme's label text colour.
void style_tooltip_label(QLabel* label);

// Width of one average character ("0") in the widget's font.
int char_width(const QWidget* widget);
// Sets the widget's minimum width to `chars` average characters plus the
// room its style needs around the text.
void set_width_chars(QWidget* widget, int chars);
// Outer height of a multi-line text box (QPlainTextEdit, QTextEdit) that
// shows `lines` lines of its font, frame and document margins included.
int text_box_height(const QAbstractScrollArea* box, int lines);
// Outer width of a multi-line text box that shows `chars` average characters
// per line, frame, margins and vertical scroll bar included.
int text_box_width(const QAbstractScrollArea* box, int chars);

// Outer height of a list box that shows exactly `rows` rows: the height of a
// real row in the list's font and style (sizeHintForRow; measured on a probe
// row while the list is empty), the frame and the row spacing included. Rows must all be of one height (uniform item sizes).
int list_box_height(QListWidget* list, int rows);

}  // namespace varnel::gui::theme
