// The " 覆盖率 " tab: the coverage of the last finished run. A filter box, the
// "打开报告" button and a table with one row per mod (namespace), worst
// covered first, each with a small stacked bar of where its texts came from;
// a column with each mod's rows of the content sources (its guide books'
// files in Chinese); below it the KubeJS texts of the instance, every content
// source's lines (the books' totals, the quest book's counts) and the files
// the run wrote into the instance. Empty (a hint in its place) until a run has
// written its pack, and emptied again when the next run starts.
#pragma once

#include <QObject>
#include <QString>

#include "core/writing/run_report.h"

class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTableWidget;
class QTabWidget;
class QWidget;

namespace varnel::gui {

class TabCoverage : public QObject {
  Q_OBJECT

 public:
  // Builds the page as a child of the tab view (this object is a child of
  // the page and is deleted with it); the caller adds it as a tab.
  explicit TabCoverage(QTabWidget* parent);

  static constexpr const char* kEmptyText = "完成一次汉化后，这里会显示每个模组的汉化覆盖率。";

  QWidget* frame = nullptr;  // the tab page
  QLabel* empty_label = nullptr;  // shown while there is no run to show
  QGroupBox* coverage_group = nullptr;  // "覆盖率": hidden until a run has written its pack
  QLineEdit* coverage_filter = nullptr;     // shows the rows whose mod name holds the text
  QPushButton* open_report_button = nullptr;  // "打开报告"
  QTableWidget* coverage_table = nullptr;   // one row per mod: name, keys, % Chinese, bar
  QLabel* instance_label = nullptr;  // the lines under the table (content sources, instance); hidden when none
  QString report_html_path;          // the last run's page; empty when none was written
  // Columns of coverage_table.
  // kCoverageContent: each mod's rows of the content sources (guide books and the like).
  enum CoverageColumn { kCoverageName = 0, kCoverageKeys, kCoveragePercent, kCoverageContent, kCoverageSources };
  static constexpr CoverageColumn kCoverageBooks = kCoverageContent;
  // The content column's heading while no source has a row of a mod: the
  // mods' guide books are what players look for there (a bare "内容" said
  // nothing to them).
  static constexpr const char* kContentColumnText = "指南书";

  // Fills and shows the view from a finished run's report, worst-covered first.
  void show_coverage(const RunReport& report, const QString& html_path);
  // A run starts: the view describes the last finished run only.
  void clear();
  void _filter_coverage(const QString& text);
  // Opens the report page with the system's browser (argument list, no shell).
  void _open_report();

  // The line under the table about the instance's KubeJS texts (empty
  // without an instance or without such texts).
  static QString instance_text(const RunReport& report);
  // The content sources' lines under the table, in the report's order.
  static QString content_text(const RunReport& report);
  // The line about the files the run wrote into the instance (empty: none).
  static QString files_written_text(const RunReport& report);
  // A mod's cell of the content column, from the rows of every source that
  // belong to it: "in Chinese/a pack can give in Chinese"; "—" without rows;
  // when a pack can give none of them, why ("语言键", "无法替换"). Its tooltip
  // names each row with its counts; it sorts by the share (mods whose rows a
  // pack cannot give last).
  struct ContentCell {
    QString text = "—";
    QString tooltip;
    double share = 2.0;
  };
  static ContentCell content_cell(const std::vector<const CoverageRow*>& rows);
};

}  // namespace varnel::gui
