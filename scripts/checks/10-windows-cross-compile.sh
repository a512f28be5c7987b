#!/usr/bin/env bash
# Keeps the Windows-only sources compiling on this Linux machine: compiles the
# Windows chooser window and pickers, and the platform-free text handling they
# use, with Debian's MinGW-w64 cross compiler (warnings are errors), then links
# them with the Windows libraries they call into a small program that is never
# run, so that every Windows function and COM identifier they name resolves.
# Needs none of the tool's other libraries.
set -euo pipefail
cd "$(dirname "$0")/../.."

CXX=${QEV_MINGW_CXX:-x86_64-w64-mingw32-g++}
if ! command -v "$CXX" >/dev/null 2>&1; then
  echo "windows cross-compile: $CXX not found; scripts/setup.sh installs g++-mingw-w64-x86-64" >&2
  exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

flags=(-std=c++17 -Wall -Wextra -Werror -DNOMINMAX -DUNICODE -D_UNICODE -I .)
sources=(app/platform_ui-win32.cpp app/dialog_text.cpp)
objects=()
for source in "${sources[@]}"; do
  object="$work/$(basename "$source" .cpp).o"
  "$CXX" "${flags[@]}" -c "$source" -o "$object"
  objects+=("$object")
done

cat > "$work/link_check.cpp" <<'CPP'
#include "app/platform_ui.h"

int main(int argc, char**) {
  if (argc > 1) {
    return static_cast<int>(pick_files("Select config.json file", "All", "*.*", ".json").size() +
                            pick_folders("Select output folder", argc > 2).size());
  }
  return static_cast<int>(choose_operation());
}
CPP
"$CXX" "${flags[@]}" "$work/link_check.cpp" "${objects[@]}" -o "$work/link_check.exe" \
  -lcomdlg32 -lole32 -luuid -luser32 -lgdi32
echo "windows cross-compile: ${sources[*]} compiled and linked"
