// The " AI 服务 " tab: the API keys (masked, one per line) and the optional
// custom endpoint of an OpenAI-compatible server. Every edit is stored at
// once (keys in the credential store, the endpoint in config.json).
#pragma once

#include <QObject>

#include "utils/json.h"

class QLineEdit;
class QWidget;

namespace varnel::gui {

class MaskedTextEdit;

// Owns its page `frame`; the tab object is a child of `frame` and is deleted
// with it, so callers keep plain pointers. GUI thread only.
class TabAiService : public QObject {
  Q_OBJECT
 public:
  explicit TabAiService(QWidget* parent);

  // The page; the main window adds it to the tab view.
  QWidget* frame = nullptr;
  // The masked keys box and the endpoint field.
  MaskedTextEdit* api_keys_text = nullptr;
  QLineEdit* api_endpoint_entry = nullptr;

  // Reads both fields, stores `api_keys` and `api_endpoint` (read-modify-write
  // of these two keys only) and returns them: `api_keys` a JSON array of the
  // trimmed non-empty lines, `api_endpoint` the trimmed endpoint text.
  json::Object get_and_save_settings();

 private:
  void _load_settings_to_ui();
  void _bind_events();
};

}  // namespace varnel::gui
