#include "gui/custom_widgets.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <QEvent>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QSignalBlocker>
#include <QStyleOptionComboBox>
#include <QStyleOptionSpinBox>
#include <QStylePainter>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QWheelEvent>

#include "gui/theme.h"
#include "utils/text.h"

namespace varnel::gui {

// ---------------------------------------------------------------- ToolTip --

namespace {

// The one tip window of the program.
QPointer<ToolTip> g_shown_tip;

const char* const kTipObjectName = "varnelToolTip";

// Width of the last character of `s` (a surrogate pair counts as one).
int last_char_advance(const QFontMetrics& fm, const QString& s) {
  if (s.isEmpty()) return 0;
  const qsizetype n = s.size();
  const qsizetype len = (n >= 2 && s[n - 1].isLowSurrogate() && s[n - 2].isHighSurrogate()) ? 2 : 1;
  return fm.horizontalAdvance(s.right(len));
}

QPoint line_edit_offset(const QLineEdit* edit) {
  // The cursor rectangle reaches a few pixels to both sides of the cursor
  // line; its middle is the line, which is the left edge of the character
  // that follows the cursor.
  const QRect r = edit->inputMethodQuery(Qt::ImCursorRectangle).toRect();
  int x = r.left() + r.width() / 2;
  const QString shown = edit->displayText();
  if (!shown.isEmpty() && edit->cursorPosition() >= shown.size()) {
    x -= last_char_advance(edit->fontMetrics(), shown);
  }
  return QPoint(x, r.top());
}

QPoint combo_offset(const QComboBox* combo, const QString& shown) {
  QStyleOptionComboBox opt;
  opt.initFrom(combo);
  opt.editable = false;
  opt.frame = combo->hasFrame();
  opt.currentText = shown;
  const QRect field =
      combo->style()->subControlRect(QStyle::CC_ComboBox, &opt, QStyle::SC_ComboBoxEditField, combo);
  const QFontMetrics fm = combo->fontMetrics();
  // A read-only combo box has no cursor of its own; it stands after the text.
  int x = field.left();
  if (!shown.isEmpty()) x += fm.horizontalAdvance(shown) - last_char_advance(fm, shown);
  const int y = field.top() + std::max(0, (field.height() - fm.height()) / 2);
  return QPoint(x, y);
}

}  // namespace

QPoint insertion_char_offset(const QWidget* widget) {
  if (auto* choice = qobject_cast<const ChoiceComboBox*>(widget)) {
    const QString shown =
        choice->shown_text().isEmpty() ? choice->placeholder() : choice->shown_text();
    return combo_offset(choice, shown);
  }
  if (auto* combo = qobject_cast<const QComboBox*>(widget)) {
    if (const QLineEdit* edit = combo->lineEdit()) return edit->pos() + line_edit_offset(edit);
    return combo_offset(combo, combo->currentText());
  }
  if (auto* edit = qobject_cast<const QLineEdit*>(widget)) return line_edit_offset(edit);
  if (auto* spin = qobject_cast<const QAbstractSpinBox*>(widget)) {
    if (auto* edit = spin->findChild<const QLineEdit*>()) return edit->pos() + line_edit_offset(edit);
  }
  return QPoint(0, 0);
}

ToolTip::ToolTip(QWidget* widget, QString text, int width)
    : QObject(widget), widget_(widget), text_(std::move(text)), width_(width) {
  for (ToolTip* other : widget->findChildren<ToolTip*>(QString(), Qt::FindDirectChildrenOnly)) {
    if (other != this) delete other;
  }
  setObjectName(QLatin1String(kTipObjectName));
  widget->installEventFilter(this);
}

ToolTip::~ToolTip() { delete tooltip_.data(); }

QLabel* ToolTip::tooltip() const { return qobject_cast<QLabel*>(tooltip_.data()); }

ToolTip* ToolTip::of(const QWidget* widget) {
  return widget->findChild<ToolTip*>(QString(), Qt::FindDirectChildrenOnly);
}

QWidget* ToolTip::shown_tip_window() { return g_shown_tip ? g_shown_tip->tooltip() : nullptr; }

QPoint ToolTip::tip_position() const {
  return widget_->mapToGlobal(QPoint(0, 0)) + QPoint(25, 20) + insertion_char_offset(widget_);
}

void ToolTip::show_tip(QEvent*) {
  if (tooltip_) return;
  if (g_shown_tip && g_shown_tip != this) g_shown_tip->hide_tip();

  // A window of its own that the window manager leaves alone; the pointer
  // passes through it, so a tip that opens under the pointer does not make
  // the pointer "leave" the widget and the tip flicker.
  auto* label = new QLabel(widget_, Qt::ToolTip | Qt::FramelessWindowHint |
                                        Qt::WindowTransparentForInput);
  label->setObjectName(QStringLiteral("varnelTipWindow"));
  label->setAttribute(Qt::WA_ShowWithoutActivating);
  theme::style_tooltip_label(label);
  label->setTextFormat(Qt::PlainText);
  label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  label->setText(text_);

  const QFontMetrics fm(label->font());
  int natural = 0;
  for (const QString& line : text_.split(QLatin1Char('\n'))) {
    natural = std::max(natural, fm.horizontalAdvance(line));
  }
  // Room around the text area: the inner margins (the frame lies in them).
  const int chrome = label->width() - label->contentsRect().width();
  if (natural > width_) {
    label->setWordWrap(true);
    const int w = width_ + chrome;
    label->resize(w, label->heightForWidth(w));
  } else {
    label->resize(label->sizeHint());
  }
  label->move(tip_position());
  label->installEventFilter(this);
  tooltip_ = label;
  g_shown_tip = this;
  label->show();
}

void ToolTip::hide_tip(QEvent*) {
  if (QWidget* window = tooltip_.data()) {
    tooltip_.clear();
    window->hide();
    window->deleteLater();
  }
  if (g_shown_tip == this) g_shown_tip.clear();
}

bool ToolTip::eventFilter(QObject* watched, QEvent* event) {
  if (watched == widget_) {
    switch (event->type()) {
      case QEvent::Enter: show_tip(event); break;
      case QEvent::Leave:
      case QEvent::Hide: hide_tip(event); break;
      default: break;
    }
  } else if (watched == tooltip_ && event->type() == QEvent::Leave) {
    hide_tip(event);
  }
  return false;
}

// --------------------------------------------------------- ChoiceComboBox --

ChoiceComboBox::ChoiceComboBox(QWidget* parent) : QComboBox(parent) {
  setEditable(false);
  setFocusPolicy(Qt::StrongFocus);
  // Long entries (a preset name) must not force the window wider.
  setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  setMinimumContentsLength(10);
  connect(this, &QComboBox::activated, this, [this](int index) {
    const QString text = itemText(index);
    set_shown_text(text);
    emit chosen(text);
  });
}

void ChoiceComboBox::set_shown_text(const QString& text) {
  if (text == shown_text_) {
    sync_current_index();
    return;
  }
  shown_text_ = text;
  sync_current_index();
  update();
  emit shown_text_changed(shown_text_);
}

void ChoiceComboBox::set_choices(const QStringList& choices) {
  {
    const QSignalBlocker block(this);
    clear();
    addItems(choices);
  }
  sync_current_index();
  update();
}

QStringList ChoiceComboBox::choices() const {
  QStringList out;
  for (int i = 0; i < count(); ++i) out << itemText(i);
  return out;
}

void ChoiceComboBox::set_placeholder(const QString& text) {
  placeholder_ = text;
  update();
}

void ChoiceComboBox::sync_current_index() {
  const QSignalBlocker block(this);
  setCurrentIndex(findText(shown_text_, Qt::MatchExactly | Qt::MatchCaseSensitive));
}

void ChoiceComboBox::paintEvent(QPaintEvent*) {
  QStylePainter painter(this);
  painter.setPen(palette().color(QPalette::Text));
  QStyleOptionComboBox opt;
  initStyleOption(&opt);
  opt.currentIcon = QIcon();
  if (shown_text_.isEmpty() && !placeholder_.isEmpty()) {
    opt.palette.setBrush(QPalette::ButtonText, opt.palette.placeholderText());
    opt.currentText = placeholder_;
  } else {
    opt.currentText = shown_text_;
  }
  painter.drawComplexControl(QStyle::CC_ComboBox, opt);
  painter.drawControl(QStyle::CE_ComboBoxLabel, opt);
}

void ChoiceComboBox::wheelEvent(QWheelEvent* event) {
  // Scrolling the page must never change a setting by accident.
  event->accept();
}

// ---------------------------------------------------------- NumberSpinBox --

std::optional<long long> parse_whole_number(const QString& text) {
  const std::string utf8 = text.toStdString();
  std::string_view s = varnel::text::trim(utf8);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  const char* first = s.data();
  const char* last = s.data() + s.size();
  long long whole = 0;
  auto [p, ec] = std::from_chars(first, last, whole);
  if (ec == std::errc() && p == last) return whole;
  double d = 0;
  auto [pd, ecd] = std::from_chars(first, last, d, std::chars_format::general);
  if (ecd != std::errc() || pd != last || !std::isfinite(d)) return std::nullopt;
  d = std::trunc(d);
  if (d < -9.2e18 || d > 9.2e18) return std::nullopt;
  return static_cast<long long>(d);
}

NumberSpinBox::NumberSpinBox(int minimum, int maximum, QWidget* parent)
    : QAbstractSpinBox(parent), minimum_(minimum), maximum_(maximum) {
  setFocusPolicy(Qt::StrongFocus);
  setKeyboardTracking(true);
  setAccelerated(false);
  connect(lineEdit(), &QLineEdit::textChanged, this, &NumberSpinBox::text_changed);
}

std::optional<long long> NumberSpinBox::number() const { return parse_whole_number(text()); }

void NumberSpinBox::set_number(long long value) { set_text(QString::number(value)); }

void NumberSpinBox::set_text(const QString& text) { lineEdit()->setText(text); }

void NumberSpinBox::stepBy(int steps) {
  // Steps stay inside the range; text that is no number steps from the minimum.
  const long long current = number().value_or(minimum_);
  const long long next =
      std::clamp<long long>(current + steps, minimum_, maximum_);
  set_number(next);
}

QAbstractSpinBox::StepEnabled NumberSpinBox::stepEnabled() const {
  if (isReadOnly()) return StepNone;
  const std::optional<long long> v = number();
  if (!v) return StepUpEnabled | StepDownEnabled;
  StepEnabled e = StepNone;
  if (*v < maximum_) e |= StepUpEnabled;
  if (*v > minimum_) e |= StepDownEnabled;
  return e;
}

QValidator::State NumberSpinBox::validate(QString&, int&) const {
  return QValidator::Acceptable;  // every text may be typed; number() judges it
}

void NumberSpinBox::fixup(QString&) const {}

QSize NumberSpinBox::sizeHint() const {
  ensurePolished();
  const QFontMetrics fm = fontMetrics();
  int w = std::max({fm.horizontalAdvance(QString::number(minimum_)),
                    fm.horizontalAdvance(QString::number(maximum_)),
                    fm.horizontalAdvance(QStringLiteral("0000"))}) + 4;
  const int h = lineEdit()->sizeHint().height();
  QStyleOptionSpinBox opt;
  initStyleOption(&opt);
  return style()->sizeFromContents(QStyle::CT_SpinBox, &opt, QSize(w, h), this);
}

QSize NumberSpinBox::minimumSizeHint() const { return sizeHint(); }

void NumberSpinBox::wheelEvent(QWheelEvent* event) { event->accept(); }

// ---------------------------------------------------------------- TextBox --

TextBox::TextBox(QWidget* parent) : QPlainTextEdit(parent) {}

void TextBox::set_preferred_size(int chars, int lines) {
  chars_ = chars;
  lines_ = lines;
  updateGeometry();
}

QSize TextBox::sizeHint() const {
  return QSize(theme::text_box_width(this, chars_), theme::text_box_height(this, lines_));
}

// --------------------------------------------------------- MaskedTextEdit --

namespace {

bool is_line_break(char32_t c) { return c == 0x2029 || c == 0x2028 || c == U'\n'; }

}  // namespace

MaskedTextEdit::MaskedTextEdit(QWidget* parent) : TextBox(parent) {
  setUndoRedoEnabled(false);  // undo would bring the real characters back
  setAttribute(Qt::WA_InputMethodEnabled, false);
  setTabChangesFocus(true);
  connect(document(), &QTextDocument::contentsChange, this, &MaskedTextEdit::on_contents_change);
  connect(document(), &QTextDocument::contentsChanged, this,
          &MaskedTextEdit::on_contents_changed);
  masked_snapshot_ = document()->toRawText();
}

QString MaskedTextEdit::real_text() const {
  return QString::fromUcs4(real_.data(), static_cast<qsizetype>(real_.size()));
}

void MaskedTextEdit::set_real_text(const QString& text) {
  real_.clear();
  QString masked;
  for (char32_t c : text.toUcs4()) {
    if (c == U'\r') continue;  // a CR LF pair is one line break
    if (is_line_break(c)) {
      real_ += U'\n';
      masked += QLatin1Char('\n');
    } else {
      real_ += c;
      masked += QChar(kBullet);
    }
  }
  updating_ = true;
  setPlainText(masked);
  updating_ = false;
  have_change_ = false;
  masked_snapshot_ = document()->toRawText();
  emit real_text_changed();
}

void MaskedTextEdit::on_contents_change(int position, int removed, int added) {
  if (updating_) return;
  have_change_ = true;
  change_pos_ = position;
  change_removed_ = removed;
  change_added_ = added;
}

void MaskedTextEdit::on_contents_changed() {
  if (updating_) return;
  const QString current = document()->toRawText();
  const bool had_change = have_change_;
  have_change_ = false;
  if (current == masked_snapshot_) return;  // layout or format only

  // Before the edit the document held one UTF-16 unit per real character, so
  // document positions are indexes into real_.
  const int old_len = static_cast<int>(masked_snapshot_.size());
  int pos = change_pos_, removed = change_removed_, added = change_added_;
  bool usable = had_change && pos >= 0 && pos <= old_len;
  if (usable) {
    // The document's closing paragraph mark may be counted in the change.
    const int over = pos + removed - old_len;
    if (over > 0) {
      removed -= over;
      added -= over;
    }
    usable = removed >= 0 && added >= 0 && pos + added <= current.size() &&
             current.size() == old_len - removed + added;
  }
  if (!usable) {
    resync_by_diff(current);
    return;
  }
  const QString inserted = current.mid(pos, added);
  std::u32string real_inserted;
  for (char32_t c : inserted.toUcs4()) real_inserted += is_line_break(c) ? U'\n' : c;
  real_.replace(static_cast<std::size_t>(pos), static_cast<std::size_t>(removed), real_inserted);
  mask_range(pos, added);
  masked_snapshot_ = document()->toRawText();
  if (masked_snapshot_.size() != static_cast<qsizetype>(real_.size())) {
    set_real_text(real_text());  // never expected; rebuild from the real text
    return;
  }
  emit real_text_changed();
}

void MaskedTextEdit::resync_by_diff(const QString& current) {
  const QString& old = masked_snapshot_;
  qsizetype p = 0;
  while (p < old.size() && p < current.size() && old[p] == current[p]) ++p;
  if (p > 0 && p < current.size() && current[p].isLowSurrogate()) --p;
  qsizetype s = 0;
  while (s < old.size() - p && s < current.size() - p &&
         old[old.size() - 1 - s] == current[current.size() - 1 - s]) {
    ++s;
  }
  if (s > 0 && current[current.size() - s].isLowSurrogate()) --s;
  const QString inserted = current.mid(p, current.size() - p - s);
  std::u32string real_inserted;
  for (char32_t c : inserted.toUcs4()) real_inserted += is_line_break(c) ? U'\n' : c;
  real_.replace(static_cast<std::size_t>(p), static_cast<std::size_t>(old.size() - p - s),
                real_inserted);
  mask_range(static_cast<int>(p), static_cast<int>(inserted.size()));
  masked_snapshot_ = document()->toRawText();
  if (masked_snapshot_.size() != static_cast<qsizetype>(real_.size())) {
    set_real_text(real_text());
    return;
  }
  emit real_text_changed();
}

void MaskedTextEdit::mask_range(int position, int length) {
  // Replace each run of characters between line breaks by bullets, last run
  // first so earlier positions stay valid. Line breaks stay as they are.
  const QString text = document()->toRawText().mid(position, length);
  struct Run {
    int start, length;
    QString bullets;
  };
  std::vector<Run> runs;
  int i = 0;
  while (i < text.size()) {
    if (is_line_break(text[i].unicode())) {
      ++i;
      continue;
    }
    Run run{i, 0, {}};
    bool already_masked = true;
    while (i < text.size() && !is_line_break(text[i].unicode())) {
      const int units = (text[i].isHighSurrogate() && i + 1 < text.size() &&
                         text[i + 1].isLowSurrogate())
                            ? 2
                            : 1;
      if (units != 1 || text[i] != QChar(kBullet)) already_masked = false;
      run.bullets += QChar(kBullet);
      i += units;
    }
    run.length = i - run.start;
    if (!already_masked) runs.push_back(std::move(run));
  }
  if (runs.empty()) return;
  updating_ = true;
  for (auto it = runs.rbegin(); it != runs.rend(); ++it) {
    QTextCursor c(document());
    c.setPosition(position + it->start);
    c.setPosition(position + it->start + it->length, QTextCursor::KeepAnchor);
    c.insertText(it->bullets);
  }
  updating_ = false;
}

void MaskedTextEdit::keyReleaseEvent(QKeyEvent* event) {
  TextBox::keyReleaseEvent(event);
  emit key_released();
}

QMimeData* MaskedTextEdit::createMimeDataFromSelection() const {
  const QTextCursor c = textCursor();
  const auto start = static_cast<std::size_t>(std::max(0, c.selectionStart()));
  const auto end = std::min(static_cast<std::size_t>(std::max(0, c.selectionEnd())), real_.size());
  auto* data = new QMimeData;
  if (start < end) {
    std::u32string part = real_.substr(start, end - start);
    data->setText(QString::fromUcs4(part.data(), static_cast<qsizetype>(part.size())));
  }
  return data;
}

}  // namespace varnel::gui
