#!/usr/bin/env bash
# The zip's documents as `make dist` lays them out: every link between them works there.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
dest="$(mktemp -d)"
trap 'rm -rf "$dest"' EXIT
"$here/../../scripts/dist-docs.sh" "$dest"
/usr/bin/python3 "$here/check_links.py" "$dest"/*.md
