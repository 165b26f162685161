// Widgets the tabs share:
// - ToolTip: the pale-yellow hint window shown while the pointer rests on a widget;
// - ChoiceComboBox: a read-only combo box whose shown text may be any text;
// - NumberSpinBox: an integer spin box whose typed text is not limited to its range;
// - MaskedTextEdit: a multi-line box that shows every character as a bullet.
#pragma once

#include <optional>
#include <string>

#include <QAbstractSpinBox>
#include <QComboBox>
#include <QObject>
#include <QPlainTextEdit>
#include <QPointer>
#include <QString>

class QLabel;

namespace varnel::gui {

// A hint text in a borderless pale-yellow window, shown while the pointer is
// over `widget`: placed 25 px right of and 20 px below the widget's top-left
// corner (in one-line text fields further by the character box at the
// insertion cursor), wrapped at `width` pixels. At most one tip window is shown
// in the whole program at a time.
//
// Create it with `new ToolTip(widget, text)` and keep no reference: it is a
// child of the widget and lives as long as the widget. A widget carries at
// most one ToolTip; attaching another replaces the first.
class ToolTip : public QObject {
  Q_OBJECT
 public:
  static constexpr int kDefaultWidth = 350;

  ToolTip(QWidget* widget, QString text, int width = kDefaultWidth);
  ~ToolTip() override;

  // The tooltip attached to `widget`, or null.
  static ToolTip* of(const QWidget* widget);
  // The tip window shown anywhere in the program, or null.
  static QWidget* shown_tip_window();

  // Pointer entered the widget: shows the tip unless it is shown already.
  void show_tip(QEvent* event = nullptr);
  // Pointer left the widget or the tip window: destroys the tip window.
  void hide_tip(QEvent* event = nullptr);

  QWidget* widget() const { return widget_; }
  const QString& text() const { return text_; }
  int width() const { return width_; }
  // The tip window while shown, else null.
  QLabel* tooltip() const;

  // Where the tip window's top-left corner goes, in global coordinates.
  QPoint tip_position() const;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QWidget* widget_;
  QString text_;
  int width_;
  // A QWidget pointer: the tip window may be compared while it is being
  // destroyed, when it is no longer a QLabel.
  QPointer<QWidget> tooltip_;
};

// Offset inside a one-line text field (QLineEdit, QComboBox, spin box) of the
// character box at its insertion cursor: the last character's box when the
// cursor stands after the end of a non-empty text, the start of the text area
// in an empty field. Zero for any other widget.
QPoint insertion_char_offset(const QWidget* widget);

// A combo box whose choices come from a list only (nothing can be typed) and
// whose shown text is kept apart from the list, so it can show a value that
// the list lacks. The mouse wheel does nothing over it.
class ChoiceComboBox : public QComboBox {
  Q_OBJECT
 public:
  explicit ChoiceComboBox(QWidget* parent = nullptr);

  QString shown_text() const { return shown_text_; }
  // Shows `text`; emits shown_text_changed when it differs from before.
  void set_shown_text(const QString& text);
  // Replaces the choices; the shown text stays.
  void set_choices(const QStringList& choices);
  QStringList choices() const;
  // Drawn in the placeholder colour while the shown text is empty.
  void set_placeholder(const QString& text);
  QString placeholder() const { return placeholder_; }

 signals:
  // Every change of the shown text, whatever caused it.
  void shown_text_changed(const QString& text);
  // The user picked an entry of the list (also the one already shown).
  void chosen(const QString& text);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;

 private:
  void sync_current_index();

  QString shown_text_;
  QString placeholder_;
};

// Parses the text of a number box: optional white space around a whole or
// decimal number (exponent allowed); a decimal counts as its integer part, cut
// toward zero. nullopt for anything else.
std::optional<long long> parse_whole_number(const QString& text);

// An integer spin box: its arrow buttons and arrow keys step by one within
// [minimum, maximum], but typed text is not limited to the range, nor checked
// at all: number() reads it. The mouse wheel does nothing over it.
class NumberSpinBox : public QAbstractSpinBox {
  Q_OBJECT
 public:
  NumberSpinBox(int minimum, int maximum, QWidget* parent = nullptr);

  int minimum() const { return minimum_; }
  int maximum() const { return maximum_; }
  // The text read as a whole number (see parse_whole_number).
  std::optional<long long> number() const;
  void set_number(long long value);
  void set_text(const QString& text);

  void stepBy(int steps) override;
  QValidator::State validate(QString& input, int& pos) const override;
  void fixup(QString& input) const override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 signals:
  // Every change of the text: typing, stepping, or set_text.
  void text_changed(const QString& text);

 protected:
  StepEnabled stepEnabled() const override;
  void wheelEvent(QWheelEvent* event) override;

 private:
  int minimum_;
  int maximum_;
};

// A plain multi-line text box whose preferred size is given in text units:
// `chars` average characters wide and `lines` lines high (frame, margins and
// scroll bar included). Layouts may still shrink it below that size down to
// its minimum size.
class TextBox : public QPlainTextEdit {
  Q_OBJECT
 public:
  explicit TextBox(QWidget* parent = nullptr);
  void set_preferred_size(int chars, int lines);
  int preferred_chars() const { return chars_; }
  int preferred_lines() const { return lines_; }
  QSize sizeHint() const override;

 private:
  int chars_ = 60;
  int lines_ = 8;
};

// A multi-line text box that shows every character as a bullet while line
// breaks stay line breaks. Typing, deleting, pasting and dropping edit the
// real text behind the bullets; the widget's document only ever holds bullets
// and line breaks. Copy and cut place the real characters of the selection on
// the clipboard. Input methods are off (keys are plain ASCII), so no preedit
// text can show real characters either.
class MaskedTextEdit : public TextBox {
  Q_OBJECT
 public:
  static constexpr char16_t kBullet = u'\u2022';

  explicit MaskedTextEdit(QWidget* parent = nullptr);

  QString real_text() const;
  void set_real_text(const QString& text);

 signals:
  void real_text_changed();
  void key_released();

 protected:
  void keyReleaseEvent(QKeyEvent* event) override;
  QMimeData* createMimeDataFromSelection() const override;

 private:
  void on_contents_change(int position, int removed, int added);
  void on_contents_changed();
  void resync_by_diff(const QString& current);
  void mask_range(int position, int length);

  std::u32string real_;       // the real text; '\n' between lines
  QString masked_snapshot_;   // the document's raw text after the last masking
  bool updating_ = false;
  bool have_change_ = false;
  int change_pos_ = 0, change_removed_ = 0, change_added_ = 0;
};

}  // namespace varnel::gui
