#!/usr/bin/env bash
# The benchmark series. bench/run.sh runs this inside a fresh network
# namespace whose only interface is lo (scripts/in-netns.sh), with the
# settings below in the environment; it is not meant to be run by hand.
#
# For each farm variant it starts nginx (bench/nginx-conf.sh), runs the
# programs on the same ranges, interleaved with the order rotating between
# repetitions, and appends one JSON line per run to $BENCH_OUT/runs.jsonl.
# The programs: the scanner (the development build) and the floor, both with
# the system's OpenSSL; when given, the release binary and the floor linked
# like it, with Debian 13's static OpenSSL 3.5 (tools "release", "floor35").
# nginx is stopped on every path; the namespace's removal ends anything left.
#
# Environment: BENCH_DIR (this directory), BENCH_PKI, BENCH_OUT, BENCH_MEASURE,
# BENCH_FLOOR, BENCH_SCANNER (empty: floor only), BENCH_RELEASE and
# BENCH_FLOOR35 (empty: not measured), BENCH_REPS (per /24 run),
# BENCH_SCALE_REPS (per /19 run), BENCH_PEER_REPS (0: no peers),
# BENCH_SERIES (which of same, scale, names, peers, callgrind, sparse to run),
# BENCH_TIMEOUT and BENCH_SCALE_TIMEOUT (seconds, the scanner's -disc-timeout
# and the floor's -t over the /24 and the /19), BENCH_FLOOR_ARGS, BENCH_CAP
# (seconds allowed for one run before it is killed).
set -euo pipefail
[[ -n "${VIRELLE_TEST_NETNS:-}" ]] || { echo "farm: run me through bench/run.sh" >&2; exit 1; }
# Refuse to probe anything if an interface other than lo exists.
[[ -z "$(ls /sys/class/net | grep -vx lo || true)" ]] || { echo "farm: not an lo-only namespace" >&2; exit 1; }

raw=$BENCH_OUT/raw
run=$BENCH_OUT/nginx
mkdir -p "$raw" "$run/tmp"
runs=$BENCH_OUT/runs.jsonl
: >"$runs"
export SSL_CERT_FILE=$BENCH_PKI/root.pem
timeout_s=$BENCH_TIMEOUT
range24=127.0.1.0/24
range19=127.0.32.0/19

# The widest runs keep thousands of connections open at once, on both sides.
ulimit -n "$(ulimit -Hn)"
(($(ulimit -n) > 2 * 4096 + 64)) || echo "farm: only $(ulimit -n) open files allowed; the widest runs may fail" >&2
for kv in net.core.somaxconn=16384 net.ipv4.tcp_max_syn_backlog=16384 \
  "net.ipv4.ip_local_port_range=1024 65535"; do
  sysctl -qw "$kv" || echo "farm: could not set $kv" >&2
done

nginx_pid=
stop_nginx() {
  if [[ -n "$nginx_pid" ]]; then
    kill "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
    nginx_pid=
  fi
}
trap stop_nginx EXIT

start_nginx() { # variant probe-address
  local variant=$1 addr=$2 conf=$run/$1.conf
  stop_nginx
  "$BENCH_DIR/nginx-conf.sh" "$BENCH_PKI" "$run" "$variant" >"$conf"
  nginx -p "$run" -e "$run/error.log" -c "$conf" -g 'daemon off;' &
  nginx_pid=$!
  local i
  for i in $(seq 100); do
    if (exec 3<>"/dev/tcp/$addr/443") 2>/dev/null; then
      echo "farm: nginx up ($variant)" >&2
      return 0
    fi
    kill -0 "$nginx_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "farm: nginx did not start ($variant); see $run/error.log" >&2
  tail -n 20 "$run/error.log" >&2 || true
  return 1
}

# probes_in RANGE: the number of addresses in an IPv4 CIDR range.
probes_in() { echo $((1 << (32 - ${1#*/}))); }

stat_field() { # file key
  sed -n "s/.*\b$2=\([0-9.]*\).*/\1/p" "$1"
}

# record TOOL VARIANT RANGE CONC REP BASE ROWS FEASIBLE: one JSON line.
# TIMEOUT is the probe timeout when it bounds the run (scanner, floor), else null.
record() {
  local tool=$1 variant=$2 range=$3 conc=$4 rep=$5 base=$6 rows=$7 feasible=$8 timeout=${9:-$timeout_s}
  local stats=$base.stats
  jq -cn --arg tool "$tool" --arg variant "$variant" --arg range "$range" \
    --argjson conc "$conc" --argjson rep "$rep" --argjson probes "$(probes_in "$range")" \
    --argjson wall "$(stat_field "$stats" wall_s)" --argjson user "$(stat_field "$stats" user_ms)" \
    --argjson sys "$(stat_field "$stats" sys_ms)" --argjson rss "$(stat_field "$stats" maxrss_kb)" \
    --argjson vcsw "$(stat_field "$stats" vcsw)" --argjson ivcsw "$(stat_field "$stats" ivcsw)" \
    --argjson status "$(stat_field "$stats" status)" --argjson rows "$rows" --argjson feasible "$feasible" \
    --argjson timeout "$timeout" \
    '{tool: $tool, variant: $variant, range: $range, conc: $conc, rep: $rep, probes: $probes,
      wall_s: $wall, user_ms: $user, sys_ms: $sys, maxrss_kb: $rss, vcsw: $vcsw, ivcsw: $ivcsw, status: $status,
      rows: $rows, feasible: $feasible, timeout_s: $timeout}' >>"$runs"
  printf 'farm: %-8s %-6s %-15s c=%-5s rep=%s  %s rows=%s feasible=%s\n' "$tool" "$variant" "$range" \
    "$conc" "$rep" "$(cat "$stats")" "$rows" "$feasible" >&2
}

measured() { # stats-file command...
  local stats=$1
  shift
  "$BENCH_MEASURE" "$stats" timeout -k 5 "$BENCH_CAP" "$@" || true
}

run_scanner() { # tool binary variant range conc rep
  local tool=$1 binary=$2
  shift 2
  local base=$raw/$tool-$1-c$3-r$4
  measured "$base.stats" "$binary" -allow-private -output json -concurrency "$3" \
    -disc-timeout "${timeout_s}s" -max-addrs 0 -max-total 8192 "$2" >"$base.json" 2>"$base.err"
  local rows=0 feasible=0
  if [[ -s "$base.json" ]]; then
    rows=$(jq 'length' "$base.json")
    feasible=$(jq '[.[] | select(.feasible)] | length' "$base.json")
  fi
  record "$tool" "$1" "$2" "$3" "$4" "$base" "$rows" "$feasible"
}

run_floor() { # tool binary variant range conc rep
  local tool=$1 binary=$2
  shift 2
  local base=$raw/$tool-$1-c$3-r$4
  # shellcheck disable=SC2086 # BENCH_FLOOR_ARGS is a list of options
  measured "$base.stats" "$binary" -c "$3" -t "$timeout_s" $BENCH_FLOOR_ARGS "$2" \
    >"$base.out" 2>"$base.err"
  record "$tool" "$1" "$2" "$3" "$4" "$base" "$(wc -l <"$base.out")" "$(grep -c 'feasible=1' "$base.out" || true)"
}

# The programs measured side by side, and how each is run.
programs=()
[[ -z "$BENCH_SCANNER" ]] || programs+=(scanner)
programs+=(floor)
[[ -z "${BENCH_RELEASE:-}" ]] || programs+=(release)
[[ -z "${BENCH_FLOOR35:-}" ]] || programs+=(floor35)
binary_of() {
  case $1 in
    scanner) echo "$BENCH_SCANNER" ;;
    release) echo "$BENCH_RELEASE" ;;
    floor) echo "$BENCH_FLOOR" ;;
    floor35) echo "$BENCH_FLOOR35" ;;
  esac
}
is_floor() { [[ $1 == floor* ]]; }

run_program() { # tool variant range conc rep
  if is_floor "$1"; then run_floor "$1" "$(binary_of "$1")" "${@:2}"; else run_scanner "$1" "$(binary_of "$1")" "${@:2}"; fi
}

# pair VARIANT RANGE CONC REP: every program back to back, the order rotated
# by one place from one repetition to the next.
pair() {
  local n=${#programs[@]} i
  for ((i = 0; i < n; i++)); do run_program "${programs[(i + $4) % n]}" "$@"; done
}

# series VARIANT RANGE REPS CONC...: every repetition runs every concurrency.
series() {
  local variant=$1 range=$2 reps=$3 rep conc
  shift 3
  # One unrecorded pass over the range's first 256 addresses, so that no
  # recorded run pays for cold caches.
  "$BENCH_FLOOR" -c 256 -t "$timeout_s" "${range%/*}/24" >/dev/null 2>&1 || true
  for rep in $(seq "$reps"); do
    for conc in "$@"; do pair "$variant" "$range" "$conc" "$rep"; done
  done
}

# The two tools an operator might reach for instead, over the /24 at the
# floor's concurrency of 32 (nmap picks its own parallelism).
run_nmap() { # variant range rep
  local base=$raw/nmap-$1-r$3
  measured "$base.stats" nmap -Pn -n -p 443 --script ssl-cert,tls-alpn -oX "$base.xml" "$2" \
    >"$base.out" 2>"$base.err"
  local rows
  rows=$(grep -c '<script id="ssl-cert"' "$base.xml" || true)
  record nmap "$1" "$2" 0 "$3" "$base" "$rows" null null
}

run_sclient() { # variant range conc rep
  local base=$raw/sclient-$1-c$3-r$4 prefix=${2%.*/*}
  local dir=$base.d
  rm -rf "$dir"
  mkdir -p "$dir"
  # One openssl s_client per address, as a user would script it; each
  # writes its own file so that outputs do not interleave.
  seq 0 $(($(probes_in "$2") - 1)) | sed "s/^/$prefix./" >"$base.targets"
  measured "$base.stats" xargs -P "$3" -I{} sh -c \
    "timeout $timeout_s openssl s_client -connect {}:443 -alpn h2 -groups X25519 -brief </dev/null >'$dir/{}' 2>&1" \
    <"$base.targets" >"$base.out" 2>"$base.err"
  local rows
  rows=$(grep -l 'CONNECTION ESTABLISHED' "$dir"/* | wc -l)
  record sclient "$1" "$2" "$3" "$4" "$base" "$rows" null null
}

# callgrind_ir FILE: the total instruction count of a callgrind profile.
callgrind_ir() { sed -n 's/^summary: *\([0-9]*\).*/\1/p;s/^totals: *\([0-9]*\).*/\1/p' "$1" | head -n 1; }

# Instructions per probe: a scan of 32 addresses minus one of 4, over 28,
# so that start-up and the trust store load cancel out.
run_callgrind() { # tool
  local tool=$1 binary n ir4 ir32 cg=$BENCH_OUT/callgrind
  binary=$(binary_of "$tool")
  mkdir -p "$cg"
  for n in 4 32; do
    # 4 addresses are a /30, 32 a /27.
    local range=127.0.1.0/$((n == 4 ? 30 : 27)) out=$cg/$tool-$n cmd
    if ! is_floor "$tool"; then
      cmd=("$binary" -allow-private -output json -concurrency 4 -disc-timeout 120s
        -max-addrs 0 -max-total 8192 "$range")
    else
      # shellcheck disable=SC2206
      cmd=("$binary" -c 4 -t 120 $BENCH_FLOOR_ARGS "$range")
    fi
    valgrind --tool=callgrind --callgrind-out-file="$out.callgrind" "${cmd[@]}" >"$out.stdout" 2>"$out.valgrind"
  done
  ir4=$(callgrind_ir "$cg/$tool-4.callgrind")
  ir32=$(callgrind_ir "$cg/$tool-32.callgrind")
  # Each address of the names farm is feasible: a short count means a probe
  # failed under valgrind, and the difference would be meaningless.
  local rows
  if ! is_floor "$tool"; then rows=$(jq length "$cg/$tool-32.stdout"); else rows=$(wc -l <"$cg/$tool-32.stdout"); fi
  ((rows == 32)) || echo "farm: callgrind $tool: only $rows of 32 addresses answered" >&2
  callgrind_annotate --inclusive=no "$cg/$tool-32.callgrind" >"$cg/$tool-32.self.txt" 2>/dev/null || true
  callgrind_annotate --inclusive=yes "$cg/$tool-32.callgrind" >"$cg/$tool-32.inclusive.txt" 2>/dev/null || true
  jq -cn --arg tool "$tool" --argjson ir4 "$ir4" --argjson ir32 "$ir32" \
    --argjson rows "$rows" \
    '{tool: $tool, ir4: $ir4, ir32: $ir32, rows32: $rows, ir_per_probe: (($ir32 - $ir4) / 28 | floor)}' \
    >>"$BENCH_OUT/callgrind.jsonl"
  echo "farm: callgrind $tool: 4 addresses $ir4, 32 addresses $ir32 instructions" >&2
}

conc24=(32 256)
conc19=(1024 4096)
wanted() { [[ " $BENCH_SERIES " == *" $1 "* ]]; }

if wanted same || wanted scale; then
  start_nginx wide 127.0.1.1
  if wanted same; then series same "$range24" "$BENCH_REPS" "${conc24[@]}"; fi
  # The farm's one worker is the limit here: thousands of probes wait in its
  # queue, so the /19 gets a timeout no probe reaches. A run whose wall time
  # stays below it cannot have lost a probe to a timeout.
  if wanted scale; then
    timeout_s=$BENCH_SCALE_TIMEOUT
    series scale "$range19" "$BENCH_SCALE_REPS" "${conc19[@]}"
    timeout_s=$BENCH_TIMEOUT
  fi
fi

if wanted names || wanted peers || wanted callgrind; then
  start_nginx names 127.0.1.1
  if wanted names; then series names "$range24" "$BENCH_REPS" "${conc24[@]}"; fi
  if wanted peers; then
    for rep in $(seq "$BENCH_PEER_REPS"); do
      run_sclient names "$range24" 32 "$rep"
      run_nmap names "$range24" "$rep"
    done
  fi
  if wanted callgrind; then
    : >"$BENCH_OUT/callgrind.jsonl"
    for tool in "${programs[@]}"; do run_callgrind "$tool"; done
  fi
fi

if wanted sparse; then
  start_nginx sparse 127.0.1.8
  series sparse "$range24" "$BENCH_REPS" "${conc24[@]}"
fi
stop_nginx
