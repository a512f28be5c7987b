#!/usr/bin/env bash
# The Windows program: cross-built with MinGW-w64 and proven under Wine
# (scripts/check-windows.sh). Needs the Linux build in build/, which
# scripts/test.sh makes first.
set -euo pipefail
cd "$(dirname "$0")/../.."
bash scripts/check-windows.sh
