#include "gui/tab_main_control.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <thread>
#include <vector>

#include <QDir>
#include <QFileInfo>
#include <QFontMetrics>
#include <QStandardPaths>
#include <QTimer>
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

#include "core/reading/game_version.h"
#include "core/writing/instance.h"
#include "core/writing/pack_formats.h"
#include "core/orchestrator.h"
#include "services/ai/openai_compatible_client.h"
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

// A setting's label and tooltip in the window: the settings table's.
QString setting_label(std::string_view key) {
  const std::string_view t = find_setting(key)->label;
  return QString::fromUtf8(t.data(), static_cast<qsizetype>(t.size()));
}
QString setting_tip(std::string_view key) {
  const std::string_view t = find_setting(key)->window_tip();
  return QString::fromUtf8(t.data(), static_cast<qsizetype>(t.size()));
}


QString qs(const std::string& s) { return QString::fromStdString(s); }

struct LevelStyle {
  const char* level;
  const char* colour;
  bool critical_font;
};

// The game folder's row. HMCL and PCL call the folder of one modpack its
// 版本 (.minecraft/versions/<名称> with version isolation), Prism, MultiMC
// and CurseForge its 实例: the label names both.
constexpr const char* kGameFolderLabel = "游戏文件夹（版本/实例）:";
constexpr const char* kGameFolderTip =
    "整合包的游戏文件夹，里面有 mods、config、options.txt 等（可选）。\n"
    "· HMCL / PCL：版本文件夹 .minecraft/versions/<版本名>（未开启版本隔离时是 .minecraft），"
    "可在启动器的版本设置里打开。\n"
    "· Prism Launcher / MultiMC：实例文件夹（右键实例 → 文件夹），选它或其中的 .minecraft 都可以。\n"
    "· CurseForge：整合包页面的“⋯”→“打开文件夹”（Instances/<整合包名>）。\n"
    "· 官方启动器：.minecraft（或启动配置中设置的游戏目录）。\n"
    "填写后自动填入 Mods 文件夹和输出文件夹（都可以再改）并识别游戏版本，还会读取 KubeJS 的文本、"
    "把任务书译文写入游戏文件夹；留空则只生成资源包。\n"
    "Varnel 对游戏文件夹的每处更改都先备份到其中的 .varnel/，可用“还原实例”撤销。";

// The listed entries of one part of the restore confirmation; a long list
// is cut, so the box stays on the screen.
constexpr int kRestoreListMax = 8;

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

  // Every row's label is as wide as the longest one, the game folder's.
  label_width_ = std::max(QFontMetrics(paths_group->font()).horizontalAdvance(QString::fromUtf8(kGameFolderLabel)) + 4,
                          [&] {
                            QLabel probe(paths_group);
                            theme::set_width_chars(&probe, 15);
                            return probe.minimumWidth();
                          }());

  // The game folder first: a player knows where the launcher keeps the
  // modpack, and the Mods and output folders follow from it.
  instance_dir_var = _create_path_entry(paths_group, paths_layout, QString::fromUtf8(kGameFolderLabel),
                                        instance_text, QString::fromUtf8(kGameFolderTip));
  instance_dir_var->setObjectName("instance_dir_entry");
  instance_dir_var->setPlaceholderText("可选：整合包在启动器中的版本/实例文件夹");
  {
    auto* info_row = new QHBoxLayout();
    info_row->setContentsMargins(label_width_ + 5, 0, 0, 2);
    game_info_label = new QLabel(paths_group);
    game_info_label->setObjectName("game_info_label");
    // A long path must not widen the window: the line is cut at the right
    // and its tooltip holds the whole text.
    game_info_label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    game_info_label->setMinimumWidth(0);
    info_row->addWidget(game_info_label, 1);
    paths_layout->addLayout(info_row);
  }
  mods_dir_var = _create_path_entry(paths_group, paths_layout, "Mods 文件夹:", mods_text,
                                    "包含所有.jar模组文件的文件夹。\n"
                                    "填写游戏文件夹后自动填为其中的 mods 文件夹，也可以改成别的文件夹。");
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
  translate_books_check = new QCheckBox(setting_label("translate_books"), packs_group);
  translate_books_check->setObjectName("translate_books_check");
  translate_books_check->setChecked(stored.translate_books);  // showing the stored value stores nothing
  theme::style_check_box(translate_books_check, theme::Role::kPrimary);
  new ToolTip(translate_books_check, setting_tip("translate_books"));
  buttons_row->addWidget(translate_books_check);
  connect(translate_books_check, &QCheckBox::toggled, this, [this] { _save_config(); });
  carry_community_files_check = new QCheckBox(setting_label("carry_community_files"), packs_group);
  carry_community_files_check->setObjectName("carry_community_files_check");
  carry_community_files_check->setChecked(stored.carry_community_files);
  theme::style_check_box(carry_community_files_check, theme::Role::kPrimary);
  new ToolTip(carry_community_files_check, setting_tip("carry_community_files"));
  buttons_row->addWidget(carry_community_files_check);
  connect(carry_community_files_check, &QCheckBox::toggled, this, [this] { _save_config(); });
  buttons_row->addStretch(1);
  auto* up_button = make_list_button("▲ 上移", theme::Role::kInfo, "move_up_button");
  auto* down_button = make_list_button("▼ 下移", theme::Role::kInfo, "move_down_button");
  packs_layout->addLayout(buttons_row);
  connect(add_button, &QPushButton::clicked, this, [this] { _add_packs(); });
  connect(remove_button, &QPushButton::clicked, this, [this] { _remove_packs(); });
  connect(up_button, &QPushButton::clicked, this, [this] { _move_pack(-1); });
  connect(down_button, &QPushButton::clicked, this, [this] { _move_pack(+1); });

  output_dir_var = _create_path_entry(paths_group, paths_layout, "输出文件夹:", output_text,
                                      "用于存放最终生成的汉化资源包的文件夹。\n"
                                      "为空时，填写游戏文件夹会把它设为“文档/Varnel/<整合包名> 汉化”，\n"
                                      "不放在游戏文件夹里，免得启动器或整合包更新把它当成游戏文件。");
  output_dir_var->setObjectName("output_dir_entry");

  _create_instance_row(page_layout, stored);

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

void TabMainControl::_create_instance_row(QVBoxLayout* page_layout, const Settings& stored) {
  connect(instance_dir_var, &QLineEdit::textChanged, this, [this] {
    if (filling_) return;
    const bool by_user = !autofilling_instance_;
    if (by_user) instance_dir_touched_ = true;
    _game_folder_changed(by_user);
  });
  connect(mods_dir_var, &QLineEdit::textChanged, this, [this] {
    if (filling_) return;
    filled_mods_.clear();  // the user's own Mods folder from now on
    _autofill_instance();
  });
  connect(output_dir_var, &QLineEdit::textChanged, this, [this] {
    // The user's own output folder is kept from now on.
    if (!filling_) filled_output_.clear();
  });

  // The game folder's options, below the group and in line with its rows:
  // the quest book's two ways on one row, the pack's installing on the next
  // (one row cuts the labels short in a window of the default size).
  auto make_row = [&](int top) {
    auto* row = new QHBoxLayout();
    row->setContentsMargins(11, top, 11, 0);
    row->setSpacing(15);
    return row;
  };
  QHBoxLayout* quest_options = make_row(6);
  QHBoxLayout* options = make_row(2);
  // Its label and tooltip are the settings table's.
  auto make_check = [&](QHBoxLayout* row, std::string_view key, const char* name, bool checked) {
    auto* box = new QCheckBox(setting_label(key), frame);
    box->setObjectName(name);
    box->setChecked(checked);  // showing the stored value stores nothing
    theme::style_check_box(box, theme::Role::kPrimary);
    new ToolTip(box, setting_tip(key));
    row->addWidget(box);
    connect(box, &QCheckBox::toggled, this, [this] { _save_config(); });
    return box;
  };
  rewrite_inline_quests_check = make_check(quest_options, "rewrite_inline_quests", "rewrite_inline_quests_check",
                                           stored.rewrite_inline_quests);
  quest_language_keys_check =
      make_check(quest_options, "quest_language_keys", "quest_language_keys_check", stored.quest_language_keys);
  quest_options->addStretch(1);
  install_pack_check = make_check(options, "install_pack", "install_pack_check", stored.install_pack);
  set_game_language_check =
      make_check(options, "set_game_language", "set_game_language_check", stored.set_game_language);
  set_game_language_check->setEnabled(install_pack_check->isChecked());
  connect(install_pack_check, &QCheckBox::toggled, set_game_language_check, &QWidget::setEnabled);
  options->addStretch(1);

  restore_button = new QPushButton("还原实例", frame);
  restore_button->setObjectName("restore_button");
  theme::style_button(restore_button, theme::Role::kWarning, theme::Variant::kOutline);
  new ToolTip(restore_button, "撤销 Varnel 对游戏文件夹的更改：放回原来的文件，删除 Varnel 添加的文件\n"
                              "（资源包 zip、任务书译文等），再删除其中的 .varnel 文件夹。\n"
                              "之后被你或游戏改动过的文件保持原样。还原前会列出要做的事并再次确认。\n"
                              "游戏文件夹中没有 Varnel 的更改时不可用。");
  options->addWidget(restore_button);
  page_layout->addLayout(quest_options);
  page_layout->addLayout(options);
  connect(restore_button, &QPushButton::clicked, this, [this] { restore_instance(); });

  version_timer_ = new QTimer(this);
  version_timer_->setSingleShot(true);
  // Reading the mods' jars can take a moment: it starts once typing pauses.
  version_timer_->setInterval(300);
  connect(version_timer_, &QTimer::timeout, this, [this] { _detect_game_version(); });
  _update_game_info();
  refresh_restore_button();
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

// ---------------------------------------------------------- game folder ----

namespace {

QString native_text(const std::filesystem::path& p) { return QDir::toNativeSeparators(qs(path_text(p))); }

// The name a player knows the modpack by, from its game folder: HMCL's and
// PCL's version name, CurseForge's instance name, or for a .minecraft
// inside a Prism or MultiMC instance, the instance's name.
QString pack_name_of(const std::filesystem::path& game_folder) {
  std::filesystem::path dir = game_folder;
  if (!dir.has_filename()) dir = dir.parent_path();  // a trailing separator
  const std::string name = path_text(dir.filename());
  if (name == ".minecraft" || name == "minecraft") {
    std::error_code ec;
    const std::filesystem::path root = dir.parent_path();
    if (std::filesystem::exists(root / "mmc-pack.json", ec) || std::filesystem::exists(root / "instance.cfg", ec))
      return qs(path_text(root.filename()));
    return "Minecraft";  // the official launcher's own .minecraft
  }
  return name.empty() ? QString("Minecraft") : qs(name);
}

}  // namespace

std::optional<std::filesystem::path> TabMainControl::game_folder() const {
  const QString typed = instance_dir_var->text().trimmed();
  if (typed.isEmpty()) return std::nullopt;
  const std::filesystem::path dir = path_from_text(typed.toStdString());
  if (std::optional<std::filesystem::path> game = game_folder_of(dir)) return game;
  return dir;
}

std::optional<std::filesystem::path> TabMainControl::restore_folder() const {
  const QString typed = instance_dir_var->text().trimmed();
  if (typed.isEmpty()) return std::nullopt;
  // A record left in the folder as typed (by a run given that very folder)
  // is undone where it is, even when the game files sit below it.
  const std::filesystem::path dir = path_from_text(typed.toStdString());
  if (instance::has_varnel_state(dir)) return dir;
  return game_folder();
}

QString TabMainControl::default_output_for(const std::filesystem::path& game_folder) {
  // Not beside or inside the game folder: a folder next to an HMCL version
  // or a Prism instance would be listed by the launcher as a broken
  // version or instance, one inside it goes along when the modpack is
  // exported and may be wiped by its update. The user's documents keep the
  // pack where the player finds it again, one folder per modpack, and the
  // folder's name (the zip's name in resourcepacks/ when installed) says
  // what it is in the game's pack list.
  QString base = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
  if (base.isEmpty()) base = QDir::homePath();
  return QDir::toNativeSeparators(QDir(base).filePath("Varnel/" + pack_name_of(game_folder) + " 汉化"));
}

void TabMainControl::_fill(QLineEdit* field, const QString& text, QString& filled_with) {
  filled_with = text;
  if (field->text() == text) return;
  filling_ = true;
  field->setText(text);  // stored through the field's own textChanged
  filling_ = false;
}

void TabMainControl::_game_folder_changed(bool by_user) {
  const QString typed = instance_dir_var->text().trimmed();
  std::optional<std::filesystem::path> game;
  if (!typed.isEmpty()) game = game_folder_of(path_from_text(typed.toStdString()));
  // The game folder typed last wins over the Mods folder typed before it;
  // a Mods folder typed after the game folder is kept (the game folder is
  // then the user's and does not follow it, see _autofill_instance).
  // Clearing the game folder leaves the Mods folder alone.
  if (by_user && !typed.isEmpty()) {
    if (game)
      _fill(mods_dir_var, native_text(*game / "mods"), filled_mods_);
    else if (!filled_mods_.isEmpty() && mods_dir_var->text() == filled_mods_)
      _fill(mods_dir_var, QString(), filled_mods_);  // not yet a game folder (half typed)
  }
  // The output folder is proposed while it is empty or still the proposal.
  const bool output_ours = output_dir_var->text().isEmpty() ||
                           (!filled_output_.isEmpty() && output_dir_var->text() == filled_output_);
  if (output_ours) {
    if (game)
      _fill(output_dir_var, default_output_for(*game), filled_output_);
    else if (!filled_output_.isEmpty())
      _fill(output_dir_var, QString(), filled_output_);
  }
  _update_game_info();
  refresh_restore_button();
}

void TabMainControl::_update_game_info() {
  ++version_generation_;  // an answer still on its way is for another text
  if (version_timer_) version_timer_->stop();
  const QString typed = instance_dir_var->text().trimmed();
  std::optional<theme::Role> role;
  QString text;
  bool detect = false;
  if (typed.isEmpty()) {
    text = "未填写：只生成资源包。填写后自动找出 Mods 文件夹并识别游戏版本。";
    role = theme::Role::kSecondary;
  } else {
    const std::filesystem::path dir = path_from_text(typed.toStdString());
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) {
      text = "文件夹不存在。";
      role = theme::Role::kWarning;
    } else if (const std::optional<std::filesystem::path> game = game_folder_of(dir); !game) {
      text = "这里没有 mods 文件夹或 options.txt，不像游戏文件夹：请选择启动器中的版本/实例文件夹。";
      role = theme::Role::kWarning;
    } else {
      if (*game != dir) text = "使用其中的 " + qs(path_text(game->filename())) + " 文件夹；";
      game_info_prefix_ = text;
      text += "正在识别游戏版本…";
      role = theme::Role::kSecondary;
      detect = true;
    }
  }
  game_info_label->setText(text);
  game_info_label->setToolTip(text);
  theme::style_label_text(game_info_label, role);
  if (detect && version_timer_) version_timer_->start();
}

void TabMainControl::_detect_game_version() {
  const std::optional<std::filesystem::path> game = game_folder();
  if (!game) return;
  const int generation = version_generation_;
  std::shared_ptr<GuiPoster> poster = poster_;
  // Off the GUI thread: without a launcher file naming the version, the
  // mods' jars are read. Not joined: its answer is dropped when the field
  // changed meanwhile or the tab is gone.
  std::thread([poster, self = this, dir = *game, generation] {
    std::optional<GameVersion> found;
    try {
      found = detect_game_version(dir);
    } catch (const std::exception&) {
      // Unreadable folder: shown as "not found".
    }
    poster->post([self, found, generation] {
      if (generation != self->version_generation_) return;
      QString text = self->game_info_prefix_;
      if (found) {
        text += "游戏版本 " + qs(found->version) + "（来自 " + qs(found->source) + "）";
        // The run writes the pack in the format this version reads, whatever
        // the pack settings tab holds.
        if (const PackFormatRow* row = pack_format_row_for_release(found->version))
          text += QString("；资源包格式 %1").arg(row->pack_format);
      } else {
        text += "未能识别游戏版本（资源包格式按“资源包设置”）";
      }
      self->game_info_label->setText(text);
      self->game_info_label->setToolTip(text);
      theme::style_label_text(self->game_info_label, found ? std::optional<theme::Role>(theme::Role::kSuccess)
                                                           : std::optional<theme::Role>(theme::Role::kSecondary));
    });
  }).detach();
}

void TabMainControl::refresh_restore_button() {
  if (!restore_button) return;
  const std::optional<std::filesystem::path> dir = restore_folder();
  restore_button->setEnabled(!running_ && dir && instance::has_varnel_state(*dir));
}

QString TabMainControl::restore_question(const QString& dir, const std::vector<instance::RestoreStep>& plan) {
  std::vector<QString> put_back, removed, kept;
  bool edit_options = false;
  for (const instance::RestoreStep& step : plan) {
    const QString path = QDir::toNativeSeparators(qs(step.path));
    switch (step.action) {
      case instance::RestoreAction::kPutBack: put_back.push_back(path); break;
      case instance::RestoreAction::kRemove: removed.push_back(path); break;
      case instance::RestoreAction::kEditOptions: edit_options = true; break;
      case instance::RestoreAction::kKeepChanged: kept.push_back(path); break;
      case instance::RestoreAction::kNothing: break;
    }
  }
  QString text = "将撤销 Varnel 对这个游戏文件夹的更改：\n";
  const auto part = [&text](const QString& heading, const std::vector<QString>& paths) {
    if (paths.empty()) return;
    text += QString("\n%1（%2 个）：\n").arg(heading).arg(paths.size());
    const int shown = std::min<int>(static_cast<int>(paths.size()), kRestoreListMax);
    for (int i = 0; i < shown; ++i) text += "    " + paths[static_cast<std::size_t>(i)] + "\n";
    if (static_cast<int>(paths.size()) > shown) text += QString("    ……另有 %1 个\n").arg(paths.size() - shown);
  };
  part("放回原来的文件", put_back);
  part("删除 Varnel 添加的文件", removed);
  if (edit_options)
    text += "\n修改 options.txt：游戏改写过它，只去掉 Varnel 的资源包，语言仍是 Varnel 设的值时改回原来的；"
            "其他设置保持现状。\n";
  part("保留不动（Varnel 写入后又被改动过，不会覆盖）", kept);
  if (put_back.empty() && removed.empty() && !edit_options)
    text += "\n没有文件需要放回或删除。\n";
  text += "\n最后删除 .varnel 文件夹（Varnel 的更改记录和备份）。\n\n游戏文件夹：" + dir + "\n\n要还原吗？";
  return text;
}

void TabMainControl::restore_instance() {
  const std::optional<std::filesystem::path> folder = restore_folder();
  if (!folder) {
    show_error("还原实例", "请先填写游戏文件夹。", root);
    return;
  }
  const QString dir = native_text(*folder);
  std::vector<instance::RestoreStep> plan;
  try {
    plan = instance::plan_restore(*folder);
  } catch (const std::exception& e) {
    // A damaged record: its message says what is wrong and where the backups are.
    status_var = "无法还原实例: " + QString::fromStdString(e.what());
    status_label->setText(status_var);
    theme::style_label_text(status_label, theme::Role::kDanger);
    show_error("还原实例", QString::fromStdString(e.what()), root);
    return;
  }
  if (plan.empty()) {
    status_var = "实例中没有 Varnel 的更改记录，无需还原。";
    status_label->setText(status_var);
    theme::style_label_text(status_label, std::nullopt);
    refresh_restore_button();
    return;
  }
  if (!show_warning("还原实例", restore_question(dir, plan), root, DefaultAnswer::kNo)) return;
  QString status;
  bool ok = true;
  try {
    const instance::RestoreReport report = instance::restore(*folder);
    ok = report.failed.empty();
    if (report.nothing_to_restore) {
      status = "实例中没有 Varnel 的更改记录，无需还原。";
    } else if (ok) {
      status = QString("实例已还原：恢复 %1 个文件，删除 %2 个 Varnel 添加的文件").arg(report.restored.size()).arg(report.removed.size());
      if (!report.kept_changed.empty())
        status += QString("；%1 个之后被改动过的文件保持原样").arg(report.kept_changed.size());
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
  refresh_restore_button();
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
  label->setFixedWidth(label_width_);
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
    if (carry_community_files_check) s.carry_community_files = carry_community_files_check->isChecked();
    if (rewrite_inline_quests_check) s.rewrite_inline_quests = rewrite_inline_quests_check->isChecked();
    if (quest_language_keys_check) s.quest_language_keys = quest_language_keys_check->isChecked();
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
    // With just the game folder, the Mods folder is its mods/ and the
    // output the proposed one (see default_output_for), as the command
    // line does; both are shown and stored like typed ones.
    const std::optional<std::filesystem::path> game = game_folder();
    if (game) {
      if (mods_dir_var->text().isEmpty()) _fill(mods_dir_var, native_text(*game / "mods"), filled_mods_);
      if (output_dir_var->text().isEmpty()) _fill(output_dir_var, default_output_for(*game), filled_output_);
    }
    _save_config();
    ai_service_tab->get_and_save_settings();
    ai_parameters_tab->get_and_save_settings();
    // Nothing the user set is lost if the run crashes the program.
    settings_saver::save_soon();

    // A copy: edits made in any tab during the run reach only the next run.
    RunOptions run{SettingsStore::instance().settings(), pack_settings};
    // The run works in the folder that holds the game's files (a Prism
    // root's .minecraft); the field keeps what the user typed.
    if (game) run.settings.instance_dir = path_text(*game);
    const std::string mods_dir = mods_dir_var->text().toStdString();
    const std::string output_dir = output_dir_var->text().toStdString();

    // Checked after everything was stored, so a refused start keeps the edits.
    // A text of spaces is not empty.
    if (mods_dir.empty() || output_dir.empty())
      throw std::runtime_error("Mods文件夹和输出文件夹路径不能为空！");

    ProgressCallback report = progress_callback();
    // A model server on this computer or the local network runs without a key.
    const bool keyless_endpoint = ai::can_send_without_key(run.settings.api_endpoint);
    // Stage 3 logs that it was skipped; the status line that stays after
    // the run says why the pack holds English texts.
    const bool without_keys = run.settings.api_keys.empty() && !keyless_endpoint;
    auto orchestrator = std::make_shared<Orchestrator>(std::move(run), report);
    // The run's own flag, kept alive by the run's thread as long as it works.
    auto stop = std::make_shared<StopFlag>(false);
    orchestrator->set_stop_flag(stop.get());
    run_stop_ = stop;
    std::shared_ptr<GuiPoster> poster = poster_;
    // One background thread per run, neither joined nor tracked: it posts
    // the run's outcome when it ends, and it never keeps the program alive
    // (the program ends through a fast exit when the window closes).
    std::thread([orchestrator, stop, poster, without_keys, self = this] {
      try {
        RunOutcome outcome = orchestrator->run_workflow();
        QString text;
        if (without_keys && outcome.kind == RunOutcome::Kind::finished)
          text = QString::fromStdString(outcome.end_text()) + kNoKeysNote;
        // The coverage report is there once the pack was written.
        std::optional<RunReport> coverage;
        QString html;
        if (outcome.finished() && orchestrator->report()) {
          coverage = *orchestrator->report();
          if (!orchestrator->report_html_path().empty())
            html = QString::fromStdString(path_text(orchestrator->report_html_path()));
        }
        // After the run's last progress report.
        poster->post([self, outcome = std::move(outcome), text, coverage = std::move(coverage), html] {
          self->show_outcome(outcome, text);
          if (!coverage) return;
          self->_show_finished_run(*coverage, html);
          if (coverage->glossary_used)
            self->ai_parameters_tab->show_glossary_counts(coverage->glossary_terms_collected,
                                                          coverage->glossary_user_terms, coverage->glossary_ai_names,
                                                          coverage->glossary_batches);
        });
      } catch (const std::exception& e) {
        const std::string reason = e.what();
        poster->post([self, reason] {
          self->show_outcome(RunOutcome::failed_with(reason), QString::fromStdString("发生致命错误: " + reason));
        });
      } catch (...) {
        poster->post([self] { self->show_outcome(RunOutcome::failed_with("未知错误"), "发生致命错误: 未知错误"); });
      }
    }).detach();
  } catch (const std::exception& e) {
    show_outcome(RunOutcome::failed_with(e.what()), QString::fromStdString(std::string("启动失败: ") + e.what()));
  } catch (...) {
    show_outcome(RunOutcome::failed_with("未知错误"), "启动失败: 未知错误");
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
  if (percentage >= 0) _set_bar(std::min(percentage, 100.0));
}

void TabMainControl::_set_bar(double percentage) {
  progress_var = percentage;
  progress_bar->setValue(static_cast<int>(progress_var * kProgressScale + 0.5));
}

void TabMainControl::show_outcome(const RunOutcome& outcome, const QString& text) {
  status_var = text.isEmpty() ? QString::fromStdString(outcome.end_text()) : text;
  status_label->setText(status_var);
  switch (outcome.kind) {
    case RunOutcome::Kind::finished:
      _set_bar(100);
      _reset_ui_after_workflow(true);
      break;
    case RunOutcome::Kind::finished_with_texts_left:
      _set_bar(100);
      _reset_ui_after_workflow(true);
      // The pack is written, but not all of it is Chinese: the status line
      // says why and what the next run does.
      if (outcome.counts.ai_stopped_early)
        show_ai_stop(QString::fromStdString(outcome.reason));
      else
        show_ai_incomplete(outcome.counts.left_for_next_run);
      break;
    case RunOutcome::Kind::stopped:
      // Stopped on request: no pack, nothing failed.
      start_button->setEnabled(true);
      running_ = false;
      refresh_restore_button();
      _show_start_button(true);
      run_stop_.reset();
      theme::style_label_text(status_label, theme::Role::kWarning);
      break;
    case RunOutcome::Kind::failed:
      _reset_ui_after_workflow(false);
      break;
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
  running_ = true;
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
  running_ = false;
  refresh_restore_button();  // the run may have written the first record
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
