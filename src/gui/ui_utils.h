// Modal message boxes, the folder chooser and the other standard dialogs the
// tabs use, all behind one replaceable prompt layer.
//
// Every dialog the window opens goes through the current `Prompter`. The
// program uses the real Qt dialogs; a test installs its own prompter (see
// ScopedPrompter) and answers boxes, name dialogs and file choosers without
// any window being shown. GUI thread only.
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include <QString>
#include <QStringList>

class QCoreApplication;
class QLineEdit;
class QTranslator;
class QWidget;

namespace varnel::gui {

enum class MessageKind { kError, kInfo, kQuestion };

// The button a question box answers with when the user just presses Enter.
// No for a question whose Yes cannot be taken back.
enum class DefaultAnswer { kYes, kNo };

// One file-type filter of a file chooser: its name and its pattern, such as
// {"PNG图片", "*.png"}.
struct FileFilter {
  QString name;
  QString pattern;
};

// The standard dialogs. `parent` is the window the dialog belongs to (never
// null when called through the helpers below, unless no window exists).
class Prompter {
 public:
  virtual ~Prompter() = default;
  // Error and information boxes (OK only).
  virtual void message(MessageKind kind, QWidget* parent, const QString& title,
                       const QString& text) = 0;
  // Yes/No question with a question icon; true only for Yes.
  virtual bool question(QWidget* parent, const QString& title, const QString& text,
                        DefaultAnswer default_answer) = 0;
  // One-line text input with OK and Cancel; nullopt when cancelled.
  virtual std::optional<QString> text_input(QWidget* parent, const QString& title,
                                            const QString& label) = 0;
  // Folder chooser with its default title and start folder; nullopt when cancelled.
  virtual std::optional<QString> existing_directory(QWidget* parent) = 0;
  // Chooser for one existing file; nullopt when cancelled.
  virtual std::optional<QString> open_file(QWidget* parent, const QString& title,
                                           const std::vector<FileFilter>& filters) = 0;
  // Chooser for several existing files, in the order the chooser gives them;
  // empty when cancelled.
  virtual QStringList open_files(QWidget* parent, const QString& title,
                                 const std::vector<FileFilter>& filters) = 0;
};

// The real Qt dialogs.
class QtPrompter : public Prompter {
 public:
  void message(MessageKind kind, QWidget* parent, const QString& title,
               const QString& text) override;
  bool question(QWidget* parent, const QString& title, const QString& text,
                DefaultAnswer default_answer) override;
  std::optional<QString> text_input(QWidget* parent, const QString& title,
                                    const QString& label) override;
  std::optional<QString> existing_directory(QWidget* parent) override;
  std::optional<QString> open_file(QWidget* parent, const QString& title,
                                   const std::vector<FileFilter>& filters) override;
  QStringList open_files(QWidget* parent, const QString& title,
                         const std::vector<FileFilter>& filters) override;
};

// The prompter in use (a QtPrompter unless one was installed).
Prompter& prompter();
// Installs `p` (not owned); nullptr restores the Qt dialogs.
void set_prompter(Prompter* p);

// Installs a prompter for its own lifetime, then restores the previous one.
class ScopedPrompter {
 public:
  explicit ScopedPrompter(Prompter& p);
  ~ScopedPrompter();
  ScopedPrompter(const ScopedPrompter&) = delete;
  ScopedPrompter& operator=(const ScopedPrompter&) = delete;

 private:
  Prompter* previous_;
};

// Qt's filter string for a chooser: "PNG图片 (*.png);;所有文件 (*.*)".
QString filter_string(const std::vector<FileFilter>& filters);

// Loads Qt's own Simplified-Chinese texts (qtbase_zh_CN.qm in `folder`, by
// default Qt's translations folder), so the standard buttons ("确定", "是", "否") and the
// file choosers speak the window's language whatever the system locale is.
// Call once, after the application object exists and before any window is
// built. Returns the installed translator (owned by `app`), or nullptr when
// the file is missing or unreadable: the dialogs then stay in English and
// nothing else changes.
QTranslator* install_qt_translations(QCoreApplication& app, const QString& folder = {});

// The window that owns the modal boxes: the given parent's window, else the
// active window, else the application's first visible top-level window.
QWidget* dialog_parent(QWidget* parent = nullptr);

// Modal error box (error icon, OK).
void show_error(const QString& title, const QString& message, QWidget* parent = nullptr);
// Modal information box (information icon, OK).
void show_info(const QString& title, const QString& message, QWidget* parent = nullptr);
// Modal yes/no question (question icon); true for Yes, false for No or when
// the box is closed any other way.
bool show_warning(const QString& title, const QString& message, QWidget* parent = nullptr,
                  DefaultAnswer default_answer = DefaultAnswer::kYes);

// Lets the user choose a folder; a chosen folder's full path (in the
// platform's form) replaces the entry's text, which fires the entry's change
// handlers. Cancelling changes nothing.
void browse_directory(QLineEdit* entry);

// Name dialog: nullopt when cancelled.
std::optional<QString> ask_text(const QString& title, const QString& label,
                                QWidget* parent = nullptr);
// File choosers; the chosen paths are in the platform's form.
std::optional<QString> choose_open_file(const QString& title,
                                        const std::vector<FileFilter>& filters,
                                        QWidget* parent = nullptr);
QStringList choose_open_files(const QString& title, const std::vector<FileFilter>& filters,
                              QWidget* parent = nullptr);

// Opens `path` as the desktop would on a double click: a folder in the file
// manager, a page in the browser. The path is one argument of its own and no
// shell ever sees it; the started program is not waited for. Returns the
// system's error text on failure, an empty text on success.
QString open_with_desktop(const QString& path);

}  // namespace varnel::gui
