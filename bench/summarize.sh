#!/usr/bin/env bash
# Prints the medians of a bench run and the scanner-to-floor ratios.
#   bench/summarize.sh RESULTS_DIR
# Reads RESULTS_DIR/runs.jsonl (one line per run) and, when present,
# RESULTS_DIR/callgrind.jsonl.
set -euo pipefail
dir=$1

cat <<'EOF'
Medians per series. cpu = user + system of the process tree per probed
address; rss = the largest resident set of one process of the tree; csw =
voluntary context switches of the tree per probed address; failed =
runs that exited non-zero; "timeout?" = some run lasted as long as the probe
timeout, so probes may have been lost to it.
EOF
jq -rs '
  def median: sort | length as $n
    | if $n == 0 then null elif $n % 2 == 1 then .[($n - 1) / 2]
      else (.[$n / 2 - 1] + .[$n / 2]) / 2 end;
  ["tool", "variant", "range", "conc", "runs", "wall_s", "probes/s", "cpu_ms/probe", "rss_MB",
   "csw", "rows", "feasible", "failed", "note"],
  (group_by([.variant, .range, .conc, .tool])[]
   | {tool: .[0].tool, variant: .[0].variant, range: .[0].range, conc: .[0].conc, n: length,
      wall: (map(.wall_s) | median),
      rate: (map(.probes / .wall_s) | median),
      cpu: (map((.user_ms + .sys_ms) / .probes) | median),
      rss: (map(.maxrss_kb / 1024) | median),
      csw: (map((.vcsw // 0) / .probes) | median),
      rows: (map(.rows) | median), feasible: (map(.feasible) | median),
      failed: (map(select(.status != 0)) | length),
      slow: (map(select(.timeout_s != null and .wall_s >= .timeout_s)) | length)}
   | [.tool, .variant, .range, (if .conc == 0 then "-" else .conc end), .n,
      (.wall * 1000 | round / 1000), (.rate | round), (.cpu * 1000 | round / 1000),
      (.rss * 10 | round / 10), (.csw * 10 | round / 10), .rows, (.feasible // "-"), .failed,
      (if .slow > 0 then "timeout?" else "" end)])
  | @tsv' "$dir/runs.jsonl" | awk -F'\t' '{ printf "%-8s %-7s %-15s %5s %4s %8s %9s %12s %8s %6s %6s %8s %6s  %s\n", $1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14 }'

echo
echo "Program / floor, ratio of the medians (same variant and concurrency): the"
echo "scanner and the floor with the system's OpenSSL; the release binary against"
echo "both that floor and the floor linked like it (floor35: static OpenSSL 3.5)"
jq -rs '
  def median: sort | length as $n
    | if $n == 0 then null elif $n % 2 == 1 then .[($n - 1) / 2]
      else (.[$n / 2 - 1] + .[$n / 2]) / 2 end;
  def r: . * 100 | round / 100;
  ["program", "floor", "variant", "conc", "cpu", "wall", "rss"],
  (. as $runs
   | (["scanner", "floor"], ["release", "floor"], ["release", "floor35"]) as [$prog, $floor]
   | $runs | group_by([.variant, .range, .conc])[]
   | (map(select(.tool == $prog))) as $s | (map(select(.tool == $floor))) as $f
   | select(($s | length) > 0 and ($f | length) > 0)
   | def m(f): map(f) | median;
     [$prog, $floor, $s[0].variant, $s[0].conc,
      (($s | m((.user_ms + .sys_ms) / .probes)) / ($f | m((.user_ms + .sys_ms) / .probes)) | r),
      (($s | m(.wall_s)) / ($f | m(.wall_s)) | r),
      (($s | m(.maxrss_kb)) / ($f | m(.maxrss_kb)) | r)])
  | @tsv' "$dir/runs.jsonl" | awk -F'\t' '{ printf "%-8s %-8s %-8s %5s %6s %6s %6s\n", $1, $2, $3, $4, $5, $6, $7 }'

if [[ -s "$dir/callgrind.jsonl" ]]; then
  echo
  echo "Instructions per probe (callgrind: 32-address scan minus 4-address scan, over 28)"
  jq -rs '
    (map({(.tool): .ir_per_probe}) | add) as $ir
    | (.[] | "\(.tool)\t\(.ir_per_probe)"),
      ((["scanner", "floor"], ["release", "floor"], ["release", "floor35"]) as [$p, $f]
       | if $ir[$p] and $ir[$f] then "\($p)/\($f)\t\($ir[$p] / $ir[$f] * 100 | round / 100)" else empty end)
  ' "$dir/callgrind.jsonl" | awk -F'\t' '{ printf "%-14s %14s\n", $1, $2 }'
fi
