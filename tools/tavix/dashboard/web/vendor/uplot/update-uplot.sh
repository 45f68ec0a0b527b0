#!/usr/bin/env bash
# Replaces the vendored uPlot with another version from the npm registry:
#   tools/tavix/dashboard/web/vendor/uplot/update-uplot.sh 1.6.32
# npm checks the package's integrity while it packs it; the integrity is
# printed for README.md.
set -euo pipefail
version=${1:?usage: $0 VERSION}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$work" && timeout 120 npm pack "uplot@$version" --json >pack.json)
tar -xzf "$work"/uplot-"$version".tgz -C "$work"
cp "$work/package/dist/uPlot.iife.min.js" "$work/package/dist/uPlot.min.css" "$work/package/LICENSE" "$here/"
grep -o '"integrity": *"[^"]*"' "$work/pack.json"
