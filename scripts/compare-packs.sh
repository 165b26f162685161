#!/usr/bin/env bash
# Compares a pack made on Windows with the same pack made on Linux, file by
# file (scripts/test-windows.sh and scripts/test-windows-gui.sh):
#
#   scripts/compare-packs.sh LINUX_PACK WINDOWS_PACK
#
# The rule: text files written by the program (.json, .lang, .mcmeta) end
# their lines with CR LF on Windows and LF elsewhere, by design; a Windows file
# must equal the Linux file with each LF written as CR LF (exact: the writers
# never put a bare LF anywhere but at a line end, and a carriage return inside
# a .lang value stays in both). Book files taken from a community pack are
# copied as the pack holds them, and every other file (pack.png) is written
# byte for byte: those must be identical. Both packs must hold the same files.
# Prints each failed check and a summary line; exits 1 when any failed.
set -euo pipefail
linux_pack=$1
windows_pack=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/varnel-compare.XXXXXX")
trap 'rm -rf "$work"' EXIT

CHECK_NAME=compare-packs
# shellcheck source=scripts/check-lib.sh
. "$(dirname "$0")/check-lib.sh"
(cd "$linux_pack" && find . -type f | LC_ALL=C sort) >"$work/linux.files"
(cd "$windows_pack" && find . -type f | LC_ALL=C sort) >"$work/windows.files"
check "both packs hold the same files" diff -u "$work/linux.files" "$work/windows.files"
check "the pack has its files" grep -qx './assets/oldmod/lang/zh_cn.lang' "$work/linux.files"
check "the pack has the community's book files" grep -qx './assets/alpha/alphaguide/_zh_cn/index.md' "$work/linux.files"
while IFS= read -r f; do
  case "$f" in
    */patchouli_books/* | *.md)
      check "$f: byte-identical" cmp "$linux_pack/$f" "$windows_pack/$f"
      ;;
    *.json | *.lang | *.mcmeta)
      perl -pe 's/\n/\r\n/' "$linux_pack/$f" >"$work/expected"
      check "$f: the Linux file with CR LF line ends" cmp "$work/expected" "$windows_pack/$f"
      ;;
    *)
      check "$f: byte-identical" cmp "$linux_pack/$f" "$windows_pack/$f"
      ;;
  esac
done <"$work/linux.files"
echo "compare-packs: $(wc -l <"$work/linux.files") files in each pack: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
