#!/usr/bin/env bash
# make fuzz: builds one libFuzzer target per decoder family with clang 14,
# AddressSanitizer and UndefinedBehaviorSanitizer, seeds each with small valid
# files, runs it for FUZZ_SECONDS (default 60) and prints executions and
# crashes per target. A crashing input is written to fuzz/regressions/<target>/,
# where the normal test run (mivra_io_tests, FuzzRegressions) replays it.
#
# usage: scripts/fuzz.sh [SECONDS] [TARGET...]
set -uo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
SECONDS_PER_TARGET="${1:-${FUZZ_SECONDS:-60}}"
shift || true
TARGETS=("$@")
if [ ${#TARGETS[@]} -eq 0 ]; then
  TARGETS=()
  for f in "$ROOT"/fuzz/*_fuzz.cpp; do TARGETS+=("$(basename "$f" _fuzz.cpp)"); done
fi
OUT="${FUZZ_BUILD:-$ROOT/build-fuzz}"
PYTHON="${PYTHON:-/usr/bin/python3}"
CXX="${FUZZ_CXX:-clang++-14}"
JOBS="${JOBS:-$(nproc)}"
mkdir -p "$OUT/obj" "$OUT/corpus"

# The library sources the decoders need, built once with the fuzzing flags.
LIB_SRCS=(mivra/core/fmt.cpp mivra/image/error.cpp mivra/tensor/resource.cpp
          $(cd "$ROOT" && ls mivra/io/*.cpp | grep -v -e '_test\.cpp$' -e 'png_write\.cpp$' -e 'file\.cpp$'))
FLAGS=(-std=c++2b -O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer-no-link,address,undefined
       -fno-sanitize-recover=undefined -isystem "$ROOT/fuzz/compat" -I "$ROOT" $(pkg-config --cflags libpng libjpeg libturbojpeg libtiff-4 libwebp))
LIBS=($(pkg-config --libs libpng libjpeg libturbojpeg libtiff-4 libwebp zlib))

objs=()
pids=()
for src in "${LIB_SRCS[@]}"; do
  obj="$OUT/obj/$(echo "$src" | tr / _).o"
  objs+=("$obj")
  if [ ! -f "$obj" ] || [ "$ROOT/$src" -nt "$obj" ] || [ -n "$(find "$ROOT/mivra" "$ROOT/fuzz/compat" -name '*.hpp' -newer "$obj" -o -name expected -newer "$obj" | head -1)" ]; then
    "$CXX" "${FLAGS[@]}" -c "$ROOT/$src" -o "$obj" &
    pids+=($!)
  fi
done
for p in "${pids[@]}"; do wait "$p" || { echo "fuzz: compile failed" >&2; exit 1; }; done

"$PYTHON" "$ROOT/fuzz/make_seeds.py" "$OUT/seeds" || exit 1

status=0
summary=()
cd "$OUT" || exit 1  # libFuzzer writes its worker logs here
for t in "${TARGETS[@]}"; do
  "$CXX" "${FLAGS[@]}" -fsanitize=fuzzer "$ROOT/fuzz/${t}_fuzz.cpp" "${objs[@]}" "${LIBS[@]}" -o "$OUT/${t}_fuzz" ||
    { echo "fuzz: link of $t failed" >&2; exit 1; }
  mkdir -p "$OUT/corpus/$t" "$ROOT/fuzz/regressions/$t"
  log="$OUT/$t.log"
  # Several workers share the corpus; every crash lands in fuzz/regressions.
  "$OUT/${t}_fuzz" -max_total_time="$SECONDS_PER_TARGET" -timeout=20 -rss_limit_mb=4096 -max_len=65536 \
    -jobs="$JOBS" -workers="$JOBS" -print_final_stats=1 \
    -artifact_prefix="$ROOT/fuzz/regressions/$t/" "$OUT/corpus/$t" "$OUT/seeds/$t" "$ROOT/fuzz/regressions/$t" \
    >"$log" 2>&1
  execs=$(cat fuzz-*.log 2>/dev/null | grep -h '^stat::number_of_executed_units' | awk '{s+=$2} END {print s+0}')
  crashes=$(ls "$ROOT/fuzz/regressions/$t" | grep -c -E '^(crash|leak|oom|timeout)-' || true)
  cat fuzz-*.log >>"$log" 2>/dev/null
  rm -f fuzz-*.log
  summary+=("$(printf '%-12s executions %12s   crash/leak/oom/timeout files %s' "$t" "$execs" "$crashes")")
  [ "$crashes" -eq 0 ] || status=1
done
echo "fuzz summary (${SECONDS_PER_TARGET}s per target, $JOBS workers):"
printf '  %s\n' "${summary[@]}"
exit $status
