#!/usr/bin/env bash
# Times two builds of the programs against each other, job by job, so that a
# change to how files are read and written shows what it costs:
#
#   convert   varnel 270000 img.fls new.hy
#   verify    varnel-check -q rec.hy
#   compare   varnel-check -q -c img.fls rec.hy
#   restore   varnel-check -q -o back.fls rec.hy
#   flash-16  varnel-check -q --flash-image f.bin 16.hy
#
# on a random image made here (256 MiB by default), its record file, and the
# record file of a random 16 MiB image at 000000. Each job runs in
# interleaved pairs (the old build, then the new), files in the page cache,
# outputs removed before each run, start-up included. Prints, per job, the
# median wall times and the median of the per-pair ratios new/old, with the
# load of the machine before and after.
#
#   bench/compare-builds.sh OLD_BUILD NEW_BUILD        # 9 pairs, in $TMPDIR
#   PAIRS=15 MIB=64 bench/compare-builds.sh old/build build
#   BENCH_DIR=/dev/shm bench/compare-builds.sh old/build build
#   JOBS="verify compare" bench/compare-builds.sh old/build build
set -euo pipefail

if [ $# -ne 2 ]; then
  echo "usage: $0 OLD_BUILD NEW_BUILD (folders holding varnel and varnel-check)" >&2
  exit 2
fi
old=$(cd "$1" && pwd)
new=$(cd "$2" && pwd)
for build in "$old" "$new"; do
  for program in varnel varnel-check; do
    [ -x "$build/$program" ] || { echo "no $program in $build" >&2; exit 2; }
  done
done
pairs=${PAIRS:-9}
mib=${MIB:-256}
jobs=${JOBS:-convert verify compare restore flash-16}

work=$(mktemp -d "${BENCH_DIR:-${TMPDIR:-/tmp}}/varnel-builds.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
head -c $((mib * 1048576)) /dev/urandom >img.fls
head -c 16777216 /dev/urandom >16.fls
"$old/varnel" 270000 img.fls rec.hy >/dev/null
"$old/varnel" 0 16.fls 16.hy >/dev/null

# The words of one job, for the build in $1.
job_words() {
  case $2 in
    convert) echo "$1/varnel 270000 img.fls new.hy" ;;
    verify) echo "$1/varnel-check -q rec.hy" ;;
    compare) echo "$1/varnel-check -q -c img.fls rec.hy" ;;
    restore) echo "$1/varnel-check -q -o back.fls rec.hy" ;;
    flash-16) echo "$1/varnel-check -q --flash-image f.bin 16.hy" ;;
    *) echo "unknown job $2" >&2; exit 2 ;;
  esac
}

# Wall time of one run of a job in nanoseconds, its output removed first.
time_one() {
  rm -f new.hy back.fls f.bin
  local start end
  start=$(date +%s%N)
  # shellcheck disable=SC2046
  $(job_words "$1" "$2") >/dev/null || true
  end=$(date +%s%N)
  echo $((end - start))
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-10s %12s %12s %10s\n' job "old ms" "new ms" new/old
for job in $jobs; do
  : >old.t
  : >new.t
  : >ratio.t
  time_one "$old" "$job" >/dev/null # the files into the page cache
  for _ in $(seq "$pairs"); do
    a=$(time_one "$old" "$job")
    b=$(time_one "$new" "$job")
    echo "$a" >>old.t
    echo "$b" >>new.t
    awk -v a="$a" -v b="$b" 'BEGIN { print b / a }' >>ratio.t
  done
  printf '%-10s %12.1f %12.1f %10.3f\n' "$job" \
    "$(median <old.t | awk '{ print $1 / 1e6 }')" \
    "$(median <new.t | awk '{ print $1 / 1e6 }')" \
    "$(median <ratio.t)"
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
