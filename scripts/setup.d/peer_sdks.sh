#!/usr/bin/env bash
# The peers' SDKs the wire check holds the loopback fakes to (openai's
# TypeScript types, Mistral's zod schemas) and the TypeScript that reads them,
# at the versions and hashes tools/wire_check/package-lock.json pins.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
source_dir="$here/tools/wire_check"
target="$THIRD_PARTY/peer-sdks"

if [ -d "$target/node_modules" ] && cmp -s "$source_dir/package-lock.json" "$target/package-lock.json" &&
  cmp -s "$source_dir/package.json" "$target/package.json"; then
  echo "setup: peer SDKs present"
  exit 0
fi

tmp="$THIRD_PARTY/peer-sdks.new"
rm -rf "$tmp"
mkdir -p "$tmp"
cp "$source_dir/package.json" "$source_dir/package-lock.json" "$tmp/"
# npm ci takes exactly what the lock names and checks each package's integrity.
(cd "$tmp" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error --engine-strict=false >/dev/null)
rm -rf "$target"
mv "$tmp" "$target"
echo "setup: peer SDKs installed in $target"
