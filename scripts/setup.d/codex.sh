#!/usr/bin/env bash
# The Codex CLI, pinned: its app-server stands in for the Codex desktop app's.
# The plain npm package is only a Node launcher; the platform package carries
# the binary, checked against its known hash and version.
set -euo pipefail

version="0.177.3"
case "$(uname -m)" in
  x86_64)
    package="@openai/codex@$version-linux-x64"
    triple="x86_64-unknown-linux-musl"
    sha256="09896056e5ecc23fa753f5bc300cdde6bf0226f5d09aa2fe9f3e7271bfc72d5e"
    ;;
  *)
    echo "setup: no pinned Codex CLI for $(uname -m); put a codex of your own on PATH"
    exit 0
    ;;
esac
target="$THIRD_PARTY/codex-$version"

hash_of() { sha256sum "$1" | cut -d' ' -f1; }

if [ -x "$target/bin/codex" ] && [ "$(hash_of "$target/bin/codex")" = "$sha256" ]; then
  echo "setup: codex CLI $version present"
  exit 0
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
(cd "$tmp" && npm pack --silent "$package" >/dev/null)
tar -xzf "$tmp"/*.tgz -C "$tmp" "package/vendor/$triple"
got=$(hash_of "$tmp/package/vendor/$triple/bin/codex" 2>/dev/null || echo none)
if [ "$got" != "$sha256" ]; then
  echo "setup: codex from $package has sha256 $got, expected $sha256; not installed" >&2
  exit 1
fi
said=$("$tmp/package/vendor/$triple/bin/codex" --version 2>/dev/null || true)
if [ "$said" != "codex-cli $version" ]; then
  echo "setup: codex from $package says \"$said\", expected \"codex-cli $version\"; not installed" >&2
  exit 1
fi
rm -rf "$target"
mkdir -p "$THIRD_PARTY"
mv "$tmp/package/vendor/$triple" "$target"
echo "setup: codex CLI $version installed in $target"
