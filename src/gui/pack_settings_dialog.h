// The run dialog "选择资源包元数据": use the pack settings tab's current fields,
// or one of the stored presets.
#pragma once

#include <optional>
#include <string>

#include <QDialog>
#include <QPoint>

#include "core/types.h"
#include "utils/json.h"

class QComboBox;
class QRadioButton;

namespace varnel::gui {

struct PackSettingsChoice {
  std::string source;  // "current" or "preset"
  std::string name;    // preset name ("preset" only)
  PackSettings data;   // the preset's stored record, unchanged ("preset" only)
};

class PackSettingsDialog : public QDialog {
  Q_OBJECT

 public:
  static constexpr int kWidth = 400;
  static constexpr int kHeight = 200;

  // Builds the dialog over `parent` (the main window), centred on it, modal
  // and transient. Call exec() to show it; read `result` afterwards.
  PackSettingsDialog(QWidget* parent, const json::Object& presets);

  // Absent while open and after a cancel; set by "确认".
  std::optional<PackSettingsChoice> result;

  json::Object presets;
  QRadioButton* current_radio = nullptr;  // choice_var == "current"
  QRadioButton* preset_radio = nullptr;   // choice_var == "preset"
  QComboBox* preset_combo = nullptr;      // shows preset_var

  // "current" or "preset".
  std::string choice_var() const;

  void _toggle_preset_combo();
  void on_ok();
  void on_cancel();

  // The dialog's top-left corner for a main window at (x, y) of size (w, h):
  // x + (w - 400) / 2, y + (h - 200) / 2, divisions rounded down.
  static QPoint centred_position(int x, int y, int w, int h);
};

}  // namespace varnel::gui
