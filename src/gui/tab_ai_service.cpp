/*
 * Builds the settings page for the API keys and the endpoint and keeps it in step with
 * SettingsStore. The constructor lays out the widgets, fills them from the store and only then
 * connects their signals to get_and_save_settings, which writes both fields back. When the keys
 * are still pending, the filling ends later in a task posted through poster_; until then
 * keys_loading_ tells the save path that the box is not yet the source of the keys.
 */
#include "gui/tab_ai_service.h"

#include <string>
#include <string_view>

#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

#include "gui/custom_widgets.h"
#include "gui/gui_poster.h"
#include "gui/theme.h"
#include "gui/settings_saver.h"
#include "utils/config_manager.h"
#include "utils/settings_store.h"
#include "utils/text.h"

namespace varnel::gui {

namespace {

// Any example works; this one is what a self-hosted OpenAI-compatible proxy
// usually looks like.
constexpr const char* kEndpointTooltip =
    "可选。如果你使用了代理或第三方兼容Gemini的API服务，请在此处填写其地址\n"
    "例如: https://my-proxy.example.com/v1beta/openai/";

}  // namespace

TabAiService::TabAiService(QWidget* parent)
    : QObject(nullptr), poster_(std::make_shared<GuiPoster>(this)) {
  // The initializer list passes nullptr as parent because frame does not exist before this line.
  frame = new QWidget(parent);
  setParent(frame);

  auto* page = new QVBoxLayout(frame);
  page->setContentsMargins(10, 10, 10, 10);
  page->setSpacing(0);

  auto* group = new QGroupBox(QStringLiteral("AI 服务设置 (连接到Gemini)"), frame);
  auto* box = new QVBoxLayout(group);
  box->setContentsMargins(10, 10, 10, 10);
  box->setSpacing(0);

  auto* keys_label = new QLabel(QStringLiteral("Gemini API 密钥 (每行一个):"), group);
  keys_label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  new ToolTip(keys_label, QStringLiteral("从 Google AI Studio 获取的API密钥\n"
                                         "可以填入多个，程序会在请求失败时自动轮换使用"));
  box->addWidget(keys_label);

  api_keys_text = new MaskedTextEdit(group);
  api_keys_text->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  api_keys_text->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  api_keys_text->set_preferred_size(60, 4);
  api_keys_text->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  box->addSpacing(2);
  box->addWidget(api_keys_text);
  box->addSpacing(2);

  auto* endpoint_label = new QLabel(QStringLiteral("自定义API服务器地址 (兼容OpenAI):"), group);
  endpoint_label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  new ToolTip(endpoint_label, QString::fromUtf8(kEndpointTooltip));
  box->addSpacing(5);
  box->addWidget(endpoint_label);

  api_endpoint_entry = new QLineEdit(group);
  box->addSpacing(2);
  box->addWidget(api_endpoint_entry);
  box->addSpacing(2);

  page->addWidget(group);
  page->addSpacing(10);
  page->addStretch(1);

  // Filling comes before binding: setText emits textChanged, so an already bound endpoint field
  // would save the settings while they are only being shown.
  _load_settings_to_ui();
  _bind_events();
}

// The pending keys callback holds its own reference to the poster, which can therefore outlive the
// tab; once detached, it drops tasks that would use the deleted object.
TabAiService::~TabAiService() { poster_->detach(); }

void TabAiService::_load_settings_to_ui() {
  settings_saver::install();
  SettingsStore& store = SettingsStore::instance();
  store.load_if_stale();
  if (keys_pending()) {
    // The credential store may take seconds to answer (or never answer); the
    // window does not wait for it. The box stays locked until the keys are in.
    keys_loading_ = true;
    api_keys_text->setReadOnly(true);
    api_keys_text->setPlaceholderText(QString::fromUtf8(kLoadingText));
    // The callback itself only hands a task to the poster; the widgets and the store are touched
    // inside that task, on the GUI thread.
    when_keys_known([poster = poster_, this] {
      poster->post([this] {
        // This comes first because the next line reads the keys from the settings.
        SettingsStore::instance().take_stored_keys();
        _show_keys(SettingsStore::instance().settings().api_keys);
        api_keys_text->setPlaceholderText({});
        api_keys_text->setReadOnly(false);
        // Cleared before the signal, so that a slot which calls get_and_save_settings takes the
        // keys from the filled box.
        keys_loading_ = false;
        emit keys_loaded();
      });
    });
  } else {
    _show_keys(store.settings().api_keys);
  }
  // The endpoint is shown without waiting for the keys, so it can be edited, and saved, while the
  // keys box is still locked.
  api_endpoint_entry->setText(QString::fromStdString(store.settings().api_endpoint));
}

void TabAiService::_show_keys(const std::vector<std::string>& keys) {
  QStringList shown;
  for (const std::string& key : keys) shown << QString::fromStdString(key);
  api_keys_text->set_real_text(shown.join(QLatin1Char('\n')));
}

void TabAiService::_bind_events() {
  connect(api_keys_text, &MaskedTextEdit::key_released, this,
          [this] { get_and_save_settings(); });
  connect(api_endpoint_entry, &QLineEdit::textChanged, this, [this] { get_and_save_settings(); });
}

json::Object TabAiService::get_and_save_settings() {
  SettingsStore& store = SettingsStore::instance();
  const std::string all = api_keys_text->real_text().toStdString();
  std::vector<std::string> keys;
  std::string_view rest = text::trim(all);
  // Cuts the text at line feeds and trims each piece: "k1\n\n k2" gives "k1", an empty piece that
  // is skipped, and "k2". Without a further line feed, substr(0, npos) takes the whole rest and
  // the loop ends. Order and duplicates are kept.
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    const std::string_view piece = text::trim(rest.substr(0, nl));
    if (!piece.empty()) keys.emplace_back(piece);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  const std::string endpoint_text = api_endpoint_entry->text().toStdString();
  const std::string endpoint(text::trim(endpoint_text));

  // While they are loading, the box does not hold the keys yet: keep the stored ones.
  if (keys_loading_) keys = store.settings().api_keys;
  // The keys are copied into the settings, not moved, because the returned record is built from
  // the same list.
  store.update([&](Settings& s) {
    s.api_keys = keys;
    s.api_endpoint = endpoint;
  });

  json::Object record;
  json::Array key_list;
  for (const std::string& k : keys) key_list.emplace_back(k);
  record.set("api_keys", std::move(key_list));
  record.set("api_endpoint", endpoint);
  return record;
}

}  // namespace varnel::gui
