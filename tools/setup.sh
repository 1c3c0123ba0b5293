#!/usr/bin/env bash
# Installs what is missing (Debian packages, the venv), then configures and
# builds into build/. Safe to run again: it only does what is not yet done.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

packages=(cmake g++ pkg-config libopenblas-dev nlohmann-json3-dev libgtest-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""; [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
fi

if [ ! -x .venv/bin/python ]; then
  python3 -m venv .venv
fi
if ! cmp -s tools/requirements.txt .venv/.requirements; then
  .venv/bin/pip install -q --disable-pip-version-check -r tools/requirements.txt
  cp tools/requirements.txt .venv/.requirements
fi

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release \
  -DMLX_ROOT="$(.venv/bin/python -m mlx --cmake-dir)" >/dev/null
cmake --build build -j"$(nproc)"
