#include "gui/tab_pack_settings.h"

#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "core/writing/pack_formats.h"
#include "gui/custom_widgets.h"
#include "gui/theme.h"
#include "gui/ui_utils.h"
#include "gui/settings_saver.h"
#include "utils/config_manager.h"
#include "utils/settings_store.h"
#include "utils/text.h"

namespace varnel::gui {

const std::vector<std::pair<std::string, int>> PACK_FORMATS = [] {
  std::vector<std::pair<std::string, int>> out;
  for (const PackFormatRow& row : pack_format_rows()) out.emplace_back(row.label, row.pack_format);
  return out;
}();

int pack_format_for_label(const std::string& label) {
  for (const auto& [key, number] : PACK_FORMATS) {
    if (key == label) return number;
  }
  return kUnknownPackFormat;
}

namespace {

QString qstr(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

QString string_field(const json::Object& record, std::string_view key) {
  const json::Value* v = record.find(key);
  return v && v->is_string() ? qstr(v->as_string()) : QString();
}

// The stored presets; an empty map when missing or not a map.
const json::Object& stored_presets() { return SettingsStore::instance().settings().pack_settings_presets; }

void store_presets(json::Object presets) {
  SettingsStore::instance().update([&presets](Settings& s) { s.pack_settings_presets = std::move(presets); });
}

QStringList preset_names(const json::Object& presets) {
  QStringList names;
  for (const auto& [name, record] : presets) names << qstr(name);
  return names;
}

QPushButton* preset_button(QWidget* parent, const QString& text, theme::Role role, int chars,
                           const QString& tooltip) {
  auto* button = new QPushButton(text, parent);
  theme::style_button(button, role, theme::Variant::kOutline);
  theme::set_width_chars(button, chars);
  new ToolTip(button, tooltip);
  return button;
}

}  // namespace

TabPackSettings::TabPackSettings(QWidget* parent) : QObject(nullptr) {
  frame = new QWidget(parent);
  setParent(frame);

  auto* page = new QVBoxLayout(frame);
  page->setContentsMargins(10, 10, 10, 10);
  page->setSpacing(0);

  // Presets.
  auto* presets_group = new QGroupBox(QStringLiteral("预案管理"), frame);
  auto* presets_row = new QHBoxLayout(presets_group);
  presets_row->setContentsMargins(10, 10, 10, 10);
  presets_row->setSpacing(0);
  preset_combo = new ChoiceComboBox(presets_group);
  preset_combo->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  preset_combo->setMinimumContentsLength(12);
  save_button = preset_button(presets_group, QStringLiteral("保存"), theme::Role::kPrimary, 6,
                              QStringLiteral("保存当前设置到选中的预案\n如果未选择预案，会创建一个新的"));
  save_as_button = preset_button(presets_group, QStringLiteral("另存为"), theme::Role::kInfo, 8,
                                 QStringLiteral("将当前设置保存为一个新的预案"));
  delete_button = preset_button(presets_group, QStringLiteral("删除"), theme::Role::kDanger, 6,
                                QStringLiteral("删除当前选中的预案"));
  presets_row->addWidget(preset_combo, 1);
  presets_row->addSpacing(10);
  for (QPushButton* b : {save_button, save_as_button, delete_button}) {
    presets_row->addSpacing(2);
    presets_row->addWidget(b);
    presets_row->addSpacing(2);
  }
  page->addSpacing(5);
  page->addWidget(presets_group);
  page->addSpacing(5);

  // Metadata.
  // "&&" is how a Qt title shows one "&".
  auto* meta_group = new QGroupBox(QStringLiteral("资源包元数据 (pack.mcmeta && pack.png)"), frame);
  auto* grid = new QGridLayout(meta_group);
  grid->setContentsMargins(10, 10, 10, 10);
  grid->setHorizontalSpacing(10);  // 5 px on each side of the labels
  grid->setVerticalSpacing(10);
  grid->setColumnStretch(1, 1);
  auto label = [meta_group](const QString& text) {
    auto* l = new QLabel(text, meta_group);
    l->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    l->setContentsMargins(5, 0, 0, 0);
    return l;
  };

  pack_format_combo = new ChoiceComboBox(meta_group);
  QStringList labels;
  for (const auto& [key, number] : PACK_FORMATS) labels << qstr(key);
  pack_format_combo->set_choices(labels);
  pack_format_combo->setMinimumContentsLength(26);  // the longest label
  pack_format_combo->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  new ToolTip(pack_format_combo, QStringLiteral("选择汉化包的目标游戏版本\n"
                                                "这将决定pack.mcmeta文件中的pack_format数字"));
  grid->addWidget(label(QStringLiteral("游戏版本 (pack_format):")), 0, 0);
  grid->addWidget(pack_format_combo, 0, 1);

  pack_desc_entry = new QLineEdit(meta_group);
  new ToolTip(pack_desc_entry, QStringLiteral("显示在游戏中资源包选择界面的描述文字"));
  grid->addWidget(label(QStringLiteral("资源包简介:")), 1, 0);
  grid->addWidget(pack_desc_entry, 1, 1);

  auto* icon_row = new QHBoxLayout;
  icon_row->setSpacing(0);
  pack_icon_entry = new QLineEdit(meta_group);
  browse_icon_button = new QPushButton(QStringLiteral("浏览..."), meta_group);
  theme::style_button(browse_icon_button, theme::Role::kPrimary, theme::Variant::kOutline);
  icon_row->addWidget(pack_icon_entry, 1);
  icon_row->addSpacing(5);
  icon_row->addWidget(browse_icon_button);
  grid->addWidget(label(QStringLiteral("资源包图标 (pack.png):")), 2, 0);
  grid->addLayout(icon_row, 2, 1);
  // The fields keep 5 px from the group's right edge.
  grid->setColumnMinimumWidth(2, 0);
  grid->addItem(new QSpacerItem(5, 0, QSizePolicy::Fixed, QSizePolicy::Minimum), 0, 2);

  page->addSpacing(10);
  page->addWidget(meta_group);
  page->addSpacing(10);
  page->addStretch(1);

  // Automatic saving of the three metadata fields.
  connect(pack_format_combo, &ChoiceComboBox::shown_text_changed, this, [this] { _auto_save(); });
  connect(pack_desc_entry, &QLineEdit::textChanged, this, [this] { _auto_save(); });
  connect(pack_icon_entry, &QLineEdit::textChanged, this, [this] { _auto_save(); });

  connect(preset_combo, &ChoiceComboBox::chosen, this, [this] { _on_preset_selected(); });
  connect(save_button, &QPushButton::clicked, this, [this] { _save_preset(); });
  connect(save_as_button, &QPushButton::clicked, this, [this] { _save_as_new_preset(); });
  connect(delete_button, &QPushButton::clicked, this, [this] { _delete_preset(); });
  connect(browse_icon_button, &QPushButton::clicked, this, [this] { _browse_icon(); });

  settings_saver::install();
  SettingsStore::instance().load_if_stale();
  _load_presets();
  _load_last_used_settings();
}

void TabPackSettings::_auto_save() {
  if (!auto_save_suspended_) get_current_settings();
}

PackSettings TabPackSettings::get_current_settings() {
  const std::string key = pack_format_combo->shown_text().toStdString();
  PackSettings record;
  record.set("pack_format_key", key);
  record.set("pack_format", pack_format_for_label(key));
  record.set("pack_description", pack_desc_entry->text().toStdString());
  record.set("pack_icon_path", pack_icon_entry->text().toStdString());

  SettingsStore::instance().update([&record](Settings& s) { s.last_pack_settings = record; });
  return record;
}

void TabPackSettings::_load_presets() {
  preset_combo->set_choices(preset_names(stored_presets()));
}

void TabPackSettings::_load_last_used_settings() {
  const json::Object last = SettingsStore::instance().settings().last_pack_settings;
  _apply_settings_to_ui(last);
}

void TabPackSettings::_apply_settings_to_ui(const json::Object& settings) {
  auto_save_suspended_ = true;
  const json::Value* key = settings.find("pack_format_key");
  pack_format_combo->set_shown_text(key && key->is_string() ? qstr(key->as_string())
                                                             : QString::fromUtf8(kDefaultPackFormatKey));
  pack_desc_entry->setText(string_field(settings, "pack_description"));
  pack_icon_entry->setText(string_field(settings, "pack_icon_path"));
  auto_save_suspended_ = false;
  // One save for the three fields.
  get_current_settings();
}

void TabPackSettings::_on_preset_selected() {
  const json::Object presets = stored_presets();  // a copy: applying it changes the settings
  const json::Value* record = presets.find(preset_combo->shown_text().toStdString());
  _apply_settings_to_ui(record && record->is_object() ? record->as_object() : json::Object{});
}

void TabPackSettings::_save_preset() {
  const QString name = preset_combo->shown_text();
  if (name.isEmpty()) {
    _save_as_new_preset();
    return;
  }
  const PackSettings record = get_current_settings();
  json::Object presets = stored_presets();
  presets.set(name.toStdString(), record);
  store_presets(std::move(presets));
  show_info(QStringLiteral("成功"), QStringLiteral("预案 '%1' 已保存").arg(name), frame);
  _load_presets();
}

void TabPackSettings::_save_as_new_preset() {
  const std::optional<QString> input = ask_text(QStringLiteral("另存为新预案"),
                                                QStringLiteral("请输入新预案的名称:"), frame);
  if (!input) return;
  const std::string input_utf8 = input->toStdString();
  const std::string name(text::trim(input_utf8));
  if (name.empty()) return;
  const QString qname = qstr(name);

  if (stored_presets().contains(name) &&
      !show_warning(QStringLiteral("覆盖预案"),
                    QStringLiteral("名为 '%1' 的预案已存在，要覆盖它吗？").arg(qname), frame)) {
    return;
  }
  const PackSettings record = get_current_settings();
  json::Object presets = stored_presets();
  presets.set(name, record);
  const QStringList names = preset_names(presets);
  store_presets(std::move(presets));

  preset_combo->set_choices(names);
  preset_combo->set_shown_text(qname);
  show_info(QStringLiteral("成功"), QStringLiteral("新预案 '%1' 已创建").arg(qname), frame);
}

void TabPackSettings::_delete_preset() {
  const QString name = preset_combo->shown_text();
  if (name.isEmpty()) return;
  if (stored_presets().size() <= 1) {
    show_error(QStringLiteral("操作失败"), QStringLiteral("不能删除最后一个预案"), frame);
    return;
  }
  if (!show_warning(QStringLiteral("确认删除"),
                    QStringLiteral("确定要删除预案 '%1' 吗？此操作无法撤销").arg(name), frame)) {
    return;
  }
  json::Object presets = stored_presets();
  presets.erase(name.toStdString());
  store_presets(std::move(presets));

  _load_presets();
  const QStringList names = preset_combo->choices();
  if (!names.isEmpty()) {
    preset_combo->set_shown_text(names.front());
    _on_preset_selected();
  }
}

void TabPackSettings::_browse_icon() {
  const std::optional<QString> file =
      choose_open_file(QStringLiteral("选择一个PNG作为图标"),
                       {{QStringLiteral("PNG图片"), QStringLiteral("*.png")},
                        {QStringLiteral("所有文件"), QStringLiteral("*.*")}},
                       frame);
  if (file) pack_icon_entry->setText(*file);
}

}  // namespace varnel::gui
