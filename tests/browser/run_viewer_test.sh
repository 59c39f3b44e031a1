#!/bin/sh
# Installs playwright-core from the lockfile (once per build tree) and runs the browser test.
# Usage: run_viewer_test.sh <folder with package.json and the script> <pelmor> <web folder> [script]
set -eu
dir=$1
exe=$2
web=$3
script=${4:-viewer_test.mjs}
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  echo "SKIP: node or npm is not installed"
  exit 77
fi
if ! command -v chromium >/dev/null 2>&1 && ! command -v chromium-browser >/dev/null 2>&1; then
  echo "SKIP: chromium is not installed"
  exit 77
fi
cd "$dir"
if ! cmp -s package-lock.json node_modules/.package-lock.json 2>/dev/null; then
  npm ci --no-audit --no-fund --prefer-offline
fi
exec node "$script" "$exe" "$web"
