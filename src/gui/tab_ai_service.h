// The " AI 服务 " tab: the API keys (masked, one per line) and the optional
// custom endpoint of an OpenAI-compatible server. Every edit is stored at
// once (keys in the credential store, the endpoint in config.json).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <QObject>

#include "utils/json.h"

class QLineEdit;
class QWidget;

namespace varnel::gui {

class GuiPoster;
class MaskedTextEdit;

// Owns its page `frame`; the tab object is a child of `frame` and is deleted
// with it, so callers keep plain pointers. GUI thread only.
class TabAiService : public QObject {
  Q_OBJECT
 public:
  explicit TabAiService(QWidget* parent);
  ~TabAiService() override;

  // Shown in the keys box while the keys are still being read (the window
  // reads them in the background at start).
  static constexpr const char* kLoadingText = "正在读取密钥…";

  // The page; the main window adds it to the tab view.
  QWidget* frame = nullptr;
  // The masked keys box and the endpoint field.
  MaskedTextEdit* api_keys_text = nullptr;
  QLineEdit* api_endpoint_entry = nullptr;

  // Reads both fields, sets `api_keys` and `api_endpoint` in the settings
  // held in memory (saved a moment later) and returns them: `api_keys` a JSON array of the
  // trimmed non-empty lines, `api_endpoint` the trimmed endpoint text.
  // While they are loading, the stored api_keys are saved back unchanged;
  // a run must wait for keys_loaded first.
  json::Object get_and_save_settings();

  // True until the stored keys are shown in the keys box; the box is then
  // read-only and shows kLoadingText.
  bool keys_loading() const { return keys_loading_; }

 signals:
  // The stored keys are in the keys box now (emitted once, after a start
  // with keys_loading()).
  void keys_loaded();

 private:
  void _load_settings_to_ui();
  void _show_keys(const std::vector<std::string>& keys);
  void _bind_events();

  bool keys_loading_ = false;
  std::shared_ptr<GuiPoster> poster_;
};

}  // namespace varnel::gui
