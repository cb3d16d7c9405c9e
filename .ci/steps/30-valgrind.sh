#!/usr/bin/env bash
# valgrind memcheck of the suite and of every unit-test executable (ctest label
# "unit"): any memory error or definite/indirect leak fails the step. The suite is
# timing-based, so it must also still pass all its checks under valgrind.
source "$(dirname "$0")/../lib.sh"
cd "$ROOT"
ensure_packages build-essential cmake g++ libgtest-dev valgrind jq

# The tree make test built (Release, unsanitized), so the step adds no build of its
# own on a small machine; symbols are kept, so reports name their functions.
DIR="$ROOT/${BUILD_DIR:-build}"
t0=$(date +%s)
[ -f "$DIR/CMakeCache.txt" ] || cmake -S "$ROOT" -B "$DIR" -DCMAKE_BUILD_TYPE=Release >/dev/null
if grep -q '^MISSION_ADAPTERS_SANITIZE:STRING=.\+' "$DIR/CMakeCache.txt"; then
  echo "$DIR is a sanitizer build; valgrind needs an unsanitized one" >&2
  exit 1
fi
cmake --build "$DIR" --parallel "$JOBS"

VALGRIND=(valgrind --tool=memcheck --error-exitcode=99 --leak-check=full
  --errors-for-leak-kinds=definite,indirect --show-leak-kinds=definite,indirect
  --track-origins=yes --num-callers=30)

# Runs one program under memcheck; writes its summary line to $DIR/valgrind-NAME.result
# and its exit status to $DIR/valgrind-NAME.status.
memcheck() {
  local name="$1"
  shift
  local vlog="$DIR/valgrind-$name.log"
  local status=0
  "${VALGRIND[@]}" --log-file="$vlog" "$@" >"$DIR/valgrind-$name.out" 2>&1 || status=$?
  printf '    %-28s exit %-3s %s | %s\n' "$name" "$status" \
    "$(grep -h -o 'ERROR SUMMARY: [0-9]* errors from [0-9]* contexts' "$vlog" | tail -1)" \
    "$(grep -h -E -o '(definitely|indirectly) lost: [0-9,]+ bytes' "$vlog" | paste -sd ' ' || true)$(grep -h -o 'All heap blocks were freed' "$vlog" || true)" \
    >"$DIR/valgrind-$name.result"
  echo "$status" >"$DIR/valgrind-$name.status"
}

# Prints what memcheck NAME wrote; on a failure also its log and output, and records it.
failed=0
report() {
  local name="$1" status
  status="$(cat "$DIR/valgrind-$name.status" 2>/dev/null || echo missing)"
  cat "$DIR/valgrind-$name.result" 2>/dev/null || echo "    $name: no result"
  if [ "$status" != 0 ]; then
    failed=1
    cat "$DIR/valgrind-$name.log" >&2 || true
    tail -n 30 "$DIR/valgrind-$name.out" >&2 || true
  fi
}

# memcheck runs a program's threads one at a time, on one core: up to $JOBS
# programs run side by side, each still with a core of its own.
running=0
launch() {
  if [ "$running" -ge "$JOBS" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  memcheck "$@" &
  running=$((running + 1))
}

mapfile -t unit_exes < <(cd "$DIR" && ctest -L unit --show-only=json-v1 | jq -r '.tests[].command[0]' | sort -u)
if [ "${#unit_exes[@]}" -eq 0 ]; then
  echo "no unit-test executables found" >&2
  exit 1
fi

rm -f "$DIR"/valgrind-*.result "$DIR"/valgrind-*.status
launch mission_suite "$DIR/mission_suite"
for exe in "${unit_exes[@]}"; do
  launch "$(basename "$exe")" "$exe"
done
wait

log "valgrind: mission_suite"
report mission_suite
if ! cmp -s "$DIR/valgrind-mission_suite.out" "$ROOT/tests/golden/mission_suite.expected"; then
  echo "    note: the suite's output under valgrind differs from the golden transcript:" >&2
  diff <(cat -v "$ROOT/tests/golden/mission_suite.expected") <(cat -v "$DIR/valgrind-mission_suite.out") >&2 || true
fi

log "valgrind: unit tests"
for exe in "${unit_exes[@]}"; do
  report "$(basename "$exe")"
done

echo "    valgrind: mission_suite and ${#unit_exes[@]} unit-test executables, $(( $(date +%s) - t0 )) s"
if [ "$failed" -ne 0 ]; then
  echo "valgrind found errors or leaks, or a program failed under it" >&2
  exit 1
fi
