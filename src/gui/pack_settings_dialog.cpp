/*
 * Builds a fixed-size dialog that asks where the pack metadata comes from and leaves the answer in
 * `result`. The radio buttons are the only record of the choice: choice_var() reads them, and both
 * the combo box's enabled state and on_ok() follow it. Confirming fills `result` before the dialog
 * closes, while the cancel button clears it. The names listed and the records looked up later both
 * come from the dialog's own `presets` member.
 */
#include "gui/pack_settings_dialog.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include "gui/theme.h"
#include "gui/ui_utils.h"

namespace varnel::gui {

namespace {

// C++ division cuts toward zero, so a negative inexact quotient is lowered by one: -101 / 2 gives
// -50 and becomes -51. `b` must not be zero.
int floor_div(int a, int b) {
  int q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

// An 850 x 850 main window at (100, 50) gives (100 + 225, 50 + 325) = (325, 375). A window smaller
// than the dialog gives a negative offset, so the dialog overhangs it evenly.
QPoint PackSettingsDialog::centred_position(int x, int y, int w, int h) {
  return {x + floor_div(w - kWidth, 2), y + floor_div(h - kHeight, 2)};
}

PackSettingsDialog::PackSettingsDialog(QWidget* parent, const json::Object& presets_map)
    : QDialog(parent), presets(presets_map) {
  setObjectName("PackSettingsDialog");
  setWindowTitle("选择资源包元数据");
  // A transient, application-modal window of fixed size: while it is open
  // the program's events still run (the log pane keeps updating), but no
  // other window takes input.
  setWindowModality(Qt::ApplicationModal);
  setFixedSize(kWidth, kHeight);
  setSizeGripEnabled(false);
  if (parent) {
    QWidget* main_window = parent->window();
    move(centred_position(main_window->x(), main_window->y(), main_window->width(),
                          main_window->height()));
  }

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(20, 20, 20, 20);
  layout->setSpacing(0);

  current_radio = new QRadioButton("使用当前“资源包设置”选项卡中的自定义设置", this);
  current_radio->setObjectName("current_radio");
  current_radio->setChecked(true);
  layout->addWidget(current_radio, 0, Qt::AlignLeft);

  layout->addSpacing(10);
  auto* preset_row = new QHBoxLayout();
  preset_row->setSpacing(0);
  preset_radio = new QRadioButton("从预案列表中选择:", this);
  preset_radio->setObjectName("preset_radio");
  preset_row->addWidget(preset_radio);
  preset_row->addSpacing(5);
  preset_combo = new QComboBox(this);
  preset_combo->setObjectName("preset_combo");
  preset_combo->setEditable(false);  // a choice from the list only
  for (const auto& [name, record] : presets) preset_combo->addItem(QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())));
  if (preset_combo->count() > 0) preset_combo->setCurrentIndex(0);
  preset_row->addWidget(preset_combo, 1);
  preset_row->addSpacing(5);
  layout->addLayout(preset_row);

  layout->addStretch(1);
  layout->addSpacing(20);
  auto* button_row = new QHBoxLayout();
  button_row->setSpacing(0);
  button_row->addStretch(1);
  auto* cancel_button = new QPushButton("取消", this);
  cancel_button->setObjectName("cancel_button");
  theme::style_button(cancel_button, theme::Role::kSecondary, theme::Variant::kSolid);
  auto* ok_button = new QPushButton("确认", this);
  ok_button->setObjectName("ok_button");
  theme::style_button(ok_button, theme::Role::kSuccess, theme::Variant::kSolid);
  ok_button->setDefault(true);
  button_row->addSpacing(10);
  button_row->addWidget(cancel_button);
  button_row->addSpacing(10);
  button_row->addWidget(ok_button);
  layout->addLayout(button_row);

  // Connected after setChecked(true) above, so the initial state reaches the combo box only
  // through the direct call at the end of the constructor.
  connect(current_radio, &QRadioButton::toggled, this, [this] { _toggle_preset_combo(); });
  connect(preset_radio, &QRadioButton::toggled, this, [this] { _toggle_preset_combo(); });
  connect(ok_button, &QPushButton::clicked, this, [this] { on_ok(); });
  connect(cancel_button, &QPushButton::clicked, this, [this] { on_cancel(); });
  // The window's close button and Escape end in reject(), which is a cancel:
  // `result` is only ever set by on_ok.
  _toggle_preset_combo();
}

// Both radio buttons share one parent, which makes them exclusive by default, so reading one is
// enough.
std::string PackSettingsDialog::choice_var() const {
  return preset_radio->isChecked() ? "preset" : "current";
}

void PackSettingsDialog::_toggle_preset_combo() {
  preset_combo->setEnabled(choice_var() == "preset");
}

void PackSettingsDialog::on_ok() {
  if (choice_var() == "current") {
    result = PackSettingsChoice{"current", {}, {}};
  } else {
    std::string name = preset_combo->currentText().toStdString();
    // The text is empty when there are no presets to list.
    if (name.empty()) {
      show_error("选择错误", "请选择一个有效的预案", this);
      return;  // the dialog stays open
    }
    PackSettings data;
    // A record that is missing or not an object leaves `data` default-constructed, and the choice
    // is still accepted under its name.
    if (const json::Value* stored = presets.find(name)) {
      if (const json::Object* record = stored->if_object()) data = *record;
    }
    result = PackSettingsChoice{"preset", name, std::move(data)};
  }
  // Must follow the assignment of `result`, which the caller reads once exec() returns.
  accept();
}

void PackSettingsDialog::on_cancel() {
  result.reset();
  reject();
}

}  // namespace varnel::gui
