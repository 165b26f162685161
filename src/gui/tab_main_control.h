// The main control tab (" 一键汉化 "): the game folder first (the launcher's
// version or instance folder, with the game version found there), then the
// Mods folder, the ordered community pack list and the output folder, the
// game folder's options and its undo ("还原实例"), and the start of a run;
// plus the status and log pane below the tab view (progress bar, status
// line, coloured log lines, the "📂 打开" button), which is the receiving end
// of the log and progress callbacks of every thread.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <QString>

#include "core/writing/instance.h"
#include "core/writing/run_report.h"
#include "core/types.h"
#include "gui/theme.h"
#include "utils/settings.h"
#include "utils/json.h"
#include "utils/logger_setup.h"

class QBoxLayout;
class QCheckBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QTabWidget;
class QTimer;
class QVBoxLayout;
class QWidget;

namespace varnel {
struct RunOutcome;
}

namespace varnel::gui {

class GuiPoster;
class TabAiService;
class TabAiParameters;
class TabCoverage;
class TabPackSettings;

class TabMainControl : public QObject {
  Q_OBJECT

 public:
  // Builds the page as a child of the tab view (this object is a child of the
  // page and is deleted with it) and, last, the pane (as a child
  // of the main window, so the main window can place it in its lower pane).
  // The other tabs must exist already; after a run its coverage goes to
  // `coverage_tab` (none: not shown).
  TabMainControl(QTabWidget* parent, TabAiService* ai_service_tab,
                 TabAiParameters* ai_parameters_tab, TabPackSettings* pack_settings_tab,
                 TabCoverage* coverage_tab = nullptr);
  ~TabMainControl() override;

  // ---- the run ----

  // The start button: asks for the pack metadata, then start_workflow.
  void start_workflow_prompt();
  // Starts a run with the given pack metadata on one background thread;
  // while the API keys are still being read, the run waits for them.
  void start_workflow(const PackSettings& pack_settings);

  // Added to the final status of a run that had no API key.
  static constexpr const char* kNoKeysNote = "（未设置 API 密钥，已跳过 AI 翻译）";

  // ---- the pane; both callbacks may be called from any thread ----

  QWidget* get_log_frame() const { return log_frame_container; }
  // GuiLogCallback: appends one line (may hold line feeds) in the level's style.
  void log_message(const std::string& message, const std::string& level = "NORMAL");
  // ProgressCallback: moves the bar and the status line; a run ends with
  // show_outcome, never with a report.
  void update_progress(const std::string& message, double percentage);

  // Thread-safe callables that stay valid after this tab is gone (they then
  // do nothing). Given to setup_logging and to the orchestrator.
  GuiLogCallback log_callback() const;
  ProgressCallback progress_callback() const;

  // ---- widgets and state (GUI thread only) ----

  QWidget* frame = nullptr;  // the tab page
  QWidget* root = nullptr;   // the main window
  TabAiService* ai_service_tab;
  TabAiParameters* ai_parameters_tab;
  TabPackSettings* pack_settings_tab;
  TabCoverage* coverage_tab;

  // The game folder ("游戏文件夹（版本/实例）", the setting instance_dir), the
  // first row: what the launcher calls the version (HMCL, PCL) or instance
  // (Prism, MultiMC, CurseForge) folder, or a Prism instance root whose game
  // files sit in .minecraft/ below it. Typed or chosen, it fills the Mods
  // folder and the output folder (see _game_folder_changed). It is also
  // filled from the Mods folder's parent when that holds config/ or
  // kubejs/, until the user sets or clears it.
  QLineEdit* instance_dir_var = nullptr;
  // Below the game folder: the folder used when it is another than typed,
  // the game version found and where it came from, or what is wrong.
  QLabel* game_info_label = nullptr;
  QLineEdit* mods_dir_var = nullptr;    // text of the Mods folder entry
  QLineEdit* output_dir_var = nullptr;  // text of the output folder entry
  QCheckBox* rewrite_inline_quests_check = nullptr;
  QCheckBox* quest_language_keys_check = nullptr;
  QCheckBox* install_pack_check = nullptr;
  QCheckBox* set_game_language_check = nullptr;  // enabled with install_pack_check
  // "还原实例": enabled only when the game folder holds something of
  // Varnel's to undo, and never during a run.
  QPushButton* restore_button = nullptr;
  QListWidget* packs_listbox = nullptr; // community packs, highest priority first
  QCheckBox* translate_books_check = nullptr;  // translate_books, beside the packs' buttons
  QCheckBox* carry_community_files_check = nullptr;  // carry_community_files, beside it
  QPushButton* start_button = nullptr;
  // In the start button's place while a run is under way.
  QPushButton* stop_button = nullptr;
  static constexpr const char* kStopText = "停止翻译";
  static constexpr const char* kStoppingText = "正在停止…";

  QWidget* log_frame_container = nullptr;
  double progress_var = 0.0;  // 0..100, the bar's value
  QProgressBar* progress_bar = nullptr;
  theme::Role bar_role = theme::Role::kSuccess;  // success, or danger after a failure
  QPushButton* open_output_button = nullptr;
  QString status_var;  // the status line's text
  QLabel* status_label = nullptr;
  QPlainTextEdit* log_text = nullptr;

  // The bar shows hundredths of a percent, so 96.25 is drawn exactly.
  static constexpr int kProgressScale = 100;

  // ---- actions (public so tests can drive them like the buttons do) ----

  void _save_config();
  void _add_packs();
  // Appends each path not already listed (exact text), then stores.
  void _append_packs(const QStringList& paths);
  void _remove_packs();
  void _move_pack(int direction);  // -1 up, +1 down

  void _prepare_ui_for_workflow();
  void _reset_ui_after_workflow(bool success = true);
  void _open_output_dir();

  // The "还原实例" button: after a confirmation that lists what will be
  // undone (its default answer is No), undoes every change Varnel recorded
  // in the game folder (instance::restore); the log lists each file, the
  // status line sums it up. A damaged record is shown instead, and nothing
  // is asked.
  void restore_instance();
  // The confirmation's text for the game folder `dir` and what restoring it
  // would do (instance::plan_restore).
  static QString restore_question(const QString& dir, const std::vector<instance::RestoreStep>& plan);
  // Follows the Mods folder with the instance field (see instance_dir_var).
  void _autofill_instance();

  // The folder that holds the game's files for the game folder as typed
  // (varnel::game_folder_of: a Prism root gives its .minecraft); the typed
  // folder itself when it is none of these; nothing when the field is empty.
  std::optional<std::filesystem::path> game_folder() const;
  // The folder "还原实例" works on: the typed folder when it holds a record
  // of Varnel's itself, else game_folder().
  std::optional<std::filesystem::path> restore_folder() const;
  // The output folder proposed for a game folder: "<名称> 汉化" in the
  // user's documents, under Varnel/ (see the .cpp for why not beside it).
  static QString default_output_for(const std::filesystem::path& game_folder);
  // Enables "还原实例" when there is something to undo and no run is under way.
  void refresh_restore_button();
  // The game version of the folder, read off the GUI thread; the label
  // shows it when it arrives. Bumped on every change of the game folder,
  // so an answer for an earlier text is dropped.
  int game_version_generation() const { return version_generation_; }

  // The end of a run, on the GUI thread: the bar, the status line and its
  // colour, the buttons and the pane's last lines follow the outcome. The
  // status line says the outcome's end text, or `text` when given (a start
  // that failed, a run without keys).
  void show_outcome(const RunOutcome& outcome, const QString& text = {});
  // The run succeeded, but the AI stage stopped early (quota, rejected keys,
  // unknown model, a setting that cannot work): the status line says so, in
  // the warning colour.
  void show_ai_stop(const QString& reason);
  // The run succeeded, but batches failed and `left` texts kept their
  // English: the status line says how many a later run sends again.
  void show_ai_incomplete(std::size_t left);
  // The stop button: the run under way sends nothing more, lets the requests
  // in flight finish and writes no pack.
  void request_stop();

 private:
  QLineEdit* _create_path_entry(QWidget* parent, QBoxLayout* layout, const QString& label_text,
                                const QString& value, const QString& tooltip);
  void _create_log_frame();
  // The game folder's options and the restore button in a row below the
  // paths group; ties the game folder, Mods and output fields together.
  void _create_instance_row(QVBoxLayout* page_layout, const Settings& stored);
  // A run's report, on the GUI thread: into the coverage tab, which comes to
  // the front when this tab is the one shown.
  void _show_finished_run(const RunReport& report, const QString& html_path);
  // start_workflow once the keys are known: stores, collects, starts the thread.
  void _launch_workflow(const PackSettings& pack_settings);
  // GUI-thread halves of the two callbacks.
  void _append_log_line(const QString& message, const QString& level);
  void _apply_progress(const QString& message, double percentage);
  // The bar at `percentage`, 0 to 100.
  void _set_bar(double percentage);
  void _set_bar_danger(bool danger);

  // The game folder's text changed: the Mods folder (when the user changed
  // it), the output folder, the info line, the version and the restore button follow.
  void _game_folder_changed(bool by_user);
  // The info line at once (existence, the folder used), then the version
  // from a background thread.
  void _update_game_info();
  void _detect_game_version();
  // Sets a field the tab fills by itself, without counting as the user's edit.
  void _fill(QLineEdit* field, const QString& text, QString& filled_with);

  QTabWidget* notebook_ = nullptr;
  bool instance_dir_touched_ = false;  // the user typed, chose or cleared the instance folder
  bool autofilling_instance_ = false;
  QString autofilled_instance_;        // the text the field was last filled with
  bool filling_ = false;               // a field is being filled by the tab itself
  QString filled_mods_;                // what the Mods folder was last filled with from the game folder
  QString filled_output_;              // what the output folder was last filled with
  bool running_ = false;               // a run is under way
  int label_width_ = 0;                // the width of the path rows' labels
  QString game_info_prefix_;           // the info line's part known before the version
  int version_generation_ = 0;
  QTimer* version_timer_ = nullptr;    // detection starts once typing pauses
  std::shared_ptr<GuiPoster> poster_;
  // The stop flag of the run under way; empty when none is.
  std::shared_ptr<StopFlag> run_stop_;
  void _show_start_button(bool start);
};

}  // namespace varnel::gui
