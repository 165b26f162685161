// ToolTip, the dialog helpers, and the shared widgets (choice combo box,
// number spin box, masked text box).
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QLabel>
#include <QFile>
#include <QLibraryInfo>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QTest>
#include <QTemporaryDir>
#include <QTimer>
#include <QTranslator>
#include <QVBoxLayout>

#include "gui/custom_widgets.h"
#include "gui/theme.h"
#include "gui/ui_utils.h"
#include "gui_test_support.h"

namespace varnel::gui {
namespace {

using testing::GuiTest;
using testing::send_enter;
using testing::send_leave;
using testing::turn_wheel;

// Drives real widgets in a shown window with synthetic Qt events, then reads back their text,
// geometry and signals. The fixture parents what a test adds to the inherited window_ and stacks
// it in one layout. Dialog helpers are answered from the scripted prompter's queues, except in the
// test that swaps in the real message boxes. Prompter, translators and clipboard belong to the
// whole process, so a test that replaces the prompter or installs a translator has to undo that
// before it ends.
class WidgetsTest : public GuiTest {
 protected:
  // The wait matters because tests compare positions in global coordinates, which need a window
  // that is on screen. EXPECT is used since gtest's fatal ASSERT returns from the function, which
  // a constructor cannot do that way.
  WidgetsTest() {
    layout_ = new QVBoxLayout(&window_);
    window_.show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&window_));
  }
  // The window goes last as the parent, so add<NumberSpinBox>(1, 16) calls NumberSpinBox(1, 16,
  // &window_). The window then owns the widget and tests need not delete it. show() is needed
  // because a child added to an already visible window starts hidden.
  template <class W, class... Args>
  W* add(Args&&... args) {
    auto* w = new W(std::forward<Args>(args)..., &window_);
    layout_->addWidget(w);
    w->show();
    return w;
  }
  // Looks through the whole program by object name instead of asking ToolTip, so a tip window that
  // ToolTip has lost track of still counts while it is visible.
  static int tip_windows() {
    int n = 0;
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (w->objectName() == QLatin1String("varnelTipWindow") && w->isVisible()) ++n;
    }
    return n;
  }
  // Owned by window_, which it was constructed on; the fixture must not delete it.
  QVBoxLayout* layout_;
};

TEST_F(WidgetsTest, TipShowsOnceAtItsPlaceAndHidesOnLeave) {
  auto* label = add<QLabel>(QStringLiteral("标签"));
  // Lets the layout place the label first, because its global corner is compared with the tip's
  // position below.
  QApplication::processEvents();
  new ToolTip(label, QStringLiteral("提示"));
  ToolTip* tip = ToolTip::of(label);
  ASSERT_NE(tip, nullptr);
  EXPECT_EQ(tip->width(), 350);

  send_enter(label);
  QLabel* window = tip->tooltip();
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(window->isWindow());
  EXPECT_TRUE(window->windowFlags() & Qt::FramelessWindowHint);
  EXPECT_EQ(window->windowType(), Qt::ToolTip);
  EXPECT_EQ(window->text(), QStringLiteral("提示"));
  EXPECT_EQ(window->palette().color(QPalette::Window), QColor("#ffffe0"));
  EXPECT_EQ(window->frameWidth(), 1);
  EXPECT_EQ(window->font().pointSize(), 9);
  EXPECT_EQ(window->font().families().front(), QStringLiteral("Microsoft YaHei UI"));
  // Wherever the pointer is: 25 px right of and 20 px below the label's corner.
  EXPECT_EQ(window->pos(), label->mapToGlobal(QPoint(0, 0)) + QPoint(25, 20));

  send_enter(label);  // entering again keeps the one window
  EXPECT_EQ(tip->tooltip(), window);
  EXPECT_EQ(tip_windows(), 1);

  send_leave(label);
  // The tip must forget its window at once; whether the window has gone from the screen is checked
  // only after pending events have run.
  EXPECT_EQ(tip->tooltip(), nullptr);
  QApplication::processEvents();
  EXPECT_EQ(tip_windows(), 0);
}

TEST_F(WidgetsTest, OnlyOneTipInTheProgramAndOneTooltipPerWidget) {
  auto* a = add<QPushButton>(QStringLiteral("A"));
  auto* b = add<QPushButton>(QStringLiteral("B"));
  new ToolTip(a, QStringLiteral("first"));
  new ToolTip(a, QStringLiteral("second"));  // replaces the first
  new ToolTip(b, QStringLiteral("other"));
  // No events are processed since the second tip was made, so the first must be gone immediately;
  // deleting it later would give 2 here.
  EXPECT_EQ(a->findChildren<ToolTip*>().size(), 1);
  EXPECT_EQ(ToolTip::of(a)->text(), QStringLiteral("second"));

  // No leave event is sent to a in between: showing b's tip must by itself take a's down.
  send_enter(a);
  send_enter(b);
  EXPECT_EQ(ToolTip::of(a)->tooltip(), nullptr);
  ASSERT_NE(ToolTip::of(b)->tooltip(), nullptr);
  QApplication::processEvents();
  EXPECT_EQ(tip_windows(), 1);

  // Leaving the tip window hides it as well; destroying the widget ends a tip.
  send_leave(ToolTip::of(b)->tooltip());
  EXPECT_EQ(ToolTip::of(b)->tooltip(), nullptr);
  // The tip is put up again so that b is destroyed while its tip is visible.
  send_enter(b);
  delete b;
  QApplication::processEvents();
  // Both checks are needed: one finds a stale program-wide pointer, the other a window left on
  // screen without an owner.
  EXPECT_EQ(ToolTip::shown_tip_window(), nullptr);
  EXPECT_EQ(tip_windows(), 0);
}

TEST_F(WidgetsTest, TipTextKeepsLineBreaksAndWrapsLongLines) {
  auto* label = add<QLabel>(QStringLiteral("x"));
  new ToolTip(label, QStringLiteral("第一行"));
  send_enter(label);
  // Serves as the baseline: it includes frame and margins, so subtracting it from a later height
  // leaves just the extra lines.
  const int one_line = ToolTip::of(label)->tooltip()->height();
  send_leave(label);
  new ToolTip(label, QStringLiteral("第一行\n第二行"));
  send_enter(label);
  QLabel* two = ToolTip::of(label)->tooltip();
  const QFontMetrics fm(two->font());
  EXPECT_FALSE(two->wordWrap());
  // Two lines against one differ by a single line spacing, with a pixel allowed for rounding.
  EXPECT_NEAR(two->height() - one_line, fm.lineSpacing(), 1);
  send_leave(label);

  const QString long_line = QString(QStringLiteral("很长的提示文字")).repeated(12);
  // Guards the test itself: with a font so narrow that the text fits in 350 px, nothing would wrap
  // and the checks below would mean nothing.
  ASSERT_GT(fm.horizontalAdvance(long_line), 350);
  new ToolTip(label, long_line);
  send_enter(label);
  QLabel* wrapped = ToolTip::of(label)->tooltip();
  EXPECT_TRUE(wrapped->wordWrap());
  EXPECT_LE(wrapped->contentsRect().width(), 350);
  // The lower bound shows that lines fill the allowed width instead of breaking early. The height
  // check then asks for at least three lines, the baseline plus two.
  EXPECT_GE(wrapped->contentsRect().width(), 340);
  EXPECT_GE(wrapped->height() - one_line, 2 * fm.lineSpacing());
  send_leave(label);
}

TEST_F(WidgetsTest, TipOverTextFieldsFollowsTheInsertionCursor) {
  auto* empty_combo = add<ChoiceComboBox>();
  auto* full_combo = add<ChoiceComboBox>();
  full_combo->set_shown_text(QStringLiteral("gemini-1.5-flash-latest"));
  auto* edit = add<QLineEdit>();
  QApplication::processEvents();

  // Takes away the widget's corner and the fixed 25, 20 shift, so what remains is the part that
  // comes from the insertion cursor. tip_position() is asked directly, without showing a tip.
  const auto offset_of = [](QWidget* w) {
    new ToolTip(w, QStringLiteral("tip"));
    return ToolTip::of(w)->tip_position() - w->mapToGlobal(QPoint(0, 0)) - QPoint(25, 20);
  };
  const QPoint empty_offset = offset_of(empty_combo);
  const QPoint full_offset = offset_of(full_combo);
  EXPECT_GT(empty_offset.x(), 0);  // inside the border and margin
  const QFontMetrics fm = full_combo->fontMetrics();
  // Subtracting the empty box's offset cancels border and margin. The measured text lacks the
  // final "t" because the tip starts at the left edge of the last character, not after it.
  EXPECT_NEAR(full_offset.x() - empty_offset.x(),
              fm.horizontalAdvance(QStringLiteral("gemini-1.5-flash-lates")), 1);

  const QPoint edit_empty = offset_of(edit);
  EXPECT_GT(edit_empty.x(), 0);
  edit->setText(QStringLiteral("abcdef"));  // cursor after the end: last character's box
  const QPoint at_end = offset_of(edit);
  EXPECT_NEAR(at_end.x() - edit_empty.x(), edit->fontMetrics().horizontalAdvance("abcde"), 1);
  // With the cursor before "c", the offset is the width of "ab".
  edit->setCursorPosition(2);
  const QPoint at_two = offset_of(edit);
  EXPECT_NEAR(at_two.x() - edit_empty.x(), edit->fontMetrics().horizontalAdvance("ab"), 1);

  auto* label = add<QLabel>(QStringLiteral("long label text"));
  // A label has no insertion cursor, so its offset is zero however long its text is.
  EXPECT_EQ(offset_of(label), QPoint(0, 0));
}

TEST_F(WidgetsTest, MessageHelpersGoThroughThePrompter) {
  // Only questions take from this queue: the error and the info leave it alone, so the first
  // show_warning gets true and the second false.
  prompter_.question_answers = {true, false};
  show_error(QStringLiteral("错"), QStringLiteral("a\nb"));
  show_info(QStringLiteral("信息"), QStringLiteral("c"));
  EXPECT_TRUE(show_warning(QStringLiteral("问"), QStringLiteral("d")));
  EXPECT_FALSE(show_warning(QStringLiteral("问"), QStringLiteral("e")));
  // Fatal on purpose, since the lines below index into the list.
  ASSERT_EQ(prompter_.messages.size(), 4u);
  EXPECT_EQ(prompter_.messages[0].kind, MessageKind::kError);
  EXPECT_EQ(prompter_.messages[0].text, QStringLiteral("a\nb"));
  EXPECT_EQ(prompter_.messages[1].kind, MessageKind::kInfo);
  EXPECT_EQ(prompter_.messages[2].kind, MessageKind::kQuestion);
}

TEST_F(WidgetsTest, BrowseDirectorySetsTheEntryOrLeavesItOnCancel) {
  auto* entry = add<QLineEdit>();
  entry->setText(QStringLiteral("old"));
  int changes = 0;
  QObject::connect(entry, &QLineEdit::textChanged, [&] { ++changes; });
  // No answer is queued yet, and the prompter treats an empty queue as a cancelled dialog.
  browse_directory(entry);  // cancelled
  EXPECT_EQ(entry->text(), QStringLiteral("old"));
  EXPECT_EQ(changes, 0);
  prompter_.directory_answers.push_back(QStringLiteral("/tmp/mods"));
  browse_directory(entry);
  EXPECT_EQ(entry->text(), QDir::toNativeSeparators(QStringLiteral("/tmp/mods")));
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(prompter_.directory_prompts, 2);
}

TEST_F(WidgetsTest, RealQuestionBoxIsYesOnlyForYes) {
  // The real dialogs, answered by a timer: closing the box is "no".
  set_prompter(nullptr);
  // Must be called before show_warning, which blocks in the dialog's own event loop; the zero
  // timer fires inside that loop, when the box is the active modal widget. act is captured by
  // value because it runs after this lambda has returned.
  const auto answer = [](auto act) {
    QTimer::singleShot(0, [act] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      ASSERT_NE(box, nullptr);
      EXPECT_EQ(box->icon(), QMessageBox::Question);
      act(box);
    });
  };
  answer([](QMessageBox* box) { box->button(QMessageBox::Yes)->click(); });
  EXPECT_TRUE(show_warning(QStringLiteral("t"), QStringLiteral("m"), &window_));
  answer([](QMessageBox* box) { box->close(); });
  EXPECT_FALSE(show_warning(QStringLiteral("t"), QStringLiteral("m"), &window_));
  answer([](QMessageBox* box) { box->button(QMessageBox::No)->click(); });
  EXPECT_FALSE(show_warning(QStringLiteral("t"), QStringLiteral("m"), &window_));
  // Enter presses the default button: Yes unless the question asks for No.
  const auto press_enter = [](QMessageBox* box) { QTest::keyClick(box, Qt::Key_Return); };
  answer(press_enter);
  EXPECT_TRUE(show_warning(QStringLiteral("t"), QStringLiteral("m"), &window_));
  answer(press_enter);
  EXPECT_FALSE(show_warning(QStringLiteral("t"), QStringLiteral("m"), &window_, DefaultAnswer::kNo));
  // The default decides only what Enter does: clicking Yes still counts as yes when No is the
  // default.
  answer([](QMessageBox* box) {
    EXPECT_EQ(box->defaultButton(), box->button(QMessageBox::No));
    box->button(QMessageBox::Yes)->click();
  });
  EXPECT_TRUE(show_warning(QStringLiteral("t"), QStringLiteral("m"), &window_, DefaultAnswer::kNo));
  // Puts the scripted prompter back, so that later dialog calls do not open a real box and wait
  // for a user.
  set_prompter(&prompter_);
}

TEST(QtTranslations, StandardButtonsSpeakChineseWhenTheTranslationIsInstalled) {
  const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
  if (!QFile::exists(folder + QStringLiteral("/qtbase_zh_CN.qm"))) {
    GTEST_SKIP() << "qtbase_zh_CN.qm is not in " << folder.toStdString()
                 << " (Debian package qt6-translations-l10n)";
  }
  // Makes a new box per call, because a button gets its text from the translators installed at
  // that moment.
  const auto button_text = [](QMessageBox::StandardButton which) {
    QMessageBox box(QMessageBox::Question, QStringLiteral("t"), QStringLiteral("m"), which);
    return box.button(which)->text();
  };
  QTranslator* translator = install_qt_translations(*qApp);
  ASSERT_NE(translator, nullptr);
  const QString yes = button_text(QMessageBox::Yes);
  const QString ok = button_text(QMessageBox::Ok);
  // Both texts are already copied, so the translator can go before they are checked. The caller
  // has to remove and delete it; left installed, it would turn the buttons of later tests Chinese.
  QCoreApplication::removeTranslator(translator);
  delete translator;
  EXPECT_TRUE(yes.contains(QStringLiteral("是"))) << yes.toStdString();
  EXPECT_TRUE(ok.contains(QStringLiteral("确定"))) << ok.toStdString();
  // Without it the same button is English: the translation made the difference.
  EXPECT_FALSE(button_text(QMessageBox::Yes).contains(QStringLiteral("是")));
}

TEST(QtTranslations, MissingTranslationLeavesTheButtonsEnglish) {
  QTemporaryDir empty;
  EXPECT_EQ(install_qt_translations(*qApp, empty.path()), nullptr);
  QMessageBox box(QMessageBox::Question, QStringLiteral("t"), QStringLiteral("m"),
                  QMessageBox::Yes);
  // The button text may carry an "&" that marks its shortcut key, so it is stripped before
  // comparing.
  EXPECT_EQ(box.button(QMessageBox::Yes)->text().remove('&'), QStringLiteral("Yes"));
}

TEST(ParseWholeNumber, ReadsWholeAndDecimalNumbers) {
  // Fractions are cut towards zero (2.7 gives 2, -2.7 gives -2), and the whole text apart from
  // outer white space must be a number. The last literal is split in two because an "8" straight
  // after \x80 would be read as another hex digit of the escape.
  const std::pair<const char*, std::optional<long long>> cases[] = {
      {"50", 50},   {" 7 ", 7},    {"+3", 3},     {"-4", -4},       {"2.7", 2},
      {"-2.7", -2}, {"1e3", 1000}, {"5000", 5000}, {"0.5", 0},      {"", std::nullopt},
      {"a", std::nullopt}, {"1a", std::nullopt}, {"inf", std::nullopt}, {"nan", std::nullopt},
      {"++1", std::nullopt}, {"1 2", std::nullopt}, {"\xe3\x80\x80" "8", 8},  // U+3000 is white space
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(parse_whole_number(QString::fromUtf8(text)), expected) << text;
  }
}

TEST_F(WidgetsTest, NumberSpinBoxStepsInsideItsRangeButTakesAnyText) {
  auto* spin = add<NumberSpinBox>(1, 16);
  // From 15 the first Up reaches 16 and the second stays there: stepping stops at the end and does
  // not wrap round to 1.
  spin->set_number(15);
  QTest::keyClick(spin, Qt::Key_Up);
  EXPECT_EQ(spin->text(), QStringLiteral("16"));
  QTest::keyClick(spin, Qt::Key_Up);
  EXPECT_EQ(spin->text(), QStringLiteral("16"));

  spin->set_text(QString());
  QTest::keyClicks(spin, QStringLiteral("99"));  // typing is not limited
  EXPECT_EQ(spin->number(), 99);
  // 99 - 1 = 98 is still above the range, so the result is pulled to the maximum, 16.
  QTest::keyClick(spin, Qt::Key_Down);  // steps back into the range
  EXPECT_EQ(spin->text(), QStringLiteral("16"));

  // Text that is no number steps as if it were the minimum: 1 + 1 = 2.
  spin->set_text(QStringLiteral("x"));
  EXPECT_EQ(spin->number(), std::nullopt);
  spin->stepBy(1);
  EXPECT_EQ(spin->text(), QStringLiteral("2"));

  int changes = 0;
  QObject::connect(spin, &NumberSpinBox::text_changed, [&] { ++changes; });
  // Neither the text nor the signal count may move, so scrolling with the pointer over the box
  // cannot alter a setting.
  turn_wheel(spin, 3);
  EXPECT_EQ(spin->text(), QStringLiteral("2"));
  EXPECT_EQ(changes, 0);
}

TEST_F(WidgetsTest, ChoiceComboBoxShowsAnyTextAndIgnoresTheWheel) {
  auto* combo = add<ChoiceComboBox>();
  combo->set_choices({QStringLiteral("a"), QStringLiteral("b")});
  QStringList shown;
  QStringList chosen;
  // The two signals differ: shown_text_changed reports changes made by code or user, while chosen
  // reports a pick by the user, which is why it ends up holding just "a".
  QObject::connect(combo, &ChoiceComboBox::shown_text_changed, [&](const QString& t) { shown << t; });
  QObject::connect(combo, &ChoiceComboBox::chosen, [&](const QString& t) { chosen << t; });
  combo->set_shown_text(QStringLiteral("not in list"));
  EXPECT_EQ(combo->shown_text(), QStringLiteral("not in list"));
  EXPECT_EQ(combo->currentIndex(), -1);
  combo->set_shown_text(QStringLiteral("b"));
  EXPECT_EQ(combo->currentIndex(), 1);
  combo->set_shown_text(QStringLiteral("b"));  // unchanged: no signal
  // Emits the combo box's own signal in place of opening the popup; index 0 is "a".
  emit combo->activated(0);                   // the user picks "a"
  EXPECT_EQ(combo->shown_text(), QStringLiteral("a"));
  EXPECT_EQ(shown, QStringList({"not in list", "b", "a"}));
  EXPECT_EQ(chosen, QStringList({"a"}));

  turn_wheel(combo, -1);
  turn_wheel(combo, 1);
  EXPECT_EQ(combo->shown_text(), QStringLiteral("a"));
  EXPECT_EQ(shown.size(), 3);
}

// Adds one masked box to the fixture. The base constructor has already shown the window when the
// box is made, so key events can be sent to it straight away.
class MaskedTextTest : public WidgetsTest {
 protected:
  MaskedTextTest() { box_ = add<MaskedTextEdit>(); }
  // The visible document holds nothing but bullets and line breaks.
  void expect_masked(const QString& real) {
    QString expected;
    // Walks code points, not UTF-16 units, so an emoji expects one bullet although it takes two
    // units in a QString. The raw document text holds a paragraph separator where the real text
    // has a line feed.
    for (char32_t c : real.toUcs4()) {
      expected += c == U'\n' ? QChar(QChar::ParagraphSeparator) : QChar(MaskedTextEdit::kBullet);
    }
    EXPECT_EQ(box_->document()->toRawText(), expected);
    EXPECT_EQ(box_->real_text(), real);
  }
  MaskedTextEdit* box_;
};

TEST_F(MaskedTextTest, TypingDeletingAndNewLinesEditTheRealText) {
  // Types "key1", a new line and "kez", then rubs out the "z" and adds "y2", which leaves "key2"
  // on the second line.
  QTest::keyClicks(box_, QStringLiteral("key1"));
  QTest::keyClick(box_, Qt::Key_Return);
  QTest::keyClicks(box_, QStringLiteral("kez"));
  QTest::keyClick(box_, Qt::Key_Backspace);
  QTest::keyClicks(box_, QStringLiteral("y2"));
  expect_masked(QStringLiteral("key1\nkey2"));
  EXPECT_EQ(box_->toPlainText().count(QStringLiteral("key")), 0);

  // Cursor into the middle of the first line; delete and insert there.
  box_->moveCursor(QTextCursor::Start);
  QTest::keyClick(box_, Qt::Key_Right);
  // The cursor stands after "k", so Delete takes the "e" and the typed "E" fills its place.
  QTest::keyClick(box_, Qt::Key_Delete);
  QTest::keyClicks(box_, QStringLiteral("E"));
  expect_masked(QStringLiteral("kEy1\nkey2"));

  // Select a range and type over it.
  QTextCursor c = box_->textCursor();
  // Positions 2 to 7 of "kEy1\nkey2" cover "y1\nke", with the line break counted as one. Replacing
  // them by "Z" joins the lines to "kEZy2".
  c.setPosition(2);
  c.setPosition(7, QTextCursor::KeepAnchor);
  box_->setTextCursor(c);
  QTest::keyClicks(box_, QStringLiteral("Z"));
  expect_masked(QStringLiteral("kEZy2"));

  box_->selectAll();
  QTest::keyClick(box_, Qt::Key_Backspace);
  expect_masked(QString());
}

TEST_F(MaskedTextTest, PastingAndCopyingUseTheRealCharacters) {
  box_->set_real_text(QStringLiteral("ab"));
  expect_masked(QStringLiteral("ab"));
  box_->moveCursor(QTextCursor::End);
  // Allocated without a matching delete because the clipboard takes ownership. The CR LF inside
  // must arrive as a single line break.
  auto* data = new QMimeData;
  data->setText(QStringLiteral("X\r\nYé😀"));
  QApplication::clipboard()->setMimeData(data);
  box_->paste();
  expect_masked(QStringLiteral("abX\nYé😀"));
  // The emoji is one bullet on screen but two UTF-16 units in the real text, so typing behind it
  // fails if the two positions are not converted.
  QTest::keyClicks(box_, QStringLiteral("z"));  // after a surrogate pair
  expect_masked(QStringLiteral("abX\nYé😀z"));

  QTextCursor c = box_->textCursor();
  // Positions 1 to 5 of "abX\nYé😀z" hold "bX\nY". Copy must leave text and selection alone, since
  // cut then works on the same range and leaves "aé😀z".
  c.setPosition(1);
  c.setPosition(5, QTextCursor::KeepAnchor);
  box_->setTextCursor(c);
  box_->copy();
  EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("bX\nY"));
  box_->cut();
  expect_masked(QStringLiteral("aé😀z"));
}

TEST_F(MaskedTextTest, KeyReleasesAreReported) {
  int released = 0;
  QObject::connect(box_, &MaskedTextEdit::key_released, [&] { ++released; });
  QTest::keyRelease(box_, Qt::Key_Shift);
  QTest::keyClicks(box_, QStringLiteral("ab"));
  // One release from Shift and one from each of the two typed letters; presses do not count.
  EXPECT_EQ(released, 3);
}

TEST(Theme, RolesAreTaggedForTheOneStyleSheet) {
  QPushButton b(QStringLiteral("x"));
  // The role and variant are stored as dynamic properties, which the style sheet's selectors
  // match.
  theme::style_button(&b, theme::Role::kDanger, theme::Variant::kOutline);
  EXPECT_EQ(b.property("varnelRole").toString(), QStringLiteral("danger"));
  EXPECT_EQ(b.property("varnelVariant").toString(), QStringLiteral("outline"));
  const QString css = theme::application_style_sheet();
  // The selector must spell property names and values exactly as style_button sets them, or the
  // rule would not apply to the button.
  EXPECT_TRUE(css.contains(QStringLiteral("QPushButton[varnelRole=\"danger\"][varnelVariant=\"outline\"]")));
  EXPECT_TRUE(css.contains(theme::color(theme::Role::kSuccess).name()));
}

}  // namespace
}  // namespace varnel::gui
