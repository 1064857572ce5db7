#!/usr/bin/env bash
# Compiles the Windows side of the code with the MinGW-w64 cross compiler
# (POSIX thread model): every source of src/platform except the Linux
# variants, the sources of src/util, src/bean and src/quic that need no
# third-party library (in src/quic: the socket layer), the headers of those directories on their own, and the Windows
# resource scripts of src/ui/windows when there are any. Exits non-zero when
# anything fails to compile.
#
# Usage: bash scripts/mingw-check.sh
# Environment: MINGW_CXX, MINGW_WINDRES override the tools.
set -uo pipefail
cd "$(dirname "$0")/.."

CXX=${MINGW_CXX:-x86_64-w64-mingw32-g++-posix}
WINDRES=${MINGW_WINDRES:-x86_64-w64-mingw32-windres}
FLAGS=(-std=c++20 -Wall -Wextra -Werror -Isrc)

for tool in "$CXX" "$WINDRES"; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "mingw-check: $tool not found (install g++-mingw-w64-x86-64-posix and binutils-mingw-w64-x86-64)" >&2
    exit 2
  fi
done

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

# A file needs a third-party library when it, or a project header it
# includes (directly or through other project headers), includes one.
THIRD_PARTY='^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"](nlohmann/|google/protobuf/|ngtcp2/|gnutls/|GLFW/|imgui|gtest/|gmock/|benchmark/|stb_|[^">]*\.pb\.h)'
declare -A third_party=()
needs_third_party() {
  local file=$1
  if [ -n "${third_party[$file]+set}" ]; then
    [ "${third_party[$file]}" = yes ]
    return
  fi
  third_party[$file]=no  # provisional, in case of include cycles
  if grep -Eq "$THIRD_PARTY" "$file"; then
    third_party[$file]=yes
    return 0
  fi
  local inc
  while IFS= read -r inc; do
    if [ -f "src/$inc" ] && needs_third_party "src/$inc"; then
      third_party[$file]=yes
      return 0
    fi
  done < <(sed -nE 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]+)".*/\1/p' "$file")
  return 1
}

sources=()
headers=()
for f in src/platform/*.cpp; do
  [ -e "$f" ] || continue
  case "$f" in *_linux.cpp) continue ;; esac
  sources+=("$f")
done
for f in src/platform/*.h; do
  [ -e "$f" ] || continue
  case "$f" in *_linux.h) continue ;; esac
  headers+=("$f")
done
for dir in src/util src/bean src/quic; do
  for f in "$dir"/*.cpp; do
    [ -e "$f" ] || continue
    case "$f" in *_linux.cpp) continue ;; esac
    needs_third_party "$f" || sources+=("$f")
  done
  for f in "$dir"/*.h; do
    [ -e "$f" ] || continue
    case "$f" in *_linux.h) continue ;; esac
    needs_third_party "$f" || headers+=("$f")
  done
done

failed=()
checked=0
for f in "${sources[@]}"; do
  obj="$out/$(echo "$f" | tr '/' '_').o"
  if ! "$CXX" "${FLAGS[@]}" -c "$f" -o "$obj"; then
    failed+=("$f")
  fi
  checked=$((checked + 1))
done
# Each header must compile on its own, including everything it needs.
for f in "${headers[@]}"; do
  if ! echo "#include \"${f#src/}\"" | "$CXX" "${FLAGS[@]}" -fsyntax-only -x c++ -; then
    failed+=("$f")
  fi
  checked=$((checked + 1))
done
for rc in src/ui/windows/*.rc; do
  [ -e "$rc" ] || continue
  if ! "$WINDRES" -I "$(dirname "$rc")" -I src -O coff -i "$rc" -o "$out/$(basename "$rc").res"; then
    failed+=("$rc")
  fi
  checked=$((checked + 1))
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "mingw-check: ${#failed[@]} of $checked files failed:" >&2
  printf '  %s\n' "${failed[@]}" >&2
  exit 1
fi
echo "mingw-check: $checked files compile for Windows"
