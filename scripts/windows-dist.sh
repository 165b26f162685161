#!/usr/bin/env bash
# Packs the Windows build (preset windows-gui) into the download for players:
#
#   scripts/windows-dist.sh BUILD_DIR QT_PREFIX [OUT_DIR]
#
# writes OUT_DIR/Varnel-<version>-windows-x64.zip (OUT_DIR defaults to dist)
# holding, at its top level: varnel.exe, varnel-cli.exe, every DLL they need
# that Windows does not have, Qt's platform plugin (and the image-format and
# style plugins of the Qt modules in use), 使用说明.txt and licenses/.
#
# Which DLLs: the import tables of the programs and plugins are read with
# objdump, and each DLL named there is looked up in Qt's bin folder and the
# MinGW runtime's folders, then read the same way, until nothing new turns up.
# A name found in none of these must be one of Windows' own DLLs (checked
# against Wine's list of them); any other is an error, so a zip that would
# not start on a bare Windows is never written.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=$(realpath "${1:?usage: windows-dist.sh BUILD_DIR QT_PREFIX [OUT_DIR]}")
QT=$(realpath "${2:?usage: windows-dist.sh BUILD_DIR QT_PREFIX [OUT_DIR]}")
OUT=$(realpath -m "${3:-dist}")
HOST=x86_64-w64-mingw32
OBJDUMP=$HOST-objdump

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$BUILD/CMakeCache.txt")
[ -n "$version" ] || { echo "windows-dist: no project version in $BUILD/CMakeCache.txt" >&2; exit 1; }
name=Varnel-$version-windows-x64
stage=$OUT/$name
zip=$OUT/$name.zip
rm -rf "$stage" "$zip"
mkdir -p "$stage/licenses"

for f in varnel.exe varnel-cli.exe; do
  [ -f "$BUILD/$f" ] || { echo "windows-dist: $BUILD/$f is missing (cmake --build --preset windows-gui)" >&2; exit 1; }
  cp "$BUILD/$f" "$stage/"
done
$HOST-strip --strip-unneeded "$stage/varnel.exe" "$stage/varnel-cli.exe"

# Plugins Qt loads by itself: the Windows platform plugin (without it no
# window opens), and the image formats and styles of the Qt modules shipped.
# The test platforms (minimal, offscreen) are left out.
copy_plugin() {
  mkdir -p "$stage/$(dirname "$1")"
  cp "$QT/plugins/$1" "$stage/$1"
}
copy_plugin platforms/qwindows.dll
for type in imageformats styles; do
  for p in "$QT/plugins/$type"/*.dll; do
    [ -e "$p" ] && copy_plugin "$type/$(basename "$p")"
  done
done

# Where the DLLs that are not Windows' own come from.
search=("$QT/bin")
runtime_dir() { dirname "$($HOST-g++-posix -print-file-name="$1")"; }
search+=("$(runtime_dir libstdc++-6.dll)" "$(runtime_dir libwinpthread-1.dll)")
for d in /usr/$HOST/lib /usr/$HOST/bin; do [ -d "$d" ] && search+=("$d"); done
# Windows' own DLLs, as Wine provides them (names in lower case).
wine_dlls=$(ls /usr/lib/x86_64-linux-gnu/wine/x86_64-windows/ /usr/lib/wine/x86_64-windows/ 2>/dev/null |
  tr 'A-Z' 'a-z' | grep '\.dll$' || true)

imports() { $OBJDUMP -p "$1" | sed -n 's/^\s*DLL Name: //p' | tr -d '\r'; }

find_dll() {
  local d
  for d in "${search[@]}"; do
    [ -f "$d/$1" ] && { echo "$d/$1"; return; }
  done
}

declare -A seen=()
queue=()
while IFS= read -r f; do queue+=("$f"); done < <(cd "$stage" && find . -name '*.exe' -o -name '*.dll' | sed 's|^\./||')
shipped=()
while [ ${#queue[@]} -gt 0 ]; do
  file=${queue[0]}
  queue=("${queue[@]:1}")
  while IFS= read -r dll; do
    key=$(echo "$dll" | tr 'A-Z' 'a-z')
    [ -n "${seen[$key]:-}" ] && continue
    seen[$key]=1
    if path=$(find_dll "$dll") && [ -n "$path" ]; then
      cp "$path" "$stage/$dll"
      shipped+=("$dll")
      queue+=("$dll")
    elif [[ $key == api-ms-win-* || $key == ext-ms-* ]] || grep -qxF "$key" <<<"$wine_dlls"; then
      :  # part of Windows
    else
      echo "windows-dist: $file needs $dll, which is neither Windows' own nor found in: ${search[*]}" >&2
      exit 1
    fi
  done < <(imports "$stage/$file")
done
# Qt's and the runtime's DLLs keep their symbols for no one.
for dll in "${shipped[@]}"; do $HOST-strip --strip-unneeded "$stage/$dll"; done

# ---- what the player reads ----
# UTF-8 with a byte-order mark and CR LF: Notepad of every Windows 10/11 shows it.
write_text() {  # write_text FILE < text
  { printf '\xef\xbb\xbf'; sed 's/$/\r/'; } >"$1"
}
write_text "$stage/使用说明.txt" <<EOF
Varnel $version（Windows 64 位）
================================

Varnel 把 Minecraft 整合包的模组文本做成简体中文（zh_cn）资源包。

开始使用
--------
1. 把这个 zip 解压到任意文件夹（文件夹名可以有中文和空格），例如 D:\\游戏工具\\Varnel。
   请先解压再运行，不要在压缩包里直接双击。
2. 双击 varnel.exe 打开窗口。无需安装其他软件，适用于 Windows 10 和 Windows 11（64 位）。
3. 在“一键汉化”页选择整合包的 Mods 文件夹和输出文件夹，点击“开始智能汉化更新”。
   在“AI 服务”页填入 API 密钥后，没有现成译文的文本会交给 AI 翻译；
   不填密钥也能运行，只使用模组自带的汉化、社区汉化包和翻译记忆。

命令行程序 varnel-cli.exe 做同样的事，适合批处理：在此文件夹中打开命令提示符，
运行 varnel-cli --help 查看用法。

设置、日志和密钥保存在哪里
--------------------------
- config.json（设置）、Varnel.log（日志）和 translation_memory.db（翻译记忆）
  保存在 varnel.exe 所在的文件夹（准确地说是程序的工作文件夹，双击启动时就是这里）。
- 如果这个文件夹不能写入（例如放在 C:\\Program Files 下），这些文件改为保存在
  %APPDATA%\\Varnel（在资源管理器地址栏输入 %APPDATA%\\Varnel 即可打开）。
- API 密钥不写进 config.json，而是保存在 Windows 凭据管理器中：
  控制面板 → 凭据管理器 → Windows 凭据 → 普通凭据，名为 api_keys。
  窗口程序和 varnel-cli.exe 读取的是同一条凭据。

撤销安装到游戏实例的更改
------------------------
填写了“实例文件夹”并勾选“安装资源包并启用”等选项时，Varnel 对实例的每处更改都先备份到
实例中的 .varnel 文件夹。点击窗口中的“还原实例”（或运行 varnel-cli --instance 实例文件夹 --restore）
即可放回原来的文件、删除 Varnel 添加的文件。

卸载 Varnel
-----------
Varnel 不写注册表、不装服务。卸载时：
1. 删除解压出来的文件夹（其中的 config.json、Varnel.log、translation_memory.db 一并删除）；
   如果用过 %APPDATA%\\Varnel，也删除它。
2. 在凭据管理器的“Windows 凭据”中删除名为 api_keys 的普通凭据（即保存的 API 密钥）。

许可证
------
Varnel 使用的 Qt 和其他开源库的许可证全文及其源代码来源见 licenses 文件夹（先看 licenses\\来源.txt）。
EOF

# ---- licences and where the sources come from ----
deps=$ROOT/build/windows-deps
qt_version=$(dpkg-query -W -f='${Version}' qt6-base-dev-tools)
# scripts/build-windows-qt.sh keeps the source beside the installed Qt.
qt_src=$(ls -d "$(dirname "$QT")"/../src/qt6-base-* 2>/dev/null | head -1 || true)
sources=$stage/licenses/来源.txt
{
  echo "Varnel $version 的 Windows 程序所含的第三方软件、许可证和源代码来源"
  echo "Third-party software in Varnel $version for Windows: licences and where the sources come from"
  echo
  echo "所有源代码均取自 Debian 12 (bookworm) 的源码包，可用 apt-get source 包名=版本 取得，"
  echo "或从 https://snapshot.debian.org/package/包名/版本/ 下载。"
  echo "Every source is a Debian 12 (bookworm) source package: 'apt-get source PACKAGE=VERSION',"
  echo "or https://snapshot.debian.org/package/PACKAGE/VERSION/."
  echo
  echo "Qt (Qt6Core.dll, Qt6Gui.dll, Qt6Widgets.dll, plugins): LGPL-3.0, linked dynamically;"
  echo "  you may replace these DLLs with your own build of the same Qt version."
  echo "  Debian source package qt6-base $qt_version; licence texts: qt6-base.copyright.txt,"
  echo "  LGPL-3.0-only.txt, GPL-3.0-only.txt."
} >"$sources"
copy_licence() {  # copy_licence FILE NAME
  [ -f "$1" ] || { echo "windows-dist: licence file $1 is missing" >&2; exit 1; }
  cp "$1" "$stage/licenses/$2"
}
if [ -n "$qt_src" ]; then
  copy_licence "$qt_src/debian/copyright" qt6-base.copyright.txt
  copy_licence "$qt_src/LICENSES/LGPL-3.0-only.txt" LGPL-3.0-only.txt
  copy_licence "$qt_src/LICENSES/GPL-3.0-only.txt" GPL-3.0-only.txt
else
  echo "windows-dist: the qt6-base source (for its licence texts) is not beside $QT" >&2
  exit 1
fi
# Linked statically into varnel.exe and varnel-cli.exe, built by scripts/build-windows-deps.sh.
for pkg in bzip2 xz-utils sqlite3 curl fmtlib spdlog libyaml; do
  stamp=$(cat "$deps/stamps/$pkg" 2>/dev/null || true)
  v=${stamp#* }
  dir=$(ls -d "$deps/src/$pkg"-*/ 2>/dev/null | head -1 || true)
  [ -n "$stamp" ] && [ -n "$dir" ] || { echo "windows-dist: $pkg is not built in $deps (make windows)" >&2; exit 1; }
  copy_licence "$dir/debian/copyright" "$pkg.copyright.txt"
  echo "$pkg: Debian source package $pkg $v, linked statically; licence: $pkg.copyright.txt" >>"$sources"
done
# From Debian's MinGW-w64 packages: zlib (static), the C runtime and winpthreads
# (mingw-w64), the GCC runtime DLLs beside Qt (libstdc++, libgcc_s; GPL-3.0
# with the GCC Runtime Library Exception).
for pair in libz-mingw-w64-dev:zlib mingw-w64-x86-64-dev:mingw-w64 gcc-mingw-w64-x86-64-posix-runtime:gcc-runtime; do
  pkg=${pair%%:*}
  what=${pair#*:}
  src=$(dpkg-query -W -f='${source:Package} ${source:Version}' "$pkg")
  copy_licence "/usr/share/doc/$pkg/copyright" "$what.copyright.txt"
  echo "$what: Debian source package $src (binary package $pkg); licence: $what.copyright.txt" >>"$sources"
done
echo >>"$sources"
echo "Shipped DLLs: ${shipped[*]}" >>"$sources"
for f in "$stage/licenses"/*.txt; do
  case "$f" in *来源.txt) continue ;; esac
  sed -i 's/\r*$/\r/' "$f"
done
sed -i 's/\r*$/\r/' "$sources"

# ---- the zip (file names in UTF-8, flagged as such) ----
python3 - "$stage" "$zip" <<'EOF'
import os, sys, zipfile
stage, out = sys.argv[1], sys.argv[2]
with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED, compresslevel=9) as z:
    for folder, dirs, files in os.walk(stage):
        dirs.sort()
        for f in sorted(files):
            path = os.path.join(folder, f)
            z.write(path, os.path.relpath(path, stage))
EOF
echo "windows-dist: $zip ($(du -h "$zip" | cut -f1); unpacked $(du -sh "$stage" | cut -f1); ${#shipped[@]} DLLs: ${shipped[*]})"
