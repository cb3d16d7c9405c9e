#!/bin/sh
# Applies the cluster's fixes to the npm packages `npm ci` installed (the package's
# postinstall script runs it): aedes-will.patch to the aedes that aedes-cli loads.
# Idempotent. `apply-patches.sh --reverse` takes them out again (to show what a fix
# fixes; `npm ci` puts them back). Exit 0 when done, 1 when a patch does not fit
# the installed version (a lock file update must look at the patch again).
set -eu
here="$(cd "$(dirname "$0")" && pwd)"
reverse=no
case "${1:-}" in
  "") ;;
  --reverse) reverse=yes ;;
  *) echo "usage: apply-patches.sh [--reverse]" >&2; exit 2 ;;
esac
command -v patch >/dev/null || { echo "apply-patches.sh: needs patch (apt-get install patch)" >&2; exit 1; }

# The aedes that aedes-cli loads: its own copy, else the top-level one (how Node
# resolves it from there).
aedes="$here/node_modules/aedes-cli/node_modules/aedes"
[ -d "$aedes" ] || aedes="$here/node_modules/aedes"
[ -f "$aedes/aedes.js" ] || { echo "apply-patches.sh: no aedes under $here/node_modules (npm ci first)" >&2; exit 1; }
version="$(node -p 'require(process.argv[1]).version' "$aedes/package.json")"
if [ "$version" != 1.2.0 ]; then
  echo "apply-patches.sh: aedes-will.patch is for aedes 1.2.0, installed is $version" >&2
  exit 1
fi

patch_file="$here/aedes-will.patch"
applied() { patch -d "$aedes" -p1 -R --dry-run -s -f < "$patch_file" >/dev/null 2>&1; }
if [ "$reverse" = yes ]; then
  if applied; then patch -d "$aedes" -p1 -R -s -f --no-backup-if-mismatch < "$patch_file"; fi
  echo "apply-patches.sh: aedes-will.patch taken out of $aedes" >&2
elif ! applied; then
  patch -d "$aedes" -p1 -s -f --no-backup-if-mismatch < "$patch_file" ||
    { echo "apply-patches.sh: aedes-will.patch does not apply to $aedes" >&2; exit 1; }
fi
