#!/usr/bin/env bash
# Installs the built deliverables for the current user: the VST3 bundle into ~/.vst3 (where Linux
# hosts look), the standalone program with its runtime library and decoding programs into
# ~/.local/lib/mirelane-studio, and a launcher "mirelane-studio" into ~/.local/bin.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
artefacts="$root/build/MirelaneStudio_artefacts/Release"
bundle="$artefacts/VST3/Mirelane Studio.vst3"
program="$artefacts/Standalone/Mirelane Studio"
[ -d "$bundle" ] && [ -x "$program" ] || { echo "install: build first (tools/build.sh)" >&2; exit 1; }

mkdir -p "$HOME/.vst3" "$HOME/.local/lib/mirelane-studio" "$HOME/.local/bin"
rm -rf "$HOME/.vst3/Mirelane Studio.vst3.new"
cp -a "$bundle" "$HOME/.vst3/Mirelane Studio.vst3.new"
# Keep a model that the user put into the installed bundle's Resources folder.
if [ -d "$HOME/.vst3/Mirelane Studio.vst3/Contents/Resources" ]; then
    find "$HOME/.vst3/Mirelane Studio.vst3/Contents/Resources" -maxdepth 1 -name '*.onnx' \
        -exec cp -a {} "$HOME/.vst3/Mirelane Studio.vst3.new/Contents/Resources/" \;
fi
rm -rf "$HOME/.vst3/Mirelane Studio.vst3"
mv "$HOME/.vst3/Mirelane Studio.vst3.new" "$HOME/.vst3/Mirelane Studio.vst3"

lib="$HOME/.local/lib/mirelane-studio"
cp -a "$program" "$lib/Mirelane Studio"
cp -a "$artefacts/Standalone/libonnxruntime.so.1.20.1" "$lib/"
cp -a "$artefacts/Standalone/mirelane-decode" "$artefacts/Standalone/mirelane-decode-ffmpeg" "$lib/"
cat > "$HOME/.local/bin/mirelane-studio" <<LAUNCHER
#!/bin/sh
exec "$lib/Mirelane Studio" "\$@"
LAUNCHER
chmod +x "$HOME/.local/bin/mirelane-studio"
echo "installed: $HOME/.vst3/Mirelane Studio.vst3 and $HOME/.local/bin/mirelane-studio"
