#include "core/writing/pack_builder.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/reading/lang_files.h"
#include "core/writing/pack_formats.h"
#include "utils/file_utils.h"
#include "utils/json.h"
#include "utils/logger_setup.h"
#include "utils/text.h"
#include "utils/thread_pool.h"

namespace fs = std::filesystem;

namespace varnel {

namespace {

constexpr std::string_view kSuccessMessage = "资源包格式化构建成功！";

// The text of the exception being handled, for the {e} of log lines and results.
std::string current_error_text() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "未知错误";
  }
}

// The {e} texts name the path and give the system's reason, in the same words
// as the language-file writers' failures.
class BuildError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Makes <ns>/lang below assets/. Mostly it is there already (a run into an
// earlier output) or only the two last folders are missing, which takes one
// or three system calls; anything else goes the general way, which also
// gives the error.
void make_lang_folder(const fs::path& ns_dir, const fs::path& lang_dir) {
  std::error_code ec;
  if (fs::is_directory(lang_dir, ec)) return;
  if (fs::create_directory(ns_dir, ec) && fs::create_directory(lang_dir, ec)) return;
  ec.clear();
  fs::create_directories(lang_dir, ec);
  if (ec) throw BuildError("无法创建文件夹 " + path_text(lang_dir) + ": " + ec.message());
}

// Why a pack file's path cannot be written, or nothing: it must lie below
// assets/<ns>/ with a safe namespace, and every folder and file name must
// be one that Windows can hold too.
std::optional<std::string> pack_path_problem(std::string_view path) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t slash = path.find('/', start);
    parts.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (parts.size() < 3 || parts[0] != "assets" || !is_safe_namespace(parts[1])) return "不在 assets/<命名空间>/ 下";
  for (std::string_view part : parts) {
    if (!is_safe_namespace(part)) return "含有不安全的名称 '" + std::string(part) + "'";
    if (auto problem = windows_name_problem(part)) return *problem;
  }
  return std::nullopt;
}

// Replaces the file crash-safely; a file already holding the bytes (a run
// repeated into its earlier output) is left as it is.
void write_file(const fs::path& target, std::string_view bytes) {
  try {
    AtomicFileBatch file;
    file.write(target, bytes);
    file.commit();
  } catch (const std::system_error& e) {
    throw BuildError("无法写入文件 " + path_text(target) + ": " + e.code().message());
  }
}

std::string read_file(const fs::path& source) {
  try {
    return read_whole_file(source);
  } catch (const std::system_error& e) {
    throw BuildError("无法读取文件 " + path_text(source) + ": " + e.code().message());
  }
}

// The description as text. A record edited by hand may hold another kind of
// value; it is then written as its JSON text so that nothing is lost.
std::string description_text(const PackSettings& pack_settings) {
  const json::Value* v = pack_settings.find("pack_description");
  if (v == nullptr) return std::string(kDefaultPackDescription);
  if (const std::string* s = v->if_string()) return *s;
  return json::to_compact_text(*v);
}

// The trimmed icon path; a non-text value (only possible in a hand-edited
// record) counts as no icon, like an absent field.
std::string icon_path_text(const PackSettings& pack_settings) {
  const json::Value* v = pack_settings.find("pack_icon_path");
  const std::string* s = v != nullptr ? v->if_string() : nullptr;
  return s != nullptr ? std::string(text::trim(*s)) : std::string();
}

// Copies the icon to pack.png; true when it was written. Every outcome is
// only logged.
bool copy_icon(const fs::path& output_dir, const PackSettings& pack_settings) {
  const std::string icon_text = icon_path_text(pack_settings);
  if (icon_text.empty()) {
    log::info("未提供资源包图标路径，跳过 pack.png 的生成。");
    return false;
  }
  fs::path icon_path;
  try {
    icon_path = path_from_setting("pack_icon_path", icon_text);
  } catch (const PathTextError& e) {
    log::error("处理图标文件时发生错误: " + std::string(e.what()));
    return false;
  }
  std::error_code ec;
  if (!fs::is_regular_file(icon_path, ec)) {
    log::error("指定的资源包图标文件不存在: " + path_text(icon_path));
    return false;
  }
  try {
    // Read whole first: a failed read leaves an existing pack.png untouched.
    const std::string bytes = read_file(icon_path);
    write_file(output_dir / "pack.png", bytes);
    log::info("已成功复制图标文件为 pack.png。");
    return true;
  } catch (...) {
    log::error("处理图标文件时发生错误: " + current_error_text());
    return false;
  }
}

}  // namespace

bool is_safe_namespace(std::string_view ns) {
  return !ns.empty() && ns != "." && ns != ".." && ns.find_first_of("/\\:") == std::string_view::npos;
}

namespace {

// A format that the game reads with range fields: a whole number from
// kFirstRangeFieldPackFormat on, or a [major, minor] pair of such a major.
struct RangeFormat {
  long long major;
  std::optional<long long> minor;
};

std::optional<RangeFormat> range_format(const json::Value* format) {
  if (format == nullptr) return std::nullopt;
  if (format->is_number()) {
    const std::optional<long long> major = format->as_integer();
    if (major && *major >= kFirstRangeFieldPackFormat) return RangeFormat{*major, std::nullopt};
    return std::nullopt;
  }
  const json::Array* parts = format->if_array();
  if (parts == nullptr || parts->empty() || parts->size() > 2) return std::nullopt;
  std::optional<long long> major, minor;
  if ((*parts)[0].is_number()) major = (*parts)[0].as_integer();
  if (parts->size() == 2) {
    if ((*parts)[1].is_number()) minor = (*parts)[1].as_integer();
    if (!minor || *minor < 0) return std::nullopt;
  }
  if (!major || *major < kFirstRangeFieldPackFormat) return std::nullopt;
  return RangeFormat{*major, minor};
}

}  // namespace

std::optional<int> pack_format_number(const PackSettings& pack_settings) {
  const json::Value* format = pack_settings.find("pack_format");
  if (format && format->is_array() && !format->as_array().empty()) format = &format->as_array()[0];
  if (!format || !format->is_number()) return std::nullopt;
  const std::optional<long long> n = format->as_integer();
  if (!n || *n < 0 || *n > 100000) return std::nullopt;
  return static_cast<int>(*n);
}

std::string pack_mcmeta_text(const PackSettings& pack_settings) {
  const json::Value* format = pack_settings.find("pack_format");
  const std::optional<RangeFormat> range = range_format(format);

  // Before the range fields, pack_format goes in as whatever JSON value the
  // record holds (normally a whole number); the compact form keeps even a
  // hand-edited array or object on its one line.
  const std::string format_text =
      range ? std::to_string(range->major)
            : format != nullptr ? json::to_compact_text(*format) : std::to_string(kDefaultPackFormat);

  const std::string_view eol = text::kLineEnding;
  std::string out;
  out += "{";
  out += eol;
  out += "    \"pack\": {";
  out += eol;
  out += "        \"pack_format\": ";
  out += format_text;
  out += ",";
  out += eol;
  if (range) {
    // The game reads these two from the first range-field format on. A
    // whole number as max_format stands for every minor version of it, so
    // the pack also fits the later minor versions of its release's format.
    // pack_format stays as well: optional for the game, and what tools and
    // people reading the file look for.
    out += "        \"min_format\": ";
    out += range->minor ? "[" + std::to_string(range->major) + ", " + std::to_string(*range->minor) + "]"
                        : std::to_string(range->major);
    out += ",";
    out += eol;
    out += "        \"max_format\": ";
    out += std::to_string(range->major);
    out += ",";
    out += eol;
  }
  out += "        \"description\": ";
  json::append_quoted(out, description_text(pack_settings));
  out += eol;
  out += "    }";
  out += eol;
  out += "}";
  return out;
}

namespace {

// The language files' text, made on worker threads a few namespaces ahead of
// the writing, which stays on the calling thread in namespace order (with
// the log lines and progress calls). Only a few texts exist at a time, and
// their buffers are used again, so memory stays at a few files' worth.
class TextMaker {
 public:
  struct Text {
    std::string bytes;
    std::optional<std::string> error;  // the {e} of a text that could not be made
  };

  // `jobs`: the tables to turn into text, each with whether it is a .lang file.
  explicit TextMaker(std::vector<std::pair<const LangDict*, bool>> jobs)
      : jobs_(std::move(jobs)), texts_(jobs_.size()), done_(jobs_.size(), false) {
    if (jobs_.empty()) return;
    const std::size_t threads =
        std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, kMaxThreads);
    ahead_ = std::min(jobs_.size(), threads + 2);
    pool_.emplace(std::min(threads, jobs_.size()));
    for (std::size_t i = 0; i < ahead_; ++i) submit(i);
  }
  // Waits for the texts under way (pool_ is the last member to be built).
  ~TextMaker() { pool_.reset(); }

  // The text of job i; jobs are taken in order, each once.
  Text take(std::size_t i) {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return done_[i]; });
    Text text = std::move(texts_[i]);
    lock.unlock();
    if (i + ahead_ < jobs_.size()) submit(i + ahead_);
    return text;
  }
  // Hands a taken text's buffer back for a later text.
  void give_back(std::string&& buffer) {
    std::lock_guard lock(mutex_);
    spare_.push_back(std::move(buffer));
  }

 private:
  static constexpr std::size_t kMaxThreads = 4;

  void submit(std::size_t i) {
    pool_->submit([this, i] {
      Text text;
      {
        std::lock_guard lock(mutex_);
        if (!spare_.empty()) {
          text.bytes = std::move(spare_.back());
          spare_.pop_back();
        }
      }
      text.bytes.clear();
      try {
        const auto& [dict, dot_lang] = jobs_[i];
        if (dot_lang) append_dot_lang_text(text.bytes, *dict);
        else append_json_lang_text(text.bytes, *dict);
      } catch (...) {
        text.error = current_error_text();
      }
      {
        std::lock_guard lock(mutex_);
        texts_[i] = std::move(text);
        done_[i] = true;
      }
      ready_.notify_all();
    });
  }

  const std::vector<std::pair<const LangDict*, bool>> jobs_;
  std::vector<Text> texts_;
  std::vector<bool> done_;
  std::vector<std::string> spare_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::size_t ahead_ = 0;
  std::optional<WorkerPool> pool_;
};

bool is_dot_lang(const NamespaceFormats& namespace_formats, std::string_view ns) {
  const std::string* format = namespace_formats.find(ns);
  return format != nullptr && *format == "lang";
}

}  // namespace

BuildResult PackBuilder::run(const fs::path& output_dir,
                             const NamespaceDicts& final_translations_lookup_by_ns,
                             const PackSettings& pack_settings,
                             const NamespaceFormats& namespace_formats,
                             const CountProgress& progress_update_callback,
                             const std::vector<PackFile>& other_files) const {
  log::info("开始构建最终资源包到: " + path_text(output_dir));

  // The language files are written as temporaries first and put on disk
  // and in place together at the end: one flush for all of them instead of
  // one after the other, and still no target ever partly written.
  AtomicFileBatch files;
  std::vector<std::pair<std::string, fs::path>> batch_files;  // namespace and target of each file
  std::vector<std::string> written;  // below the output folder
  const auto failed = [&](const std::string& ns, const std::string& e) -> BuildResult {
    log::error("为命名空间 '" + ns + "' 构建文件时发生严重错误: " + e);
    return {false, "构建 " + ns + " 的文件时出错: " + e};
  };
  const auto commit = [&]() -> std::optional<BuildResult> {
    try {
      files.commit();
    } catch (const AtomicFileBatch::CommitError& e) {
      const auto& [ns, target] = batch_files.at(e.index);
      return failed(ns, "无法写入文件 " + path_text(target) + ": " + e.code().message());
    }
    return std::nullopt;
  };
  const auto writable = [](std::string_view ns, const LangDict& dict) {
    // A namespace comes from an archive entry name; as a folder name it must
    // not reach outside assets/ or name a drive, and it must be a name that
    // Windows can hold, so that a pack made anywhere can be used anywhere.
    return !dict.empty() && is_safe_namespace(ns) && !windows_name_problem(ns);
  };

  std::vector<std::pair<const LangDict*, bool>> jobs;
  for (const auto& [ns, dict] : final_translations_lookup_by_ns)
    if (writable(ns, dict)) jobs.emplace_back(&dict, is_dot_lang(namespace_formats, ns));
  TextMaker texts(std::move(jobs));

  const int total = static_cast<int>(final_translations_lookup_by_ns.size());
  int current = 0;
  std::size_t job = 0;
  for (const auto& [ns_key, dict] : final_translations_lookup_by_ns) {
    const std::string ns(ns_key);
    ++current;
    if (progress_update_callback) progress_update_callback(current, total);

    if (dict.empty()) {
      log::warning("命名空间 '" + ns + "' 中没有内容可写入，跳过。");
      continue;
    }
    if (!is_safe_namespace(ns)) {
      log::error("命名空间 '" + ns + "' 不是安全的文件夹名称，已跳过。");
      continue;
    }
    // CON, NUL.x, "name." and the like are fine folder names here but not on
    // Windows, where such a pack could not even be unpacked or copied.
    if (const auto problem = windows_name_problem(ns)) {
      log::warning("命名空间 '" + ns + "' 不能用作 Windows 上的文件夹名称（" + *problem + "），已跳过。");
      continue;
    }

    try {
      const bool dot_lang = is_dot_lang(namespace_formats, ns);
      const fs::path ns_dir = long_path_form(output_dir / "assets" / path_from_text(ns));
      const fs::path lang_dir = ns_dir / "lang";
      make_lang_folder(ns_dir, lang_dir);
      const fs::path target = lang_dir / (dot_lang ? "zh_cn.lang" : "zh_cn.json");
      TextMaker::Text text = texts.take(job++);
      if (text.error) throw BuildError(*text.error);
      try {
        files.write(target, text.bytes);
      } catch (const std::system_error& e) {
        throw BuildError("无法写入文件 " + path_text(target) + ": " + e.code().message());
      }
      texts.give_back(std::move(text.bytes));
      batch_files.emplace_back(ns, target);
      written.push_back("assets/" + ns + "/lang/" + (dot_lang ? "zh_cn.lang" : "zh_cn.json"));
      log::info("已为 '" + ns + "' 生成 " + (dot_lang ? ".lang" : ".json") + " 格式的汉化文件。");
    } catch (...) {
      const std::string e = current_error_text();
      // The files of the namespaces before this one are kept.
      commit();
      return failed(ns, e);
    }
  }
  std::size_t other_written = 0;
  for (const PackFile& file : other_files) {
    if (const auto problem = pack_path_problem(file.path)) {
      log::warning("文件 '" + file.path + "' 未写入资源包（" + *problem + "）。");
      continue;
    }
    // The namespace: the folder after "assets/", which pack_path_problem checked.
    constexpr std::size_t kNs = std::string_view("assets/").size();
    const std::string ns(file.path.substr(kNs, file.path.find('/', kNs) - kNs));
    const fs::path target = long_path_form(output_dir / path_from_text(file.path));
    try {
      std::error_code ec;
      fs::create_directories(target.parent_path(), ec);
      if (ec) throw BuildError("无法创建文件夹 " + path_text(target.parent_path()) + ": " + ec.message());
      try {
        files.write(target, file.bytes);
      } catch (const std::system_error& e) {
        throw BuildError("无法写入文件 " + path_text(target) + ": " + e.code().message());
      }
    } catch (...) {
      const std::string e = current_error_text();
      commit();
      return failed(ns, e);
    }
    batch_files.emplace_back(ns, target);
    written.push_back(file.path);
    ++other_written;
  }
  if (auto failure = commit()) return *failure;
  if (other_written) log::info("已写入 " + std::to_string(other_written) + " 个指南书文件。");

  try {
    write_file(output_dir / "pack.mcmeta", pack_mcmeta_text(pack_settings));
    log::info("已成功写入 pack.mcmeta 文件。");
    written.push_back("pack.mcmeta");
    if (copy_icon(output_dir, pack_settings)) written.push_back("pack.png");
  } catch (...) {
    const std::string e = current_error_text();
    log::error("写入元数据文件时发生未知错误: " + e);
    return {false, "写入元数据文件时出错: " + e};
  }

  log::info(kSuccessMessage);
  return {true, std::string(kSuccessMessage), std::move(written)};
}

}  // namespace varnel
