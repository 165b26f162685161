// Saves a PNG of each settings tab (and of the theme's colour roles and a
// tooltip) as the window shows them, for looking at the layout without a
// desktop; the whole main window at its starting size (850 x 850) on the main
// control and the AI parameters tab, with the game folder's field (a Prism
// instance with its game version), options and "还原实例" button, the tooltip of the inline-quest box and the restore
// confirmation; Qt's standard dialogs (message boxes, the file chooser) with
// the window's Chinese translation; and the main window after a run on its
// " 覆盖率 " tab filled from a sample report, whose page it also writes
// (coverage_sample.html) for a browser to render.
// Usage: varnel_screenshots <output folder> [tab height]
// Runs in a temporary working folder with sample settings; touches no
// config.json of the user.
#include <cstdio>
#include <filesystem>

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QMessageBox>
#include <QTableWidget>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QThread>
#include <QVBoxLayout>

#include "core/instance.h"
#include "core/run_report.h"
#include "gui/custom_widgets.h"
#include "gui/main_window.h"
#include "gui/tab_coverage.h"
#include "gui/tab_main_control.h"
#include "gui/tab_ai_parameters.h"
#include "gui/tab_ai_service.h"
#include "gui/tab_pack_settings.h"
#include "gui/theme.h"
#include "gui/ui_utils.h"
#include "utils/config_manager.h"

using namespace varnel;
using namespace varnel::gui;

namespace {

bool save(QWidget* w, const QString& dir, const QString& name) {
  const QString path = QDir(dir).filePath(name);
  const bool ok = w->grab().save(path);
  std::printf("%s %s\n", ok ? "saved" : "FAILED", path.toLocal8Bit().constData());
  return ok;
}

// The window with the tip window painted over it where it would appear.
bool save_with_tip(QWidget* window, QWidget* target, const QString& dir, const QString& name) {
  ToolTip* tip = ToolTip::of(target);
  if (!tip) return false;
  tip->show_tip();
  QPixmap shot = window->grab();
  if (QWidget* tip_window = tip->tooltip()) {
    QPainter p(&shot);
    p.drawPixmap(window->mapFromGlobal(tip->tip_position()), tip_window->grab());
  }
  tip->hide_tip();
  const QString path = QDir(dir).filePath(name);
  const bool ok = shot.save(path);
  std::printf("%s %s\n", ok ? "saved" : "FAILED", path.toLocal8Bit().constData());
  return ok;
}

QWidget* theme_swatch() {
  auto* page = new QWidget;
  auto* grid = new QGridLayout(page);
  grid->setContentsMargins(16, 16, 16, 16);
  grid->setSpacing(8);
  const theme::Role roles[] = {theme::Role::kPrimary, theme::Role::kSecondary, theme::Role::kInfo,
                               theme::Role::kSuccess, theme::Role::kWarning,   theme::Role::kDanger};
  int col = 0;
  for (theme::Role role : roles) {
    auto* solid = new QPushButton(theme::role_name(role), page);
    theme::style_button(solid, role, theme::Variant::kSolid);
    auto* outline = new QPushButton(theme::role_name(role), page);
    theme::style_button(outline, role, theme::Variant::kOutline);
    auto* off = new QPushButton(QStringLiteral("禁用"), page);
    theme::style_button(off, role, theme::Variant::kOutline);
    off->setEnabled(false);
    grid->addWidget(solid, 0, col);
    grid->addWidget(outline, 1, col);
    grid->addWidget(off, 2, col);
    ++col;
  }
  auto* ok_bar = new QProgressBar(page);
  ok_bar->setValue(62);
  theme::style_progress_bar(ok_bar, theme::Role::kSuccess, theme::Variant::kStriped);
  auto* bad_bar = new QProgressBar(page);
  bad_bar->setValue(35);
  theme::style_progress_bar(bad_bar, theme::Role::kDanger, theme::Variant::kStriped);
  grid->addWidget(ok_bar, 3, 0, 1, col);
  grid->addWidget(bad_bar, 4, 0, 1, col);
  auto* check = new QCheckBox(QStringLiteral("启用接地翻译模式"), page);
  check->setChecked(true);
  theme::style_check_box(check, theme::Role::kPrimary);
  grid->addWidget(check, 5, 0, 1, col);
  return page;
}

// A report as a run over a mid-sized pack would give it.
RunReport sample_report() {
  RunReport r;
  r.generated_at = "2026-12-15T06:30:00Z";
  r.mods_dir = "/home/玩家/.minecraft/versions/ATM10/mods";
  r.output_dir = "/home/玩家/.minecraft/versions/ATM10/resourcepacks/Varnel 汉化";
  r.community_packs = {"/home/玩家/下载/Minecraft-Mod-Language-Package.zip"};
  struct Row {
    const char* name;
    const char* format;
    const char* archive;
    KeyCounts c;
  };
  auto counts = [](std::size_t own, std::size_t community, std::size_t ai, std::size_t empty, std::size_t no_key,
                   std::size_t failed, std::size_t unchanged) {
    KeyCounts c;
    c.from_mod_chinese = own;
    c.from_community = community;
    c.from_ai = ai;
    c.empty_text = empty;
    c.no_ai_key = no_key;
    c.ai_batch_failed = failed;
    c.ai_unchanged = unchanged;
    c.keys = own + community + ai + empty + no_key + failed + unchanged;
    return c;
  };
  const Row rows[] = {
      {"create", "json", "create-1.20.1-0.5.1.jar", counts(2210, 310, 0, 4, 0, 0, 0)},
      {"mekanism", "json", "Mekanism-1.20.1-10.4.jar", counts(1650, 0, 0, 0, 0, 0, 0)},
      {"ae2", "json", "appliedenergistics2-15.2.jar", counts(0, 1712, 96, 2, 0, 0, 3)},
      {"sophisticatedbackpacks", "json", "sophisticatedbackpacks-3.20.jar", counts(0, 402, 188, 0, 0, 50, 1)},
      {"ftbquests", "json", "ftb-quests-forge-2001.3.jar", counts(0, 0, 740, 3, 0, 260, 2)},
      {"oldmod", "lang", "legacy/OldMod-1.7.10.jar", counts(0, 12, 0, 0, 0, 88, 0)},
      {"phonemod", "json", "phone-2.1.jar", counts(0, 0, 0, 0, 0, 0, 0)},
      {"kubejs", "json", "kubejs/assets/kubejs/lang/en_us.json", counts(0, 0, 41, 0, 0, 0, 0)},
  };
  for (const Row& row : rows) {
    NamespaceCoverage ns;
    ns.name = row.name;
    ns.format = row.format;
    ns.english_archive = row.archive;
    ns.archives = {row.archive};
    ns.counts = row.c;
    ns.english_unreadable = std::string(row.name) == "phonemod";
    if (std::string(row.name) == "kubejs") {
      // The pack's own items, partly named in Chinese by its author.
      ns.kubejs_english = 53;
      ns.counts.from_kubejs = 12;
      ns.counts.keys += 12;
      ns.archives.push_back("kubejs/assets/kubejs/lang/zh_cn.json");
    }
    if (std::string(row.name) == "create") {
      ns.kubejs_english = 6;  // the pack renames a few of the mod's items
      ns.archives.push_back("kubejs/assets/create/lang/en_us.json");
    }
    r.namespaces.push_back(std::move(ns));
  }
  // Guide books: a Patchouli book partly from the community pack (one of its
  // files stale), AE2's guide from the AI, a book of language keys.
  auto book = [&](const char* kind, const char* ns, const char* id, BookCounts c) {
    c.files = c.from_mod + c.from_community + c.from_ai + c.english + c.not_replaceable + c.language_keys;
    r.books.push_back(BookCoverage{kind, ns, id, c, {}});
  };
  book("patchouli", "create", "manual", BookCounts{.from_community = 31, .from_ai = 6, .english = 1, .stale = 2});
  r.books.back().stale_files.push_back(
      {"entries/kinetics/gearbox.json", r.community_packs[0], "页面 3 的 type 不同（crafting / spotlight）"});
  r.books.back().stale_files.push_back(
      {"entries/logistics/belt.json", r.community_packs[0], "缺少成员 pages[4]"});
  book("guideme", "ae2", "ae2guide", BookCounts{.from_ai = 118, .english = 3});
  book("patchouli", "mekanism", "guide", BookCounts{.language_keys = 42});
  book("patchouli", "oldmod", "lexicon", BookCounts{.not_replaceable = 14});
  r.instance_dir = "/home/玩家/.minecraft/versions/ATM10";
  r.quests.layout = "lang_files";
  r.quests.fields = 7480;
  r.quests.from_author = 1200;
  r.quests.from_memory = 310;
  r.quests.from_ai = 5800;
  r.quests.english = 170;
  r.instance_files_written = {"config/ftbquests/quests/lang/zh_cn.snbt", "resourcepacks/Varnel 汉化.zip", "options.txt"};
  r.installed_pack = "resourcepacks/Varnel 汉化.zip";
  r.unreadable_files = {
      {"phone-2.1.jar!/assets/phonemod/lang/en_us.json", "mod", "JSON 格式错误: 意外的字符 '/' (第 3 行, 第 5 列)"},
      {"broken-download.jar", "mod", "不是ZIP文件"},
  };
  r.seconds = {0.84, 0.02, 312.5, 0.31};
  r.ai_stage_ran = true;
  r.texts_sent = 1398;
  r.batches = 28;
  r.requests_sent = 35;
  r.requests_retried = 7;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  if (!install_qt_translations(app)) {
    std::fprintf(stderr, "warning: qtbase_zh_CN.qm not found; standard dialogs show English\n");
  }
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
    return 2;
  }
  const QString out = QDir(QString::fromLocal8Bit(argv[1])).absolutePath();
  QDir().mkpath(out);
  QTemporaryDir work;
  std::filesystem::current_path(work.path().toStdString());

  AppConfig config = load_config();
  config.set("api_keys", json::Array{"AIzaSyExampleKey0000000000000000000000", "AIzaSySecondKey"});
  config.set("model_list", json::Array{"gemini-1.5-pro-latest", "gemini-1.5-flash-latest"});
  // Eight community packs (more than the list's six rows) for the file chooser to show.
  QDir(work.path()).mkpath("packs");
  json::Array packs;
  for (const char* name : {"ATM10-汉化补丁.zip", "Create-汉化.zip", "Mekanism-zh_cn.zip",
                           "AE2-汉化.zip", "FTB-Quests-汉化.zip", "JEI-zh_cn.zip",
                           "Botania-汉化.zip", "通用词典.zip"}) {
    const QString path = QDir(work.path()).filePath(QStringLiteral("packs/") + QString::fromUtf8(name));
    QFile f(path);
    if (f.open(QIODevice::WriteOnly)) f.write("PK\x05\x06", 4);
    packs.emplace_back(QDir::toNativeSeparators(path).toStdString());
  }
  config.set("community_pack_paths", packs);
  config.set("mods_dir", QDir::toNativeSeparators(QDir(work.path()).filePath("mods")).toStdString());
  config.set("output_dir",
             QDir::toNativeSeparators(QDir(work.path()).filePath("output")).toStdString());
  // A Prism Launcher instance: the root named in the game folder's field,
  // the game's files in its .minecraft/, the version in mmc-pack.json, and
  // a record of an earlier run, so "还原实例" is enabled.
  const QString root_dir = QDir(work.path()).filePath("PrismLauncher/instances/ATM10");
  QDir(root_dir).mkpath(".minecraft/config");
  QDir(root_dir).mkpath(".minecraft/mods");
  {
    QFile pack_file(QDir(root_dir).filePath("mmc-pack.json"));
    if (pack_file.open(QIODevice::WriteOnly))
      pack_file.write(R"({"components":[{"uid":"net.minecraft","version":"1.21.1"}]})");
    instance::InstanceChanges changes(QDir(root_dir).filePath(".minecraft").toStdString());
    changes.write_file("resourcepacks/ATM10 汉化.zip", "PK\x05\x06");
  }
  config.set("mods_dir", QDir::toNativeSeparators(QDir(root_dir).filePath(".minecraft/mods")).toStdString());
  config.set("instance_dir", QDir::toNativeSeparators(root_dir).toStdString());
  config.set("install_pack", true);
  json::Object presets = config.at("pack_settings_presets").as_object();
  presets.set("ATM10 整合包", json::Object{{"pack_format_key", "1.21 (Format 34)"},
                                            {"pack_format", 34},
                                            {"pack_description", "ATM10 汉化补丁"},
                                            {"pack_icon_path", ""}});
  config.set("pack_settings_presets", presets);
  save_config(config);

  theme::apply(app);

  // The tab view as the main window shows it: 850 px wide, upper half of 850.
  QWidget window;
  window.setWindowTitle(QStringLiteral("Minecraft Varnel Pro"));
  auto* layout = new QVBoxLayout(&window);
  layout->setContentsMargins(10, 10, 10, 10);
  auto* tabs = new QTabWidget(&window);
  layout->addWidget(tabs);
  auto* service = new TabAiService(tabs);
  auto* parameters = new TabAiParameters(tabs);
  auto* pack = new TabPackSettings(tabs);
  tabs->addTab(service->frame, QStringLiteral(" AI 服务 "));
  tabs->addTab(parameters->frame, QStringLiteral(" AI 参数 "));
  tabs->addTab(pack->frame, QStringLiteral(" 资源包设置 "));
  const int height = argc > 2 ? QString::fromLocal8Bit(argv[2]).toInt() : 425;
  window.resize(850, height);
  window.show();
  QApplication::processEvents();

  bool ok = true;
  const char* names[] = {"tab_ai_service.png", "tab_ai_parameters.png", "tab_pack_settings.png"};
  for (int i = 0; i < tabs->count(); ++i) {
    tabs->setCurrentIndex(i);
    QApplication::processEvents();
    ok &= save(&window, out, QString::fromLatin1(names[i]));
  }

  tabs->setCurrentIndex(0);
  QApplication::processEvents();
  const auto labels = service->frame->findChildren<QLabel*>();
  if (!labels.isEmpty()) ok &= save_with_tip(&window, labels.front(), out, "tooltip_label.png");
  tabs->setCurrentIndex(2);
  QApplication::processEvents();
  ok &= save_with_tip(&window, pack->pack_format_combo, out, "tooltip_combo.png");

  // The real main window at its starting size.
  {
    QWidget root;
    MainWindow main_window(&root);
    root.show();
    QApplication::processEvents();
    // The game version is read in the background: wait for its line (bounded).
    for (int i = 0; i < 500 && main_window.main_control_tab->game_info_label->text().contains("正在识别"); ++i)
      QApplication::processEvents(), QThread::msleep(10);
    ok &= save(&root, out, "window_main_control.png");
    // The smallest the window may be made: the main tab must still fit.
    root.resize(root.minimumSize());
    QApplication::processEvents();
    ok &= save(&root, out, "window_main_control_smallest.png");
    root.resize(MainWindow::kWidth, MainWindow::kHeight);
    QApplication::processEvents();
    TabMainControl* main_tab = main_window.main_control_tab;
    ok &= save_with_tip(&root, main_tab->rewrite_inline_quests_check, out, "tooltip_rewrite_quests.png");
    ok &= save_with_tip(&root, main_tab->translate_books_check, out, "tooltip_translate_books.png");
    for (QLabel* label : main_tab->frame->findChildren<QLabel*>())
      if (label->text() == QStringLiteral("游戏文件夹（版本/实例）:"))
        ok &= save_with_tip(&root, label, out, "tooltip_instance.png");
    main_window.notebook->setCurrentIndex(2);
    QApplication::processEvents();
    ok &= save(&root, out, "window_ai_parameters.png");
    main_window.notebook->setCurrentIndex(0);
    QApplication::processEvents();

    // Standard dialogs as the tabs open them (not run modally here).
    QMessageBox question(QMessageBox::Question, QStringLiteral("确认删除"),
                         QStringLiteral("确定要删除预案 'ATM10 整合包' 吗？此操作无法撤销"),
                         QMessageBox::Yes | QMessageBox::No, &root);
    question.show();
    QApplication::processEvents();
    ok &= save(&question, out, "message_question.png");
    question.hide();
    QMessageBox error(QMessageBox::Critical, QStringLiteral("操作失败"),
                      QStringLiteral("不能删除最后一个预案"), QMessageBox::Ok, &root);
    error.show();
    QApplication::processEvents();
    ok &= save(&error, out, "message_error.png");
    error.hide();
    // The confirmation of "还原实例", with the text the button asks it in.
    QMessageBox restore(QMessageBox::Question, QStringLiteral("还原实例"),
                        TabMainControl::restore_question(
                            QDir::toNativeSeparators(QString::fromStdString(main_tab->game_folder()->string())),
                            {{"config/ftbquests/quests/chapters/getting_started.snbt", instance::RestoreAction::kPutBack},
                             {"config/ftbquests/quests/lang/zh_cn.snbt", instance::RestoreAction::kRemove},
                             {"resourcepacks/ATM10 汉化.zip", instance::RestoreAction::kRemove},
                             {"options.txt", instance::RestoreAction::kEditOptions},
                             {"config/ftbquests/quests/chapters/mekanism.snbt", instance::RestoreAction::kKeepChanged}}),
                        QMessageBox::Yes | QMessageBox::No, &root);
    restore.show();
    QApplication::processEvents();
    ok &= save(&restore, out, "message_restore.png");
    restore.hide();
    QFileDialog chooser(&root, QStringLiteral("选择一个或多个社区汉化包"),
                        QDir(work.path()).filePath("packs"),
                        filter_string({{QStringLiteral("ZIP压缩包"), QStringLiteral("*.zip")},
                                       {QStringLiteral("所有文件"), QStringLiteral("*.*")}}));
    chooser.setOption(QFileDialog::DontUseNativeDialog);  // Qt's own, the one that can be grabbed
    chooser.setFileMode(QFileDialog::ExistingFiles);
    chooser.show();
    QApplication::processEvents();
    QApplication::processEvents();
    ok &= save(&chooser, out, "file_chooser.png");
  }

  // The main window after a run: the " 覆盖率 " tab in front.
  {
    const RunReport report = sample_report();
    const QString page = QDir(out).filePath("coverage_sample.html");
    QFile file(page);
    const std::string html = report_html_text(report);
    ok &= file.open(QIODevice::WriteOnly) && file.write(html.data(), static_cast<qint64>(html.size())) ==
                                                 static_cast<qint64>(html.size());
    file.close();
    QWidget root;
    MainWindow main_window(&root);
    TabMainControl* tab = main_window.main_control_tab;
    TabCoverage* coverage = main_window.coverage_tab;
    coverage->show_coverage(report, page);
    main_window.notebook->setCurrentWidget(coverage->frame);
    tab->status_label->setText(QStringLiteral("流程执行完毕！"));
    tab->progress_bar->setValue(tab->progress_bar->maximum());
    tab->open_output_button->setEnabled(true);
    root.show();
    QApplication::processEvents();
    ok &= save(&root, out, "coverage_view.png");
    coverage->coverage_filter->setText(QStringLiteral("mod"));
    coverage->coverage_table->sortItems(TabCoverage::kCoverageKeys, Qt::DescendingOrder);
    QApplication::processEvents();
    ok &= save(&root, out, "coverage_view_filtered.png");
    // Before any run: the tab's hint.
    coverage->clear();
    QApplication::processEvents();
    ok &= save(&root, out, "coverage_empty.png");
  }

  QWidget* swatch = theme_swatch();
  swatch->resize(760, 260);
  swatch->show();
  QApplication::processEvents();
  ok &= save(swatch, out, "theme_roles.png");
  delete swatch;
  return ok ? 0 : 1;
}
