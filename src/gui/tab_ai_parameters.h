// The " AI 参数 " tab: the model (from a list fetched in the background), the
// grounding switch, four performance numbers and the prompt template. Every
// change is stored at once.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QStringList>

#include "utils/json.h"

class QCheckBox;
class QLabel;
class QGridLayout;
class QLineEdit;
class QSpacerItem;
class QVBoxLayout;
class QPlainTextEdit;
class QPushButton;
class QWidget;

namespace varnel::gui {

class ChoiceComboBox;
class NumberSpinBox;

// Thrown by TabAiParameters::get_and_save_settings when a number box holds
// text that is not a number; what() names the box and the text.
class SettingsInputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Owns its page `frame`; the tab object is a child of `frame` and is deleted
// with it. GUI thread only, except the model-list thread, which touches no
// widget and only posts to the GUI thread.
class TabAiParameters : public QObject {
  Q_OBJECT
 public:
  // Shown in the model box while no model is known; reads as an empty model.
  static inline const QString kModelPlaceholder = QStringLiteral("请先获取模型");

  explicit TabAiParameters(QWidget* parent);

  QWidget* frame = nullptr;
  ChoiceComboBox* model_option_menu = nullptr;
  QStringList current_model_list;
  QPushButton* fetch_models_button = nullptr;
  QCheckBox* use_grounding_check = nullptr;
  NumberSpinBox* ai_batch_size_spin = nullptr;
  NumberSpinBox* ai_max_threads_spin = nullptr;
  NumberSpinBox* ai_max_retries_spin = nullptr;
  NumberSpinBox* ai_retry_interval_spin = nullptr;
  // Characters of English per request (key max_batch_chars), beside the batch size.
  NumberSpinBox* max_batch_chars_spin = nullptr;
  // The "术语表" group: whether batches carry the glossary (use_glossary),
  // the user's glossary file (glossary_path) with a chooser, the most terms
  // a batch carries (glossary_max_terms), and the terms the last run used.
  QCheckBox* use_glossary_check = nullptr;
  QLineEdit* glossary_path_entry = nullptr;
  QPushButton* browse_glossary_button = nullptr;
  NumberSpinBox* glossary_max_terms_spin = nullptr;
  QLabel* glossary_count_label = nullptr;
  QPlainTextEdit* prompt_text = nullptr;
  QPushButton* restore_prompt_button = nullptr;
  // The "翻译记忆" group: how runs use the memory (saved at once, key
  // translation_memory_mode), how many texts it holds, and a clear button.
  ChoiceComboBox* memory_mode_menu = nullptr;
  QLabel* memory_count_label = nullptr;
  QPushButton* clear_memory_button = nullptr;
  // Reads every widget, stores the eight keys (model, model_list, prompt,
  // use_grounding, ai_batch_size, ai_max_threads, ai_max_retries,
  // ai_retry_interval; read-modify-write of these only) and returns them.
  // Throws SettingsInputError, storing nothing, when a number box's text is
  // not a number.
  json::Object get_and_save_settings();

  // The "获取模型列表" action: checks for a stored key, then fetches on a
  // background thread and returns at once.
  void _fetch_models_async();
  // Fills the model box from `models` (shown-text rule included).
  void _update_model_options(const QStringList& models);
  // Shows the number of texts in the memory file (0 when there is none yet;
  // the file is not created for this).
  void _refresh_memory_count();
  // The "清空翻译记忆…" action: asks, then removes every stored text.
  void _clear_memory();
  // After a run: how many glossary terms it had (collected, the user's, names
  // the AI translated) and how many batches carried them.
  void show_glossary_counts(std::size_t collected, std::size_t user, std::size_t ai_names, std::size_t batches);

  // How the model-list thread obtains the names: (keys, endpoint) -> names,
  // best first; empty when every key failed. Must not touch widgets; may
  // throw. The default builds an OpenAiCompatibleClient. Tests may replace it.
  using ModelFetcher =
      std::function<std::vector<std::string>(const std::vector<std::string>& keys,
                                             const std::string& endpoint)>;
  static void set_model_fetcher(ModelFetcher fetcher);  // empty restores the default
  // Model-list threads that have not yet posted their last task.
  static int running_fetches();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void _load_settings_to_ui();
  void _bind_events();
  void _auto_save();
  void _on_prompt_text_change(bool modified);
  void _restore_default_prompt();
  // A spin box with the setting's label and tooltip from the settings table.
  NumberSpinBox* _create_perf_spinbox(QGridLayout* grid, int row, int column, std::string_view key);
  void _share_extra_height();
  // What a model-list fetch uses, taken on the window's thread.
  struct FetchSettings {
    std::vector<std::string> api_keys;
    std::string api_endpoint;
    bool keys_pending = false;  // the keys were still being read: take them once known
  };
  static void _fetch_worker(QPointer<TabAiParameters> guard, ModelFetcher fetcher, FetchSettings what);
  void _update_ui_after_fetch(const QStringList& models);
  void _restore_fetch_button();
  void _save_memory_mode();
  // Stores the glossary group and the character bound (not among the eight
  // keys of get_and_save_settings).
  void _save_glossary_settings();
  void _browse_glossary();

  QWidget* outer_group_ = nullptr;
  QVBoxLayout* column_ = nullptr;
  QSpacerItem* perf_space_above_ = nullptr;
  QSpacerItem* perf_space_below_ = nullptr;
};

}  // namespace varnel::gui
