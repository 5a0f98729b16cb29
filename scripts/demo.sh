#!/usr/bin/env bash
# Builds the image from the probe kernel and boots it.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/build.sh"
echo "demo: booting the image is not built yet; the build above produced the image objects only." >&2
exit 1
