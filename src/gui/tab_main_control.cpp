#include "gui/tab_main_control.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <thread>
#include <vector>

#include <QDir>
#include <QFileInfo>
#include <QCheckBox>
#include <QFont>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QTabWidget>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QVBoxLayout>

#include "core/instance.h"
#include "core/orchestrator.h"
#include "services/gemini_translator.h"
#include "gui/custom_widgets.h"
#include "gui/gui_poster.h"
#include "gui/pack_settings_dialog.h"
#include "gui/settings_saver.h"
#include "gui/tab_ai_parameters.h"
#include "gui/tab_ai_service.h"
#include "gui/tab_coverage.h"
#include "gui/tab_pack_settings.h"
#include "gui/theme.h"
#include "gui/ui_utils.h"
#include "utils/config_manager.h"
#include "utils/settings.h"
#include "utils/settings_store.h"
#include "utils/file_utils.h"
#include "utils/logger_setup.h"

namespace varnel::gui {

namespace {

QString qs(const std::string& s) { return QString::fromStdString(s); }

struct LevelStyle {
  const char* level;
  const char* colour;
  bool critical_font;
};

// One style per level name; any other level keeps the box's default colour.
constexpr LevelStyle kLevelStyles[] = {
    {"INFO", "gray", false},   {"WARNING", "#ff8c00", false}, {"ERROR", "red", false},
    {"CRITICAL", "red", true}, {"SUCCESS", "green", false},   {"NORMAL", "black", false},
};


}  // namespace

// ------------------------------------------------------------------ page ----

TabMainControl::TabMainControl(QTabWidget* parent, TabAiService* ai_service,
                               TabAiParameters* ai_parameters, TabPackSettings* pack_settings,
                               TabCoverage* coverage)
    : ai_service_tab(ai_service),
      ai_parameters_tab(ai_parameters),
      pack_settings_tab(pack_settings),
      coverage_tab(coverage),
      notebook_(parent),
      poster_(std::make_shared<GuiPoster>(this)) {
  // Like the other tabs, this object is a child of its page and goes with it.
  frame = new QWidget(parent);
  frame->setObjectName("main_control_page");
  setParent(frame);
  root = parent->window();

  settings_saver::install();
  SettingsStore::instance().load_if_stale();
  const Settings& stored = SettingsStore::instance().settings();
  const QString mods_text = qs(stored.mods_dir), output_text = qs(stored.output_dir);
  const QString instance_text = qs(stored.instance_dir);
  const std::vector<std::string> pack_paths = stored.community_pack_paths;

  auto* page_layout = new QVBoxLayout(frame);
  page_layout->setContentsMargins(10, 10, 10, 10);
  page_layout->setSpacing(0);

  // Group "路径设置" keeps its natural height, so the list keeps 6 rows.
  auto* paths_group = new QGroupBox("路径设置", frame);
  auto* paths_layout = new QVBoxLayout(paths_group);
  paths_layout->setContentsMargins(10, 10, 10, 10);
  paths_layout->setSpacing(0);
  paths_group->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
  page_layout->addWidget(paths_group);

  mods_dir_var = _create_path_entry(paths_group, paths_layout, "Mods 文件夹:", mods_text,
                                    "包含所有.jar模组文件的文件夹");
  mods_dir_var->setObjectName("mods_dir_entry");

  paths_layout->addSpacing(10);
  auto* packs_group = new QGroupBox("社区汉化包列表 (优先级由上至下)", paths_group);
  auto* packs_layout = new QVBoxLayout(packs_group);
  packs_layout->setContentsMargins(10, 10, 10, 10);
  packs_layout->setSpacing(0);
  paths_layout->addWidget(packs_group);

  packs_listbox = new QListWidget(packs_group);
  packs_listbox->setObjectName("packs_listbox");
  packs_listbox->setSelectionMode(QAbstractItemView::ExtendedSelection);
  packs_listbox->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  // No horizontal scroll bar, which would hide a row: a long path is cut in
  // its middle, so its start and its file name stay readable.
  packs_listbox->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  packs_listbox->setTextElideMode(Qt::ElideMiddle);
  packs_listbox->setUniformItemSizes(true);
  for (const std::string& p : pack_paths) packs_listbox->addItem(qs(p));
  // Six rows high, measured on a real row of the list.
  packs_listbox->setFixedHeight(theme::list_box_height(packs_listbox, 6));
  packs_layout->addWidget(packs_listbox);

  packs_layout->addSpacing(5);
  auto* buttons_row = new QHBoxLayout();
  buttons_row->setSpacing(0);
  auto make_list_button = [&](const char* text, theme::Role role, const char* name) {
    auto* b = new QPushButton(text, packs_group);
    b->setObjectName(name);
    theme::style_button(b, role, theme::Variant::kOutline);
    theme::set_width_chars(b, 8);
    buttons_row->addSpacing(2);
    buttons_row->addWidget(b);
    buttons_row->addSpacing(2);
    return b;
  };
  auto* add_button = make_list_button("✚ 添加", theme::Role::kSuccess, "add_packs_button");
  auto* remove_button = make_list_button("✖ 移除", theme::Role::kDanger, "remove_packs_button");
  // Whether the mods' guide books are translated too: a source option, so it
  // sits with the packs, which carry books as well.
  buttons_row->addStretch(1);
  translate_books_check = new QCheckBox(QStringLiteral("翻译指南书"), packs_group);
  translate_books_check->setObjectName("translate_books_check");
  translate_books_check->setChecked(stored.translate_books);  // showing the stored value stores nothing
  theme::style_check_box(translate_books_check, theme::Role::kPrimary);
  new ToolTip(translate_books_check,
              "同时翻译模组的指南书：Patchouli 手册的分类与条目、GuideME 的页面 (AE2 等)。\n"
              "模组自带中文的文件不动；社区汉化包中与当前英文仍相符的文件直接采用，\n"
              "其余交给 AI 翻译，译文写入资源包。");
  buttons_row->addWidget(translate_books_check);
  connect(translate_books_check, &QCheckBox::toggled, this, [this] { _save_config(); });
  buttons_row->addStretch(1);
  auto* up_button = make_list_button("▲ 上移", theme::Role::kInfo, "move_up_button");
  auto* down_button = make_list_button("▼ 下移", theme::Role::kInfo, "move_down_button");
  packs_layout->addLayout(buttons_row);
  connect(add_button, &QPushButton::clicked, this, [this] { _add_packs(); });
  connect(remove_button, &QPushButton::clicked, this, [this] { _remove_packs(); });
  connect(up_button, &QPushButton::clicked, this, [this] { _move_pack(-1); });
  connect(down_button, &QPushButton::clicked, this, [this] { _move_pack(+1); });

  output_dir_var = _create_path_entry(paths_group, paths_layout, "输出文件夹:",
                                      output_text, "用于存放最终生成的汉化资源包的文件夹");
  output_dir_var->setObjectName("output_dir_entry");

  _create_instance_row(paths_group, paths_layout, page_layout, instance_text, stored);

  // 20 px above and below the start button, given up first when the window
  // is at its smallest, so the rows above never overlap.
  page_layout->addSpacerItem(new QSpacerItem(0, 20, QSizePolicy::Minimum, QSizePolicy::Preferred));
  start_button = new QPushButton("--- 开始智能汉化更新 ---", frame);
  start_button->setObjectName("start_button");
  theme::style_button(start_button, theme::Role::kSuccess, theme::Variant::kSolid);
  {
    // 10 px of extra inner height above and below the text.
    const int h = start_button->sizeHint().height();
    start_button->setMinimumHeight(h + 20);
  }
  start_button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  page_layout->addWidget(start_button);
  // While a run is under way the start button gives its place to this one.
  stop_button = new QPushButton(kStopText, frame);
  stop_button->setObjectName("stop_button");
  theme::style_button(stop_button, theme::Role::kDanger, theme::Variant::kSolid);
  stop_button->setMinimumHeight(start_button->minimumHeight());
  stop_button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  new ToolTip(stop_button, "不再发送新的请求，等待正在进行的请求（最多几秒），不生成资源包。\n"
                           "已完成的译文保存在翻译记忆中，下次运行会从这里继续。");
  stop_button->hide();
  page_layout->addWidget(stop_button);
  page_layout->addSpacerItem(new QSpacerItem(0, 20, QSizePolicy::Minimum, QSizePolicy::Expanding));
  connect(start_button, &QPushButton::clicked, this, [this] { start_workflow_prompt(); });
  connect(stop_button, &QPushButton::clicked, this, [this] { request_stop(); });

  _create_log_frame();
}

void TabMainControl::_create_instance_row(QWidget* paths_group, QVBoxLayout* paths_layout,
                                          QVBoxLayout* page_layout, const QString& instance_text,
                                          const Settings& stored) {
  instance_dir_var = _create_path_entry(
      paths_group, paths_layout, "实例文件夹:", instance_text,
      "启动器为整合包创建的游戏文件夹（含 mods/、config/、kubejs/），可选。\n"
      "填写后还会读取 KubeJS 的文本，并把任务书译文写入实例；留空则只生成资源包。\n"
      "Varnel 对实例的每处更改都先备份到其中的 .varnel/，可用“还原实例”撤销。");
  instance_dir_var->setObjectName("instance_dir_entry");
  connect(instance_dir_var, &QLineEdit::textChanged, this, [this] {
    if (!autofilling_instance_) instance_dir_touched_ = true;
  });
  connect(mods_dir_var, &QLineEdit::textChanged, this, [this] { _autofill_instance(); });

  // The instance's options, below the group and in line with its rows.
  auto* options = new QHBoxLayout();
  options->setContentsMargins(11, 6, 11, 0);
  options->setSpacing(15);
  auto make_check = [&](const char* text, const char* name, bool checked, const QString& tip) {
    auto* box = new QCheckBox(QString::fromUtf8(text), frame);
    box->setObjectName(name);
    box->setChecked(checked);  // showing the stored value stores nothing
    theme::style_check_box(box, theme::Role::kPrimary);
    new ToolTip(box, tip);
    options->addWidget(box);
    connect(box, &QCheckBox::toggled, this, [this] { _save_config(); });
    return box;
  };
  rewrite_inline_quests_check = make_check(
      "改写内嵌任务文本", "rewrite_inline_quests_check", stored.rewrite_inline_quests,
      "旧版任务书（1.20.1 及更早）的文本直接写在 config/ftbquests/quests 的任务文件里，没有语言文件。\n"
      "勾选后 Varnel 会改写这些任务文件，把其中的标题、描述等换成译文（原文件先备份）。\n"
      "点击“还原实例”可把任务文件恢复原样。新版任务书的语言文件 (lang/zh_cn.snbt) 总是会写入。");
  install_pack_check = make_check(
      "安装资源包并启用", "install_pack_check", stored.install_pack,
      "把生成的资源包打成一个 zip 放进实例的 resourcepacks/，\n"
      "并在 options.txt 中把它放在已启用资源包的最上层。\n"
      "游戏运行时请勿安装：游戏退出时会重写 options.txt。可用“还原实例”撤销。");
  set_game_language_check = make_check(
      "同时把游戏语言设为简体中文", "set_game_language_check", stored.set_game_language,
      "安装资源包时在 options.txt 中写入 lang:zh_cn。可用“还原实例”撤销。");
  set_game_language_check->setEnabled(install_pack_check->isChecked());
  connect(install_pack_check, &QCheckBox::toggled, set_game_language_check, &QWidget::setEnabled);
  options->addStretch(1);

  restore_button = new QPushButton("还原实例", frame);
  restore_button->setObjectName("restore_button");
  theme::style_button(restore_button, theme::Role::kWarning, theme::Variant::kOutline);
  new ToolTip(restore_button, "撤销 Varnel 对实例的全部更改：放回原来的文件，删除 Varnel 添加的文件\n"
                              "（资源包 zip、任务书译文等），再删除实例中的 .varnel 文件夹。");
  options->addWidget(restore_button);
  page_layout->addLayout(options);
  connect(restore_button, &QPushButton::clicked, this, [this] { restore_instance(); });
}

void TabMainControl::_autofill_instance() {
  // The field follows the Mods folder while the user has not set it: an
  // instance is the Mods folder's parent when that holds config/ or kubejs/.
  if (instance_dir_touched_) return;
  const QString current = instance_dir_var->text();
  if (!current.isEmpty() && current != autofilled_instance_) return;
  QString derived;
  const QString mods = QDir::cleanPath(mods_dir_var->text().trimmed());
  if (!mods_dir_var->text().trimmed().isEmpty()) {
    const QDir parent = QFileInfo(mods).dir();
    if (QFileInfo(parent.filePath("config")).isDir() || QFileInfo(parent.filePath("kubejs")).isDir())
      derived = QDir::toNativeSeparators(parent.absolutePath());
  }
  if (derived == current) return;
  autofilling_instance_ = true;
  instance_dir_var->setText(derived);
  autofilling_instance_ = false;
  autofilled_instance_ = derived;
}

QString TabMainControl::restore_question(const QString& dir) {
  return "将撤销 Varnel 对这个实例的全部更改：放回被改动的原文件，删除 Varnel 添加的文件"
         "（资源包 zip、任务书译文等），并删除 .varnel 文件夹。\n\n实例文件夹：" +
         dir + "\n\n要还原吗？";
}

void TabMainControl::restore_instance() {
  const QString dir = instance_dir_var->text().trimmed();
  if (dir.isEmpty()) {
    show_error("还原实例", "请先填写实例文件夹。", root);
    return;
  }
  if (!show_warning("还原实例", restore_question(dir), root)) return;
  QString status;
  bool ok = true;
  try {
    const instance::RestoreReport report = instance::restore(path_from_text(dir.toStdString()));
    ok = report.failed.empty();
    if (report.nothing_to_restore) {
      status = "实例中没有 Varnel 的更改记录，无需还原。";
    } else if (ok) {
      status = QString("实例已还原：恢复 %1 个文件，删除 %2 个 Varnel 添加的文件").arg(report.restored.size()).arg(report.removed.size());
      if (!report.conflicts.empty())
        status += QString("；%1 个之后被改动过的文件另存为 .varnel-conflict").arg(report.conflicts.size());
      status += "。";
    } else {
      status = QString("实例未能完全还原：%1 个文件失败，详见日志。").arg(report.failed.size());
    }
  } catch (const std::exception& e) {
    log::error("无法还原实例: " + std::string(e.what()));
    status = "无法还原实例: " + QString::fromStdString(e.what());
    ok = false;
  }
  status_var = status;
  status_label->setText(status_var);
  theme::style_label_text(status_label, ok ? std::nullopt : std::optional<theme::Role>(theme::Role::kDanger));
}

TabMainControl::~TabMainControl() {
  // From here on, lines and reports from other threads are dropped.
  poster_->detach();
}

QLineEdit* TabMainControl::_create_path_entry(QWidget* parent, QBoxLayout* layout,
                                              const QString& label_text, const QString& value,
                                              const QString& tooltip) {
  auto* row = new QHBoxLayout();
  row->setSpacing(0);
  row->setContentsMargins(0, 5, 0, 5);
  auto* label = new QLabel(label_text, parent);
  theme::set_width_chars(label, 15);
  label->setMaximumWidth(label->minimumWidth());
  new ToolTip(label, tooltip);
  row->addWidget(label);

  auto* entry = new QLineEdit(parent);
  entry->setText(value);  // showing the stored value stores nothing
  row->addSpacing(5);
  row->addWidget(entry, 1);
  row->addSpacing(5);

  auto* browse = new QPushButton("浏览...", parent);
  theme::style_button(browse, theme::Role::kPrimary, theme::Variant::kOutline);
  row->addWidget(browse);
  layout->addLayout(row);

  connect(browse, &QPushButton::clicked, this, [entry] { browse_directory(entry); });
  // Typed or chosen, every change is stored at once.
  connect(entry, &QLineEdit::textChanged, this, [this] { _save_config(); });
  return entry;
}

// ------------------------------------------------------------ pack list ----

void TabMainControl::_save_config() {
  // Building the tab fills the fields, which must not count as edits.
  if (!mods_dir_var || !output_dir_var || !packs_listbox) return;
  std::vector<std::string> paths;
  paths.reserve(static_cast<std::size_t>(packs_listbox->count()));
  for (int i = 0; i < packs_listbox->count(); ++i) paths.push_back(packs_listbox->item(i)->text().toStdString());
  SettingsStore::instance().update([&](Settings& s) {
    s.mods_dir = mods_dir_var->text().toStdString();
    s.output_dir = output_dir_var->text().toStdString();
    s.community_pack_paths = std::move(paths);
    if (instance_dir_var) s.instance_dir = instance_dir_var->text().toStdString();
    if (translate_books_check) s.translate_books = translate_books_check->isChecked();
    if (rewrite_inline_quests_check) s.rewrite_inline_quests = rewrite_inline_quests_check->isChecked();
    if (install_pack_check) s.install_pack = install_pack_check->isChecked();
    if (set_game_language_check) s.set_game_language = set_game_language_check->isChecked();
  });
}

void TabMainControl::_add_packs() {
  QStringList chosen = choose_open_files(
      "选择一个或多个社区汉化包", {{"ZIP压缩包", "*.zip"}, {"所有文件", "*.*"}}, root);
  _append_packs(chosen);
}

void TabMainControl::_append_packs(const QStringList& paths) {
  for (const QString& path : paths) {
    // Exact text comparison: no case folding, no separator normalising.
    if (packs_listbox->findItems(path, Qt::MatchExactly | Qt::MatchCaseSensitive).isEmpty())
      packs_listbox->addItem(path);
  }
  _save_config();  // also after a cancelled chooser
}

namespace {
std::vector<int> selected_rows(QListWidget* list) {
  std::vector<int> rows;
  for (QListWidgetItem* item : list->selectedItems()) rows.push_back(list->row(item));
  std::sort(rows.begin(), rows.end());
  return rows;
}
}  // namespace

void TabMainControl::_remove_packs() {
  std::vector<int> rows = selected_rows(packs_listbox);
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) delete packs_listbox->takeItem(*it);
  _save_config();  // also when nothing was selected
}

void TabMainControl::_move_pack(int direction) {
  std::vector<int> rows = selected_rows(packs_listbox);
  if (rows.empty()) return;
  // The entry nearest to the target side moves first, so a selected block
  // moves one step and keeps its inner order.
  if (direction > 0) std::reverse(rows.begin(), rows.end());
  const int count = packs_listbox->count();
  for (int i : rows) {
    const int target = i + direction;
    if (target < 0 || target >= count) continue;
    QListWidgetItem* item = packs_listbox->takeItem(i);
    packs_listbox->insertItem(target, item);
    item->setSelected(true);
  }
  _save_config();
}

// -------------------------------------------------------------- the run ----

void TabMainControl::start_workflow_prompt() {
  const json::Object presets = SettingsStore::instance().settings().pack_settings_presets;

  PackSettingsDialog dialog(root, presets);
  dialog.exec();
  if (!dialog.result) {
    log_message("操作已取消", "INFO");
    return;
  }
  PackSettings pack_settings;
  if (dialog.result->source == "current") {
    pack_settings = pack_settings_tab->get_current_settings();
  } else {
    pack_settings = dialog.result->data;
    // Posted before the pane is cleared, so it becomes the new log's first line.
    log_message("已选择预案 '" + dialog.result->name + "' 的资源包设置", "INFO");
  }
  start_workflow(pack_settings);
}

void TabMainControl::start_workflow(const PackSettings& pack_settings) {
  _prepare_ui_for_workflow();
  if (ai_service_tab->keys_loading()) {
    // A run never starts without knowing the keys: wait for the credential
    // store's answer (or its time-out), then go on as if just clicked.
    status_var = QString::fromUtf8(TabAiService::kLoadingText);
    status_label->setText(status_var);
    connect(ai_service_tab, &TabAiService::keys_loaded, this,
            [this, pack_settings] { _launch_workflow(pack_settings); }, Qt::SingleShotConnection);
    return;
  }
  _launch_workflow(pack_settings);
}

void TabMainControl::_launch_workflow(const PackSettings& pack_settings) {
  try {
    _save_config();
    ai_service_tab->get_and_save_settings();
    ai_parameters_tab->get_and_save_settings();
    // Nothing the user set is lost if the run crashes the program.
    settings_saver::save_soon();

    // A copy: edits made in any tab during the run reach only the next run.
    WorkflowSettings settings = workflow_record(SettingsStore::instance().settings(), pack_settings);
    const std::string mods_dir = mods_dir_var->text().toStdString();
    const std::string output_dir = output_dir_var->text().toStdString();

    // Checked after everything was stored, so a refused start keeps the edits.
    // A text of spaces is not empty.
    if (mods_dir.empty() || output_dir.empty())
      throw std::runtime_error("Mods文件夹和输出文件夹路径不能为空！");

    ProgressCallback report = progress_callback();
    const json::Value* keys = settings.find("api_keys");
    const json::Value* endpoint = settings.find("api_endpoint");
    // A model server on this computer or the local network runs without a key.
    const bool keyless_endpoint = endpoint && endpoint->is_string() && is_local_endpoint(endpoint->as_string());
    if ((!keys || !keys->is_array() || keys->as_array().empty()) && !keyless_endpoint) {
      // Stage 3 logs that it was skipped; the status line that stays after
      // the run says why the pack holds English texts.
      report = [report](const std::string& message, double percentage) {
        report(percentage == 100 ? message + kNoKeysNote : message, percentage);
      };
    }
    auto orchestrator = std::make_shared<Orchestrator>(std::move(settings), report);
    // The run's own flag, kept alive by the run's thread as long as it works.
    auto stop = std::make_shared<StopFlag>(false);
    orchestrator->set_stop_flag(stop.get());
    run_stop_ = stop;
    std::shared_ptr<GuiPoster> poster = poster_;
    // One background thread per run, neither joined nor tracked: the run
    // reports its own end, and the thread never keeps the program alive
    // (the program ends through a fast exit when the window closes).
    std::thread([orchestrator, stop, report, poster, self = this] {
      try {
        orchestrator->run_workflow();
        // After the run's last report, so the view fills in the finished look.
        if (const auto& coverage = orchestrator->report()) {
          QString html = orchestrator->report_html_path().empty()
                             ? QString()
                             : QString::fromStdString(path_text(orchestrator->report_html_path()));
          poster->post([self, coverage = *coverage, html] {
            self->_show_finished_run(coverage, html);
            if (coverage.glossary_used)
              self->ai_parameters_tab->show_glossary_counts(coverage.glossary_terms_collected,
                                                            coverage.glossary_user_terms,
                                                            coverage.glossary_ai_names, coverage.glossary_batches);
          });
        }
        // After the success report: the status line says the AI stage stopped.
        if (const RunSummary& summary = orchestrator->summary(); summary.ai_stopped_early)
          poster->post([self, why = summary.ai_stop_reason] { self->show_ai_stop(QString::fromStdString(why)); });
        else if (summary.left_for_next_run > 0)
          poster->post([self, left = summary.left_for_next_run] { self->show_ai_incomplete(left); });
      } catch (const std::exception& e) {
        report(std::string("发生致命错误: ") + e.what(), -1);
      } catch (...) {
        report("发生致命错误: 未知错误", -1);
      }
    }).detach();
  } catch (const std::exception& e) {
    update_progress(std::string("启动失败: ") + e.what(), -1);
  } catch (...) {
    update_progress("启动失败: 未知错误", -1);
  }
}

// ------------------------------------------------------------- the pane ----

void TabMainControl::_create_log_frame() {
  log_frame_container = new QWidget(root);
  log_frame_container->setObjectName("log_frame_container");
  auto* outer = new QVBoxLayout(log_frame_container);
  outer->setContentsMargins(0, 0, 0, 0);

  auto* group = new QGroupBox("状态与日志", log_frame_container);
  outer->addWidget(group);
  auto* layout = new QVBoxLayout(group);
  layout->setContentsMargins(10, 10, 10, 10);
  layout->setSpacing(0);

  auto* top = new QGridLayout();
  top->setContentsMargins(0, 0, 0, 0);
  top->setHorizontalSpacing(10);
  top->setColumnStretch(0, 1);
  progress_bar = new QProgressBar(group);
  progress_bar->setObjectName("progress_bar");
  progress_bar->setRange(0, 100 * kProgressScale);
  progress_bar->setValue(0);
  progress_bar->setTextVisible(false);
  _set_bar_danger(false);
  top->addWidget(progress_bar, 0, 0);

  open_output_button = new QPushButton("📂 打开", group);
  open_output_button->setObjectName("open_output_button");
  theme::style_button(open_output_button, theme::Role::kInfo, theme::Variant::kOutline);
  theme::set_width_chars(open_output_button, 6);
  open_output_button->setEnabled(false);
  new ToolTip(open_output_button, "打开输出文件夹");
  top->addWidget(open_output_button, 0, 1);
  layout->addLayout(top);
  connect(open_output_button, &QPushButton::clicked, this, [this] { _open_output_dir(); });

  layout->addSpacing(5 + 5);  // 5 px below the bar row, 5 px above the status
  status_var = "准备就绪";
  status_label = new QLabel(status_var, group);
  status_label->setObjectName("status_label");
  status_label->setAlignment(Qt::AlignCenter);
  // A long failure message (paths) wraps onto more lines instead of being
  // cut off at both ends or pushing the window wider.
  status_label->setWordWrap(true);
  layout->addWidget(status_label);

  layout->addSpacing(5);
  // Ten lines high: its natural height, so the tab view above starts with
  // the room its own layout asks for.
  auto* log_box = new TextBox(group);
  log_text = log_box;
  log_text->setObjectName("log_text");
  log_text->setReadOnly(true);
  log_text->setUndoRedoEnabled(false);
  log_text->setFrameShape(QFrame::NoFrame);  // flat, no sunken border
  log_text->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  log_text->setWordWrapMode(QTextOption::WordWrap);
  log_text->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  log_text->setFont(theme::monospace_font(9));
  log_text->setMinimumHeight(theme::text_box_height(log_text, 10));
  log_box->set_preferred_size(60, 10);
  layout->addWidget(log_text, 1);
  layout->addSpacing(5);
}

GuiLogCallback TabMainControl::log_callback() const {
  std::shared_ptr<GuiPoster> poster = poster_;
  TabMainControl* self = const_cast<TabMainControl*>(this);
  return [poster, self](const std::string& message, const std::string& level) {
    // Runs on the logging thread: convert here, touch widgets only in the task.
    QString text = QString::fromStdString(message);
    QString lvl = QString::fromStdString(level);
    poster->post([self, text = std::move(text), lvl = std::move(lvl)] {
      self->_append_log_line(text, lvl);
    });
  };
}

ProgressCallback TabMainControl::progress_callback() const {
  std::shared_ptr<GuiPoster> poster = poster_;
  TabMainControl* self = const_cast<TabMainControl*>(this);
  return [poster, self](const std::string& message, double percentage) {
    QString text = QString::fromStdString(message);
    poster->post([self, text = std::move(text), percentage] {
      self->_apply_progress(text, percentage);
    });
  };
}

void TabMainControl::log_message(const std::string& message, const std::string& level) {
  log_callback()(message, level);
}

void TabMainControl::update_progress(const std::string& message, double percentage) {
  progress_callback()(message, percentage);
}

void TabMainControl::_append_log_line(const QString& message, const QString& level) {
  QTextCharFormat format;
  for (const LevelStyle& style : kLevelStyles) {
    if (level == QLatin1String(style.level)) {
      format.setForeground(QColor(style.colour));
      if (style.critical_font) format.setFont(theme::monospace_font(9, true));
      break;
    }
  }
  QTextCursor cursor(log_text->document());
  cursor.movePosition(QTextCursor::End);
  // The document ends with the previous line's line feed, so this starts a
  // new line; a message with line feeds stays in one style.
  cursor.insertText(message + QLatin1Char('\n'), format);
  QScrollBar* bar = log_text->verticalScrollBar();
  bar->setValue(bar->maximum());  // always follow the newest line
}

void TabMainControl::_apply_progress(const QString& message, double percentage) {
  status_var = message;
  status_label->setText(status_var);
  if (percentage >= 0) {
    progress_var = std::min(percentage, 100.0);
    progress_bar->setValue(static_cast<int>(progress_var * kProgressScale + 0.5));
  }
  if (percentage == 100) {
    _reset_ui_after_workflow(true);
  } else if (percentage == -1) {
    _reset_ui_after_workflow(false);
  } else if (percentage == kStoppedPercent) {
    // Stopped on request: no pack, nothing failed.
    start_button->setEnabled(true);
    restore_button->setEnabled(true);
    _show_start_button(true);
    run_stop_.reset();
    theme::style_label_text(status_label, theme::Role::kWarning);
  }
}

void TabMainControl::_set_bar_danger(bool danger) {
  bar_role = danger ? theme::Role::kDanger : theme::Role::kSuccess;
  theme::style_progress_bar(progress_bar, bar_role, theme::Variant::kStriped);
}

void TabMainControl::request_stop() {
  if (!run_stop_ || run_stop_->load()) return;
  run_stop_->store(true);
  stop_button->setEnabled(false);
  stop_button->setText(kStoppingText);
  log_message("正在停止：不再发送新的请求，等待正在进行的请求完成…", "WARNING");
}

void TabMainControl::_show_start_button(bool start) {
  start_button->setVisible(start);
  stop_button->setVisible(!start);
  stop_button->setEnabled(!start);
  stop_button->setText(kStopText);
}

void TabMainControl::_prepare_ui_for_workflow() {
  start_button->setEnabled(false);
  _show_start_button(false);
  // The coverage tab describes the last finished run only.
  if (coverage_tab) coverage_tab->clear();
  // The instance is not to be changed under a run that writes into it.
  restore_button->setEnabled(false);
  open_output_button->setEnabled(false);
  log_text->clear();
  _set_bar_danger(false);
  status_var = "准备开始...";
  status_label->setText(status_var);
  theme::style_label_text(status_label, std::nullopt);
  progress_var = 0;
  progress_bar->setValue(0);
}

void TabMainControl::_show_finished_run(const RunReport& report, const QString& html_path) {
  if (!coverage_tab) return;
  coverage_tab->show_coverage(report, html_path);
  // The result comes to the front when the run was started from here and
  // the user is still looking at this tab.
  if (notebook_ && notebook_->currentWidget() == frame) notebook_->setCurrentWidget(coverage_tab->frame);
}

void TabMainControl::_reset_ui_after_workflow(bool success) {
  start_button->setEnabled(true);
  restore_button->setEnabled(true);
  _show_start_button(true);
  run_stop_.reset();
  if (success) {
    open_output_button->setEnabled(true);
    // Pane only: these two lines do not pass through the logger.
    log_message("流程执行完毕！资源包已生成", "SUCCESS");
  } else {
    log_message("流程因错误中断", "CRITICAL");
    _set_bar_danger(true);
  }
}

void TabMainControl::show_ai_stop(const QString& reason) {
  status_var = "资源包已生成，但 AI 翻译提前停止" + (reason.isEmpty() ? QString() : "：" + reason) +
               "。未翻译的文本保留英文，下次运行会从这里继续。";
  status_label->setText(status_var);
  theme::style_label_text(status_label, theme::Role::kWarning);
  log_message(status_var.toStdString(), "WARNING");
}

void TabMainControl::show_ai_incomplete(std::size_t left) {
  status_var = QStringLiteral("资源包已生成，但有 %1 条文本的翻译批次失败，保留英文；下次运行会再次翻译它们。")
                   .arg(static_cast<qulonglong>(left));
  status_label->setText(status_var);
  theme::style_label_text(status_label, theme::Role::kWarning);
  log_message(status_var.toStdString(), "WARNING");
}

void TabMainControl::_open_output_dir() {
  const QString path = output_dir_var->text();  // the entry as it is now
  if (path.isEmpty() || !QFileInfo(path).isDir()) {
    show_error("路径无效", "输出文件夹路径不存在或无效", root);
    return;
  }
  const QString failure = open_with_desktop(path);
  if (!failure.isEmpty()) show_error("打开失败", "无法打开文件夹：" + failure, root);
}

}  // namespace varnel::gui
