/*
 * Routes modal dialogs through one replaceable prompter and opens paths with the desktop's own
 * program. The free helpers work out a parent window, call whichever prompter is current at that
 * moment, and turn chosen paths into the platform's separators. The current prompter is a plain
 * global pointer without locking, where null stands for the built-in Qt dialogs. Cancelling comes
 * back as an empty optional or list, so callers can tell it from an answer.
 */
#include "gui/ui_utils.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QInputDialog>
#include <QLibraryInfo>
#include <QLineEdit>
#include <QMessageBox>
#include <QTranslator>
#include <QProcess>
#include <QWidget>

#ifdef _WIN32
// Last, so its macros (min, max, ERROR...) cannot reach the headers above.
#define NOMINMAX
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <shellapi.h>
#endif

namespace varnel::gui {
namespace {

// Not owned: whoever installs a prompter must keep it alive until it is replaced.
Prompter* g_installed = nullptr;

QtPrompter& qt_prompter() {
  static QtPrompter instance;
  return instance;
}

}  // namespace

void QtPrompter::message(MessageKind kind, QWidget* parent, const QString& title,
                         const QString& text) {
  if (kind == MessageKind::kError) {
    QMessageBox::critical(parent, title, text);
  } else if (kind == MessageKind::kQuestion) {
    // The answer is dropped, since message() returns nothing. Callers that need it use question().
    question(parent, title, text, DefaultAnswer::kYes);
  } else {
    QMessageBox::information(parent, title, text);
  }
}

bool QtPrompter::question(QWidget* parent, const QString& title, const QString& text,
                          DefaultAnswer default_answer) {
  QMessageBox box(QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::No, parent);
  box.setDefaultButton(default_answer == DefaultAnswer::kNo ? QMessageBox::No : QMessageBox::Yes);
  box.setEscapeButton(QMessageBox::No);
  // exec() gives the button pressed; closing the window counts as No.
  return box.exec() == QMessageBox::Yes && box.clickedButton() == box.button(QMessageBox::Yes);
}

std::optional<QString> QtPrompter::text_input(QWidget* parent, const QString& title,
                                              const QString& label) {
  // The flag is what tells Cancel from OK on an empty field: the latter returns an empty text, not
  // nullopt.
  bool ok = false;
  QString text = QInputDialog::getText(parent, title, label, QLineEdit::Normal, QString(), &ok);
  if (!ok) return std::nullopt;
  return text;
}

std::optional<QString> QtPrompter::existing_directory(QWidget* parent) {
  QString dir = QFileDialog::getExistingDirectory(parent);
  // Qt reports a cancelled chooser as an empty path.
  if (dir.isEmpty()) return std::nullopt;
  return dir;
}

std::optional<QString> QtPrompter::open_file(QWidget* parent, const QString& title,
                                             const std::vector<FileFilter>& filters) {
  QString file = QFileDialog::getOpenFileName(parent, title, QString(), filter_string(filters));
  if (file.isEmpty()) return std::nullopt;
  return file;
}

QStringList QtPrompter::open_files(QWidget* parent, const QString& title,
                                   const std::vector<FileFilter>& filters) {
  return QFileDialog::getOpenFileNames(parent, title, QString(), filter_string(filters));
}

Prompter& prompter() { return g_installed ? *g_installed : qt_prompter(); }

void set_prompter(Prompter* p) { g_installed = p; }

// Saves the old pointer before replacing it, so scopes nest: with A outside B, the end of B brings
// back A. They must end in reverse order of creation, and a set_prompter() call made inside a
// scope is undone when it ends.
ScopedPrompter::ScopedPrompter(Prompter& p) : previous_(g_installed) { g_installed = &p; }
ScopedPrompter::~ScopedPrompter() { g_installed = previous_; }

QString filter_string(const std::vector<FileFilter>& filters) {
  QStringList parts;
  // Both values go in with one arg() call, so a percent sequence inside a name is not taken for a
  // placeholder.
  for (const auto& f : filters) parts << QStringLiteral("%1 (%2)").arg(f.name, f.pattern);
  return parts.join(QStringLiteral(";;"));
}

QTranslator* install_qt_translations(QCoreApplication& app, const QString& folder) {
  auto* translator = new QTranslator(&app);
  const QString dir =
      folder.isEmpty() ? QLibraryInfo::path(QLibraryInfo::TranslationsPath) : folder;
  // Loading must succeed before installing is tried. On either failure the translator is deleted
  // at once rather than left as an unused child of the application.
  if (!translator->load(QStringLiteral("qtbase_zh_CN"), dir) ||
      !QCoreApplication::installTranslator(translator)) {
    delete translator;
    return nullptr;
  }
  return translator;
}

// Modal boxes need a top-level owner, so a nested widget such as a line edit is replaced by the
// window it sits in. With a null result the dialog opens without a parent.
QWidget* dialog_parent(QWidget* parent) {
  if (parent) return parent->window();
  if (QWidget* active = QApplication::activeWindow()) return active;
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w->isVisible() && w->isWindow() && !(w->windowFlags() & Qt::ToolTip)) return w;
  }
  return nullptr;
}

void show_error(const QString& title, const QString& message, QWidget* parent) {
  prompter().message(MessageKind::kError, dialog_parent(parent), title, message);
}

void show_info(const QString& title, const QString& message, QWidget* parent) {
  prompter().message(MessageKind::kInfo, dialog_parent(parent), title, message);
}

bool show_warning(const QString& title, const QString& message, QWidget* parent,
                  DefaultAnswer default_answer) {
  return prompter().question(dialog_parent(parent), title, message, default_answer);
}

void browse_directory(QLineEdit* entry) {
  std::optional<QString> dir = prompter().existing_directory(dialog_parent(entry));
  // Leaving before setText() keeps a cancelled chooser from firing the entry's change handlers.
  if (!dir) return;
  entry->setText(QDir::toNativeSeparators(*dir));
}

std::optional<QString> ask_text(const QString& title, const QString& label, QWidget* parent) {
  return prompter().text_input(dialog_parent(parent), title, label);
}

std::optional<QString> choose_open_file(const QString& title,
                                        const std::vector<FileFilter>& filters, QWidget* parent) {
  std::optional<QString> file = prompter().open_file(dialog_parent(parent), title, filters);
  // Qt's choosers return forward slashes on every platform; on Windows C:/a/b becomes C:\a\b here.
  if (file) *file = QDir::toNativeSeparators(*file);
  return file;
}

QStringList choose_open_files(const QString& title, const std::vector<FileFilter>& filters,
                              QWidget* parent) {
  QStringList files = prompter().open_files(dialog_parent(parent), title, filters);
  for (QString& f : files) f = QDir::toNativeSeparators(f);
  return files;
}

QString open_with_desktop(const QString& path) {
#ifdef _WIN32
  // The shell's default action on a folder, as a double click would do.
  std::wstring wpath = QDir::toNativeSeparators(path).toStdWString();
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  // Keeps the shell from showing its own error box, as the failure is returned as text instead.
  info.fMask = SEE_MASK_FLAG_NO_UI;
  info.lpFile = wpath.c_str();
  info.nShow = SW_SHOWNORMAL;
  if (ShellExecuteExW(&info)) return {};
  // Read straight after the failed call, before another API call can overwrite the code.
  DWORD code = GetLastError();
  wchar_t* buffer = nullptr;
  // With ALLOCATE_BUFFER the function stores a pointer to memory it allocated, hence the cast of
  // the pointer's address and the LocalFree() below. System messages end in a line break, which
  // trimmed() removes. If no message exists, the numeric code is shown.
  FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                     FORMAT_MESSAGE_IGNORE_INSERTS,
                 nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  QString text = buffer ? QString::fromWCharArray(buffer).trimmed()
                        : QString("错误代码 %1").arg(code);
  if (buffer) LocalFree(buffer);
  return text;
#else
#ifdef __APPLE__
  const QString program = "open";
#else
  const QString program = "xdg-open";
#endif
  QProcess process;
  process.setProgram(program);
  process.setArguments({path});
  process.setStandardInputFile(QProcess::nullDevice());
  // True means only that the launcher started. Whether it could open the path is not known here.
  if (process.startDetached()) return {};
  QString text = process.errorString();
  return text.isEmpty() ? QString("无法启动 %1").arg(program) : text;
#endif
}

}  // namespace varnel::gui
