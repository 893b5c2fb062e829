#!/usr/bin/env bash
# Installs what is needed, builds, installs for the current user and starts the standalone program.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/tools/build.sh"
bash "$root/tools/install.sh"
exec "$HOME/.local/bin/mirelane-studio" "$@"
