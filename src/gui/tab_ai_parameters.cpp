#include "gui/tab_ai_parameters.h"

#include <atomic>
#include <filesystem>
#include <cmath>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <QCheckBox>
#include <QCoreApplication>
#include <QEvent>
#include <QSpacerItem>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMetaObject>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextCursor>
#include <QTextDocument>
#include <QVBoxLayout>

#include "gui/custom_widgets.h"
#include "gui/theme.h"
#include "services/ai/openai_compatible_client.h"
#include "services/translation_memory.h"
#include "gui/ui_utils.h"
#include "gui/settings_saver.h"
#include "utils/config_manager.h"
#include "utils/settings_store.h"
#include "utils/file_utils.h"
#include "utils/logger_setup.h"
#include "utils/text.h"


namespace varnel::gui {

namespace {

const QString kFetchText = QStringLiteral("获取模型列表");
const QString kFetchingText = QStringLiteral("获取中...");

std::atomic<int> g_running_fetches{0};
std::mutex g_fetcher_mutex;
TabAiParameters::ModelFetcher g_fetcher;  // empty: the OpenAiCompatibleClient one

std::vector<std::string> translator_fetch(const std::vector<std::string>& keys,
                                          const std::string& endpoint) {
  // The client trims the endpoint; an empty one selects the official service.
  ai::OpenAiCompatibleClient client(keys, endpoint);
  return client.fetch_models();
}

TabAiParameters::ModelFetcher current_fetcher() {
  std::lock_guard lock(g_fetcher_mutex);
  if (g_fetcher) return g_fetcher;
  return translator_fetch;
}

// Posts `task` to the GUI thread's event queue. Tasks run in posting order;
// once the application object is gone nothing is posted.
template <class F>
void post_to_gui(F&& task) {
  if (QCoreApplication* app = QCoreApplication::instance()) {
    QMetaObject::invokeMethod(app, std::forward<F>(task), Qt::QueuedConnection);
  }
}

QString qstr(const std::string& s) { return QString::fromStdString(s); }

// The memory modes as the choice box shows them.
struct MemoryModeChoice {
  TranslationMemoryMode mode;
  const char* label;
};
constexpr MemoryModeChoice kMemoryModes[] = {
    {TranslationMemoryMode::reuse, "复用已有译文"},
    {TranslationMemoryMode::reuse_same_model, "只复用当前模型与提示词的译文"},
    {TranslationMemoryMode::off, "关闭"},
};

QString memory_mode_label(TranslationMemoryMode mode) {
  for (const auto& c : kMemoryModes)
    if (c.mode == mode) return QString::fromUtf8(c.label);
  return QString::fromUtf8(kMemoryModes[0].label);
}

// An empty path (no file) when the setting names no path (invalid UTF-8).
std::filesystem::path configured_memory_path() {
  try {
    return translation_memory_path(SettingsStore::instance().settings().translation_memory_path);
  } catch (const PathTextError& e) {
    log::warning(e.what());
    return {};
  }
}

// Text with the program's whitespace removed at both ends.
std::string trimmed(const QString& s) {
  const std::string utf8 = s.toStdString();
  return std::string(text::trim(utf8));
}

std::vector<std::string> string_list(const json::Value* v) {
  std::vector<std::string> out;
  if (v && v->is_array()) {
    for (const json::Value& item : v->as_array()) {
      if (item.is_string()) out.push_back(item.as_string());
    }
  }
  return out;
}

// The spin box range of a numeric setting: the table's.
std::pair<int, int> range_of(std::string_view key) {
  const SettingSpec* spec = find_setting(key);
  return {static_cast<int>(spec->min), static_cast<int>(spec->max)};
}

// A setting's label and tooltip on this tab: the settings table's, so the
// window, the file and varnel-cli --help say the same thing.
QString from_view(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }
QString label_of(std::string_view key) { return from_view(find_setting(key)->label); }
QString label_with_colon(std::string_view key) { return label_of(key) + QStringLiteral(":"); }
QString tooltip_of(std::string_view key) { return from_view(find_setting(key)->help); }

}  // namespace

int TabAiParameters::running_fetches() { return g_running_fetches.load(); }

void TabAiParameters::set_model_fetcher(ModelFetcher fetcher) {
  std::lock_guard lock(g_fetcher_mutex);
  g_fetcher = std::move(fetcher);
}

TabAiParameters::TabAiParameters(QWidget* parent) : QObject(nullptr) {
  frame = new QWidget(parent);
  setParent(frame);

  auto* page = new QVBoxLayout(frame);
  page->setContentsMargins(10, 10, 10, 10);
  page->setSpacing(0);

  auto* outer = new QGroupBox(QStringLiteral("AI 参数设置 (调整翻译行为)"), frame);
  page->addWidget(outer, 1);
  auto* column = new QVBoxLayout(outer);
  column->setContentsMargins(10, 10, 10, 10);
  column->setSpacing(0);

  // Model row.
  auto* model_row = new QHBoxLayout;
  model_row->setSpacing(0);
  auto* model_label = new QLabel(label_with_colon("model"), outer);
  new ToolTip(model_label, tooltip_of("model"));
  model_option_menu = new ChoiceComboBox(outer);
  model_option_menu->set_placeholder(kModelPlaceholder);
  model_option_menu->setEnabled(false);
  model_option_menu->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  model_option_menu->setMinimumContentsLength(20);
  fetch_models_button = new QPushButton(kFetchText, outer);
  theme::style_button(fetch_models_button, theme::Role::kInfo, theme::Variant::kOutline);
  model_row->addWidget(model_label);
  model_row->addSpacing(5);
  model_row->addWidget(model_option_menu, 1);
  model_row->addSpacing(5);
  model_row->addWidget(fetch_models_button);
  column->addSpacing(5);
  column->addLayout(model_row);
  column->addSpacing(5);

  // Grounding row.
  use_grounding_check = new QCheckBox(label_of("use_grounding"), outer);
  theme::style_check_box(use_grounding_check, theme::Role::kPrimary);
  new ToolTip(use_grounding_check, tooltip_of("use_grounding"));
  use_glossary_check = new QCheckBox(label_of("use_glossary"), outer);
  theme::style_check_box(use_glossary_check, theme::Role::kPrimary);
  new ToolTip(use_glossary_check, tooltip_of("use_glossary"));
  auto* switches = new QHBoxLayout;
  switches->setSpacing(0);
  switches->addWidget(use_grounding_check);
  switches->addSpacing(20);
  switches->addWidget(use_glossary_check);
  switches->addStretch(1);
  column->addSpacing(5);
  column->addLayout(switches);
  column->addSpacing(5);

  // Performance group: two spin rows per grid row; the spin columns share the
  // extra width equally.
  auto* perf = new QGroupBox(QStringLiteral("性能与重试设置"), outer);
  auto* grid = new QGridLayout(perf);
  grid->setContentsMargins(10, 10, 10, 10);
  grid->setHorizontalSpacing(0);
  grid->setVerticalSpacing(4);  // 2 px above and below each row
  grid->setColumnStretch(1, 1);
  grid->setColumnStretch(3, 1);
  ai_batch_size_spin = _create_perf_spinbox(grid, 0, 0, "ai_batch_size");
  ai_max_threads_spin = _create_perf_spinbox(grid, 0, 2, "ai_max_threads");
  ai_max_retries_spin = _create_perf_spinbox(grid, 1, 0, "ai_max_retries");
  ai_retry_interval_spin = _create_perf_spinbox(grid, 1, 2, "ai_retry_interval");
  {
    // The character bound sits beside the batch size in its cell: a batch
    // ends at whichever of the two it reaches first.
    auto* line = static_cast<QHBoxLayout*>(ai_batch_size_spin->parentWidget()->layout());
    auto* chars_label = new QLabel(label_with_colon("max_batch_chars"), ai_batch_size_spin->parentWidget());
    new ToolTip(chars_label, tooltip_of("max_batch_chars"));
    max_batch_chars_spin =
        new NumberSpinBox(range_of("max_batch_chars").first, range_of("max_batch_chars").second,
                          ai_batch_size_spin->parentWidget());
    max_batch_chars_spin->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // Before the trailing 5 px of the cell.
    line->insertWidget(line->count() - 1, chars_label);
    line->insertSpacing(line->count() - 1, 5);
    line->insertWidget(line->count() - 1, max_batch_chars_spin, 1);
  }
  // Height beyond what everything needs is shared equally between the slot
  // of this group (the group stays at its natural height in the middle of
  // it) and the prompt group: see _share_extra_height. When height is short,
  // only the prompt box gives some up.
  column->addSpacing(10);
  perf_space_above_ = new QSpacerItem(0, 0, QSizePolicy::Minimum, QSizePolicy::Fixed);
  perf_space_below_ = new QSpacerItem(0, 0, QSizePolicy::Minimum, QSizePolicy::Fixed);
  column->addSpacerItem(perf_space_above_);
  column->addWidget(perf);
  column->addSpacerItem(perf_space_below_);
  column->addSpacing(10);

  // Translation memory group.
  // Translation memory and glossary: what earlier runs and trusted names give
  // every later batch.
  auto* memory_group = new QGroupBox(QStringLiteral("翻译记忆与术语表"), outer);
  auto* memory_box = new QVBoxLayout(memory_group);
  memory_box->setContentsMargins(10, 8, 10, 8);
  memory_box->setSpacing(3);
  auto* memory_row = new QHBoxLayout;
  memory_row->setSpacing(0);
  memory_box->addLayout(memory_row);
  auto* memory_label = new QLabel(label_with_colon("translation_memory_mode"), memory_group);
  theme::set_width_chars(memory_label, 15);
  new ToolTip(memory_label, tooltip_of("translation_memory_mode"));
  memory_mode_menu = new ChoiceComboBox(memory_group);
  QStringList mode_labels;
  for (const auto& c : kMemoryModes) mode_labels << QString::fromUtf8(c.label);
  memory_mode_menu->set_choices(mode_labels);
  memory_mode_menu->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  memory_count_label = new QLabel(memory_group);
  clear_memory_button = new QPushButton(QStringLiteral("清空翻译记忆…"), memory_group);
  theme::style_button(clear_memory_button, theme::Role::kDanger, theme::Variant::kOutline);
  memory_row->addWidget(memory_label);
  memory_row->addSpacing(5);
  memory_row->addWidget(memory_mode_menu, 1);
  memory_row->addSpacing(10);
  memory_row->addWidget(memory_count_label);
  memory_row->addSpacing(10);
  memory_row->addWidget(clear_memory_button);
  auto* glossary_group = memory_group;
  auto* glossary_row = new QHBoxLayout;
  glossary_row->setSpacing(0);
  memory_box->addLayout(glossary_row);
  auto* glossary_label = new QLabel(label_with_colon("glossary_path"), glossary_group);
  new ToolTip(glossary_label, tooltip_of("glossary_path"));
  glossary_path_entry = new QLineEdit(glossary_group);
  glossary_path_entry->setObjectName("glossary_path_entry");
  glossary_path_entry->setPlaceholderText(QStringLiteral("可选"));
  browse_glossary_button = new QPushButton(QStringLiteral("浏览..."), glossary_group);
  theme::style_button(browse_glossary_button, theme::Role::kPrimary, theme::Variant::kOutline);
  glossary_count_label = new QLabel(glossary_group);
  auto* terms_label = new QLabel(label_with_colon("glossary_max_terms"), glossary_group);
  new ToolTip(terms_label, tooltip_of("glossary_max_terms"));
  glossary_max_terms_spin =
      new NumberSpinBox(range_of("glossary_max_terms").first, range_of("glossary_max_terms").second, glossary_group);
  theme::set_width_chars(glossary_max_terms_spin, 6);
  theme::set_width_chars(glossary_label, 15);
  glossary_row->addWidget(glossary_label);
  glossary_row->addSpacing(5);
  glossary_row->addWidget(glossary_path_entry, 1);
  glossary_row->addSpacing(5);
  glossary_row->addWidget(browse_glossary_button);
  glossary_row->addSpacing(10);
  glossary_row->addWidget(terms_label);
  glossary_row->addSpacing(5);
  glossary_row->addWidget(glossary_max_terms_spin);
  glossary_row->addSpacing(10);
  glossary_row->addWidget(glossary_count_label);
  column->addWidget(memory_group);
  column->addSpacing(6);

  // Prompt group.
  auto* prompt_group = new QGroupBox(label_of("prompt"), outer);
  new ToolTip(prompt_group, tooltip_of("prompt"));
  auto* prompt_row = new QHBoxLayout(prompt_group);
  prompt_row->setContentsMargins(10, 10, 10, 10);
  prompt_row->setSpacing(0);
  auto* prompt_box_widget = new TextBox(prompt_group);
  prompt_text = prompt_box_widget;
  prompt_text->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  prompt_text->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  prompt_text->setWordWrapMode(QTextOption::WordWrap);
  // Eight lines when there is room; a short window may squeeze it to three.
  prompt_box_widget->set_preferred_size(60, 8);
  prompt_text->setMinimumHeight(theme::text_box_height(prompt_text, 3));
  prompt_text->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  auto* prompt_box = new QVBoxLayout;
  prompt_box->setSpacing(0);
  prompt_box->addSpacing(2);
  prompt_box->addWidget(prompt_text, 1);
  prompt_box->addSpacing(2);
  prompt_row->addLayout(prompt_box, 1);
  restore_prompt_button = new QPushButton(QStringLiteral("恢复默认"), prompt_group);
  theme::style_button(restore_prompt_button, theme::Role::kWarning, theme::Variant::kOutline);
  new ToolTip(restore_prompt_button, QStringLiteral("将提示词恢复到程序内置的默认值"));
  prompt_row->addSpacing(5);
  prompt_row->addWidget(restore_prompt_button, 0, Qt::AlignTop);
  column->addSpacing(5);
  prompt_group->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
  column->addWidget(prompt_group);
  column->addSpacing(5);

  outer_group_ = outer;
  column_ = column;
  outer->installEventFilter(this);

  _load_settings_to_ui();
  _bind_events();
}

bool TabAiParameters::eventFilter(QObject* watched, QEvent* event) {
  if (watched == outer_group_ && (event->type() == QEvent::Resize || event->type() == QEvent::Show)) {
    _share_extra_height();
  }
  // A run may have added texts since the tab was last shown.
  if (watched == outer_group_ && event->type() == QEvent::Show) _refresh_memory_count();
  return QObject::eventFilter(watched, event);
}

void TabAiParameters::_share_extra_height() {
  // A box layout hands out extra room by stretch factors over whole sizes;
  // here only the room beyond the natural heights is shared: a quarter above
  // and a quarter below the performance group, the other half to the prompt
  // group (the only item that grows by itself).
  perf_space_above_->changeSize(0, 0, QSizePolicy::Minimum, QSizePolicy::Fixed);
  perf_space_below_->changeSize(0, 0, QSizePolicy::Minimum, QSizePolicy::Fixed);
  column_->invalidate();
  const int extra =
      std::max(0, outer_group_->contentsRect().height() - column_->sizeHint().height());
  const int above = extra / 4;
  perf_space_above_->changeSize(0, above, QSizePolicy::Minimum, QSizePolicy::Fixed);
  perf_space_below_->changeSize(0, extra / 2 - above, QSizePolicy::Minimum, QSizePolicy::Fixed);
  column_->invalidate();
}

NumberSpinBox* TabAiParameters::_create_perf_spinbox(QGridLayout* grid, int row, int column, std::string_view key) {
  const auto [minimum, maximum] = range_of(key);
  auto* parent = grid->parentWidget();
  auto* cell = new QWidget(parent);
  auto* line = new QHBoxLayout(cell);
  // The left spin row keeps 10 px from the right one.
  line->setContentsMargins(0, 0, column == 0 ? 10 : 0, 0);
  line->setSpacing(0);
  auto* text = new QLabel(label_with_colon(key), cell);
  theme::set_width_chars(text, 15);
  new ToolTip(text, tooltip_of(key));
  auto* spin = new NumberSpinBox(minimum, maximum, cell);
  spin->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  line->addWidget(text);
  line->addSpacing(5);
  line->addWidget(spin, 1);
  line->addSpacing(5);
  grid->addWidget(cell, row, column, 1, 2);
  return spin;
}

void TabAiParameters::_load_settings_to_ui() {
  settings_saver::install();
  SettingsStore& store = SettingsStore::instance();
  store.load_if_stale();
  const Settings& s = store.settings();
  use_grounding_check->setChecked(s.use_grounding);
  prompt_text->setPlainText(qstr(s.prompt));
  prompt_text->document()->setModified(false);
  ai_batch_size_spin->set_number(s.ai_batch_size);
  ai_max_threads_spin->set_number(s.ai_max_threads);
  ai_max_retries_spin->set_number(s.ai_max_retries);
  // The box holds whole seconds; a stored 2.5 shows 2.
  ai_retry_interval_spin->set_number(static_cast<long long>(s.ai_retry_interval));
  max_batch_chars_spin->set_number(s.max_batch_chars);
  glossary_max_terms_spin->set_number(s.glossary_max_terms);
  use_glossary_check->setChecked(s.use_glossary);
  glossary_path_entry->setText(qstr(s.glossary_path));

  QStringList models;
  for (const std::string& m : s.model_list) models << qstr(m);
  _update_model_options(models);

  const TranslationMemoryMode mode =
      parse_translation_memory_mode(s.translation_memory_mode).value_or(TranslationMemoryMode::reuse);
  memory_mode_menu->set_shown_text(memory_mode_label(mode));
  _refresh_memory_count();
}

void TabAiParameters::_save_memory_mode() {
  const QString shown = memory_mode_menu->shown_text();
  TranslationMemoryMode mode = TranslationMemoryMode::reuse;
  for (const auto& c : kMemoryModes)
    if (shown == QString::fromUtf8(c.label)) mode = c.mode;
  SettingsStore::instance().update(
      [mode](Settings& s) { s.translation_memory_mode = std::string(translation_memory_mode_name(mode)); });
}

void TabAiParameters::_save_glossary_settings() {
  // Building the tab fills the widgets, which must not count as edits.
  if (!glossary_max_terms_spin || !max_batch_chars_spin) return;
  const std::optional<long long> chars = max_batch_chars_spin->number();
  const std::optional<long long> terms = glossary_max_terms_spin->number();
  const auto clamp = [](long long v, std::string_view key) {
    const auto [low, high] = range_of(key);
    return std::clamp<long long>(v, low, high);
  };
  SettingsStore::instance().update([&](Settings& s) {
    s.use_glossary = use_glossary_check->isChecked();
    s.glossary_path = glossary_path_entry->text().toStdString();
    // A half-typed number keeps the last good value.
    if (chars) s.max_batch_chars = clamp(*chars, "max_batch_chars");
    if (terms) s.glossary_max_terms = clamp(*terms, "glossary_max_terms");
  });
}

void TabAiParameters::_browse_glossary() {
  const std::optional<QString> file = choose_open_file(
      QStringLiteral("选择术语表文件"),
      {{QStringLiteral("文本文件"), QStringLiteral("*.txt *.tsv")}, {QStringLiteral("所有文件"), QStringLiteral("*.*")}},
      frame);
  if (file) glossary_path_entry->setText(*file);
}

void TabAiParameters::show_glossary_counts(std::size_t collected, std::size_t user, std::size_t ai_names,
                                          std::size_t batches) {
  glossary_count_label->setText(QStringLiteral("上次运行：术语 %1 条").arg(collected + user + ai_names));
  delete ToolTip::of(glossary_count_label);  // the last run's
  new ToolTip(glossary_count_label, QStringLiteral("从模组自带汉化与社区汉化收集 %1 条，术语表文件 %2 条，"
                                                   "AI 译出的名称 %3 条；%4 批附上了术语表")
                                        .arg(collected)
                                        .arg(user)
                                        .arg(ai_names)
                                        .arg(batches));
}

void TabAiParameters::_refresh_memory_count() {
  const std::filesystem::path path = configured_memory_path();
  std::size_t n = 0;
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) {
    try {
      n = TranslationMemory::open(path)->count();
    } catch (const std::exception& e) {
      log::warning(std::string("无法读取翻译记忆: ") + e.what());
    }
  }
  memory_count_label->setText(QStringLiteral("已保存 %1 条").arg(static_cast<qulonglong>(n)));
}

void TabAiParameters::_clear_memory() {
  const std::filesystem::path path = configured_memory_path();
  if (!show_warning(QStringLiteral("清空翻译记忆"),
                    QStringLiteral("确定要清空翻译记忆吗？\n已保存的译文将被删除，之后的运行会重新翻译这些文本。"),
                    frame)) {
    return;
  }
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) {
    try {
      TranslationMemory::open(path)->clear();
      log::info("翻译记忆已清空: " + path_text(std::filesystem::absolute(path)));
    } catch (const std::exception& e) {
      show_error(QStringLiteral("清空失败"), QString::fromStdString(e.what()), frame);
    }
  }
  _refresh_memory_count();
}

void TabAiParameters::_bind_events() {
  connect(use_grounding_check, &QCheckBox::toggled, this, [this] { _auto_save(); });
  // A read-only combo box leaves no text highlighted after a choice, so the
  // save is all there is to do.
  connect(model_option_menu, &ChoiceComboBox::chosen, this, [this] { _auto_save(); });
  connect(prompt_text->document(), &QTextDocument::modificationChanged, this,
          &TabAiParameters::_on_prompt_text_change);
  for (NumberSpinBox* spin :
       {ai_batch_size_spin, ai_max_threads_spin, ai_max_retries_spin, ai_retry_interval_spin}) {
    connect(spin, &NumberSpinBox::text_changed, this, [this] { _auto_save(); });
  }
  connect(fetch_models_button, &QPushButton::clicked, this, [this] { _fetch_models_async(); });
  connect(restore_prompt_button, &QPushButton::clicked, this,
          [this] { _restore_default_prompt(); });
  connect(memory_mode_menu, &ChoiceComboBox::chosen, this, [this] { _save_memory_mode(); });
  connect(use_glossary_check, &QCheckBox::toggled, this, [this] { _save_glossary_settings(); });
  connect(glossary_path_entry, &QLineEdit::textChanged, this, [this] { _save_glossary_settings(); });
  connect(browse_glossary_button, &QPushButton::clicked, this, [this] { _browse_glossary(); });

  for (NumberSpinBox* spin : {max_batch_chars_spin, glossary_max_terms_spin})
    connect(spin, &NumberSpinBox::text_changed, this, [this] { _save_glossary_settings(); });
  connect(clear_memory_button, &QPushButton::clicked, this, [this] { _clear_memory(); });
}

void TabAiParameters::_auto_save() {
  try {
    get_and_save_settings();
  } catch (const SettingsInputError& e) {
    // A half-typed number: keep the last good value stored, say nothing.
    log::debug(std::string("未保存 AI 参数: ") + e.what());
  }
}

void TabAiParameters::_on_prompt_text_change(bool modified) {
  if (!modified) return;
  _auto_save();
  prompt_text->document()->setModified(false);
}

void TabAiParameters::_restore_default_prompt() {
  // An edit like any other (so it is saved through the modified flag).
  QTextCursor cursor(prompt_text->document());
  cursor.select(QTextCursor::Document);
  cursor.insertText(qstr(DEFAULT_PROMPT));
}

void TabAiParameters::_update_model_options(const QStringList& models) {
  current_model_list = models;
  model_option_menu->set_choices(models);
  model_option_menu->setEnabled(!models.isEmpty());

  QString shown;
  if (const std::string& m = SettingsStore::instance().settings().model; !m.empty()) {
    shown = qstr(m);
  } else if (!models.isEmpty()) {
    shown = models.front();
  }
  // An empty shown text displays the placeholder, which reads as no model.
  model_option_menu->set_shown_text(shown);
}

json::Object TabAiParameters::get_and_save_settings() {
  json::Object record;
  record.set("model", model_option_menu->shown_text().toStdString());
  json::Array list;
  for (const QString& m : current_model_list) list.emplace_back(m.toStdString());
  record.set("model_list", std::move(list));
  // The raw text keeps every character (no-break spaces too); the box's
  // paragraph and line separators (Enter, Shift+Enter) are line feeds.
  QString prompt = prompt_text->document()->toRawText();
  prompt.replace(QChar::ParagraphSeparator, QLatin1Char('\n'))
      .replace(QChar::LineSeparator, QLatin1Char('\n'));
  record.set("prompt", trimmed(prompt));
  record.set("use_grounding", use_grounding_check->isChecked());

  const std::pair<NumberSpinBox*, const char*> spins[] = {
      {ai_batch_size_spin, "ai_batch_size"},
      {ai_max_threads_spin, "ai_max_threads"},
      {ai_max_retries_spin, "ai_max_retries"},
      {ai_retry_interval_spin, "ai_retry_interval"},
  };
  for (const auto& [spin, key] : spins) {
    const std::optional<long long> value = spin->number();
    if (!value) {
      throw SettingsInputError(std::string("“") + std::string(find_setting(key)->label) + "”的值不是有效的数字: \"" +
                               spin->text().toStdString() + "\"");
    }
    // A number typed outside the box's range counts as its nearest end.
    const auto [low, high] = range_of(key);
    record.set(key, std::clamp<long long>(*value, low, high));
  }

  SettingsStore::instance().update([&record](Settings& s) {
    s.model = record.at("model").as_string();
    s.model_list = string_list(record.find("model_list"));
    s.prompt = record.at("prompt").as_string();
    s.use_grounding = record.at("use_grounding").as_bool();
    s.ai_batch_size = *record.at("ai_batch_size").as_integer();
    s.ai_max_threads = *record.at("ai_max_threads").as_integer();
    s.ai_max_retries = *record.at("ai_max_retries").as_integer();
    s.ai_retry_interval = static_cast<double>(*record.at("ai_retry_interval").as_integer());
  });
  return record;
}

void TabAiParameters::_fetch_models_async() {
  const Settings& stored = SettingsStore::instance().settings();
  // A model server on this computer or the local network lists its models without a key.
  if (!ai::can_translate(stored.api_keys, stored.api_endpoint)) {
    show_error(QStringLiteral("操作失败"),
               QStringLiteral("请先在“AI 服务”选项卡中输入至少一个有效的API密钥"), frame);
    return;
  }
  fetch_models_button->setEnabled(false);
  fetch_models_button->setText(kFetchingText);
  // Detached: closing the window ends the program without waiting for it.
  ++g_running_fetches;
  // What the window holds now, saved or not; keys still being read at start
  // are taken by the thread once they are known.
  FetchSettings what{stored.api_keys, stored.api_endpoint, keys_pending()};
  std::thread(&TabAiParameters::_fetch_worker, QPointer<TabAiParameters>(this), current_fetcher(), std::move(what))
      .detach();
}

void TabAiParameters::_fetch_worker(QPointer<TabAiParameters> guard, ModelFetcher fetcher, FetchSettings what) {
  // Runs on the model-list thread: no widget is touched here. The guard is
  // only read on the GUI thread, where the tab is deleted.
  std::optional<std::vector<std::string>> models;
  try {
    if (what.keys_pending) {
      wait_for_keys();  // the window was still reading them at start
      what.api_keys = string_list(load_config().find("api_keys"));
    }
    models = fetcher(what.api_keys, what.api_endpoint);
  } catch (const std::exception& e) {
    log::debug(std::string("获取模型列表的线程结束: ") + e.what());
  } catch (...) {
    log::debug("获取模型列表的线程结束");
  }
  if (models) {
    QStringList names;
    for (const std::string& m : *models) names << qstr(m);
    post_to_gui([guard, names] {
      if (guard) guard->_update_ui_after_fetch(names);
    });
  }
  post_to_gui([guard] {
    if (guard) guard->_restore_fetch_button();
  });
  --g_running_fetches;
}

void TabAiParameters::_restore_fetch_button() {
  fetch_models_button->setEnabled(true);
  fetch_models_button->setText(kFetchText);
}

void TabAiParameters::_update_ui_after_fetch(const QStringList& models) {
  if (models.isEmpty()) {
    show_error(QStringLiteral("失败"),
               QStringLiteral("未能获取到任何可用模型\n请检查密钥、网络或服务器地址"), frame);
    return;
  }
  _update_model_options(models);
  try {
    get_and_save_settings();
  } catch (const SettingsInputError& e) {
    // A number box holds no number, so nothing was stored: the names are
    // offered, but "saved" would be untrue.
    log::warning(std::string("模型列表未保存: ") + e.what());
    return;
  }
  show_info(QStringLiteral("成功"),
            QStringLiteral("成功获取 %1 个模型！列表已保存").arg(models.size()), frame);
}

}  // namespace varnel::gui
