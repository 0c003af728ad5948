#!/usr/bin/env bash
# The documents of the Windows zip, laid out flat in DEST: windows.md as README.md (and
# under its own name, which the other pages link to) and the service's pages beside it,
# so that their links to each other work inside the zip.
set -euo pipefail
src="$(cd "$(dirname "$0")/.." && pwd)"
dest="$1"
mkdir -p "$dest/console"
cp "$src/docs/windows.md" "$dest/README.md"
cp "$src/docs/windows.md" "$dest/windows.md"
cp "$src/docs/service.md" "$src/docs/console.md" "$src/docs/openapi.yaml" "$src/docs/benchmarks.md" "$dest/"
cp "$src/docs/profile.md" "$src/docs/profile.schema.json" "$src/docs/fleet.md" "$dest/"
cp "$src"/docs/console/*.png "$dest/console/"
