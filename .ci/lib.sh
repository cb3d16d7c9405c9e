# Shared helpers for .ci/run and its steps. Source, don't execute.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
JOBS="${JOBS:-$(nproc 2>/dev/null || echo 2)}"
export JOBS

# Ninja for every tree CMake creates, where it is installed (it is on CI's list):
# it builds several named targets at once, where CMake's Makefiles build them one
# after another, and keeps both cores busy across targets. Trees that exist keep
# their generator.
use_ninja() {
  if [ -z "${CMAKE_GENERATOR:-}" ] && command -v ninja >/dev/null 2>&1; then
    export CMAKE_GENERATOR=Ninja
  fi
}
use_ninja

# A compiler cache for every tree CMake configures, where one is installed. CI does
# not install it: a run from a fresh clone compiles every unit once per tree anyway.
if [ -z "${CMAKE_CXX_COMPILER_LAUNCHER:-}" ] && command -v ccache >/dev/null 2>&1; then
  export CMAKE_CXX_COMPILER_LAUNCHER=ccache
fi

log() { printf '\n==> %s\n' "$*"; }

# Installs the Debian packages that are missing; idempotent and quiet when nothing is.
ensure_packages() {
  local missing=()
  local pkg
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
  done
  if [ "${#missing[@]}" -gt 0 ]; then
    log "installing ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update -qq || true
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
}

# Prints the folder of the standard's VDA 5050 schemas (with 2.0.0/ and 2.1.0/ in it),
# which stay outside the project: $VDA5050_SCHEMAS, else ../shared/vda5050/schemas
# beside this checkout, else beside the checkout this one was cloned from (a CI
# clone in a temporary directory), else the workplace's shared folder /work/shared.
# Fails when none has them.
vda5050_schemas() {
  local candidates=()
  [ -n "${VDA5050_SCHEMAS:-}" ] && candidates+=("$VDA5050_SCHEMAS")
  candidates+=("$ROOT/../shared/vda5050/schemas")
  local origin
  origin="$(git -C "$ROOT" config --get remote.origin.url 2>/dev/null || true)"
  origin="${origin#file://}"
  if [ -n "$origin" ] && [ -d "$origin" ]; then
    candidates+=("$origin/../shared/vda5050/schemas")
  fi
  candidates+=("/work/shared/vda5050/schemas")
  local dir
  for dir in "${candidates[@]}"; do
    if [ -f "$dir/2.0.0/order.schema" ] && [ -f "$dir/2.0.0/state.schema" ]; then
      (cd "$dir" && pwd)
      return 0
    fi
  done
  echo "VDA 5050 schemas not found in: ${candidates[*]} (set VDA5050_SCHEMAS)" >&2
  return 1
}
