#!/usr/bin/env bash
# Three Ethernet segments, one Hostwarden on each, one Prometheus scraping all three: the
# deployment docs/metrics.md describes, on one machine.
#
# Each segment is a network namespace holding one Hostwarden (its own program directory, capture
# on hw0, web port 9090). A fourth namespace holds Prometheus and the far end of every segment's
# veth pair (seg1..seg3): frame-inject sends each segment its stations from there, and
# Prometheus scrapes each Hostwarden across it. Static neighbour entries keep the scrapes from
# putting ARP of their own on the segments, so each table holds the injected stations alone.
#
# Prints the stations injected, Prometheus' sum(hostwarden_stations) and its per-instance
# figures. Needs root, Debian's prometheus and curl. Everything it makes (namespaces,
# processes, the temporary directory) goes at exit, Ctrl-C included.
#
# usage: bench/segments.sh [--binary PATH] [--frame-inject PATH] [--seconds N]
#                          [--stations "A B C"]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
binary=""
frame_inject=""
seconds=60
stations=(40 25 60)
while [ $# -gt 0 ]; do
  case "$1" in
    --binary) binary=$2; shift 2 ;;
    --frame-inject) frame_inject=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --stations) read -r -a stations <<<"$2"; shift 2 ;;
    *) echo "usage: $0 [--binary PATH] [--frame-inject PATH] [--seconds N] [--stations \"A B C\"]" >&2
       exit 2 ;;
  esac
done
first_built() {
  for candidate in "$@"; do
    if [ -x "$root/$candidate" ]; then echo "$root/$candidate"; return; fi
  done
}
[ -n "$binary" ] || binary=$(first_built build/release/service/hostwarden build/debug/service/hostwarden)
[ -n "$frame_inject" ] || frame_inject=$(first_built build/release/tools/frame-inject build/debug/tools/frame-inject)
if [ -z "$binary" ] || [ -z "$frame_inject" ]; then
  echo "segments: build hostwarden and frame-inject first, or name them" >&2
  exit 2
fi
if [ "$(id -u)" -ne 0 ]; then echo "segments: needs root (network namespaces)" >&2; exit 2; fi
for tool in prometheus curl ip; do
  command -v "$tool" >/dev/null || { echo "segments: needs $tool (scripts/install-deps)" >&2; exit 2; }
done
if [ ${#stations[@]} -ne 3 ]; then echo "segments: --stations takes three counts" >&2; exit 2; fi

prefix="hwseg$$"
prom_ns="$prefix-prom"
work=$(mktemp -d /tmp/hw-segments.XXXXXX)
namespaces=()
pids=()

cleanup() {
  trap - EXIT INT TERM
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do
    # A service writes its table and stops within seconds; past ten, it is killed.
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  for ns in "${namespaces[@]}"; do ip netns del "$ns" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

add_ns() {
  ip netns add "$1"
  namespaces+=("$1")
  ip -n "$1" link set lo up
}
mac_of() { ip -n "$1" -o link show "$2" | sed -n 's/.*link\/ether \([0-9a-f:]*\).*/\1/p'; }

add_ns "$prom_ns"
for i in 1 2 3; do
  ns="$prefix-s$i"
  add_ns "$ns"
  ip link add hw0 netns "$ns" type veth peer name "seg$i" netns "$prom_ns"
  for end in "$ns hw0" "$prom_ns seg$i"; do
    read -r n dev <<<"$end"
    # No IPv6: its neighbour discovery would only add multicast noise to the segment.
    ip netns exec "$n" sysctl -qw "net.ipv6.conf.$dev.disable_ipv6=1"
  done
  ip -n "$ns" addr add "10.77.$i.1/24" dev hw0
  ip -n "$prom_ns" addr add "10.77.$i.2/24" dev "seg$i"
  ip -n "$ns" link set hw0 up
  ip -n "$prom_ns" link set "seg$i" up
  ip -n "$prom_ns" neigh replace "10.77.$i.1" lladdr "$(mac_of "$ns" hw0)" dev "seg$i" nud permanent
  ip -n "$ns" neigh replace "10.77.$i.2" lladdr "$(mac_of "$prom_ns" "seg$i")" dev hw0 nud permanent

  dir="$work/s$i"
  mkdir -p "$dir"
  cp "$binary" "$dir/hostwarden"
  cat >"$dir/config.INI" <<EOF
[options]
dns=0
[capture]
mode=0
index=0
[web]
start=1
port=9090
EOF
  ip netns exec "$ns" "$dir/hostwarden" >"$dir/stdout" 2>"$dir/stderr" </dev/null &
  pids+=($!)
done

# Each service writes "started" once capture runs and its web server listens.
for i in 1 2 3; do
  for _ in $(seq 150); do
    grep -q ':started' "$work/s$i/log.txt" 2>/dev/null && break
    sleep 0.1
  done
  grep -q ':started' "$work/s$i/log.txt" 2>/dev/null || {
    echo "segments: Hostwarden on segment $i did not start:" >&2
    cat "$work/s$i/log.txt" "$work/s$i/stderr" >&2 2>/dev/null || true
    exit 1
  }
done

mkdir -p "$work/prometheus"
cat >"$work/prometheus/prometheus.yml" <<EOF
global:
  scrape_interval: 5s
  evaluation_interval: 5s
rule_files:
  - $root/resources/examples/hostwarden.rules.yml
scrape_configs:
  - job_name: hostwarden
    static_configs:
      - targets: ['10.77.1.1:9090', '10.77.2.1:9090', '10.77.3.1:9090']
EOF
ip netns exec "$prom_ns" prometheus --config.file="$work/prometheus/prometheus.yml" \
  --storage.tsdb.path="$work/prometheus/data" --web.listen-address=127.0.0.1:9099 \
  >"$work/prometheus/output" 2>&1 </dev/null &
pids+=($!)

query() {
  ip netns exec "$prom_ns" curl -sS --max-time 5 -G --data-urlencode "query=$1" \
    http://127.0.0.1:9099/api/v1/query
}
# Prints each result of a query as "labels value", one a line; nothing while there is none.
results() {
  query "$1" | /usr/bin/python3 -c '
import json, sys
answer = json.load(sys.stdin)
for r in answer["data"]["result"]:
    labels = ",".join(f"{k}={v}" for k, v in sorted(r["metric"].items()))
    print(labels or "-", r["value"][1])'
}

for _ in $(seq 150); do
  ip netns exec "$prom_ns" curl -sf --max-time 1 http://127.0.0.1:9099/-/ready >/dev/null 2>&1 && break
  sleep 0.2
done

# The stations come after a first scrape of each segment, so that Prometheus sees them arrive
# (increase() and the new-station alert need a sample from before).
for _ in $(seq 100); do
  [ "$(results 'count(up == 1)' | awk '{print $2}')" = 3 ] && break
  sleep 0.2
done

injected=0
for i in 1 2 3; do
  n=${stations[$((i - 1))]}
  ip netns exec "$prom_ns" "$frame_inject" --interface "seg$i" --arp request \
    --src-mac "02-00-00-0$i-00-00" --sender-ip "10.77.$i.100" --stations "$n" --count "$n" 2>/dev/null
  injected=$((injected + n))
  echo "segment $i: injected $n stations"
done

echo "Prometheus scrapes every 5 s for ${seconds} s..."
sleep "$seconds"

echo "up:"
results 'up' | sed 's/^/  /'
echo "hostwarden_stations per segment:"
results 'hostwarden_stations' | sed 's/^/  /'
echo "ARP frames handled per segment:"
results 'hostwarden_frames_total{kind="arp"}' | sed 's/^/  /'
echo "alerts firing or pending:"
results 'ALERTS' | sed 's/^/  /'
sum=$(results 'sum(hostwarden_stations)' | awk '{print $2}')
new=$(results 'sum(hostwarden_new_stations_total)' | awk '{print $2}')
echo "sum(hostwarden_stations) = ${sum:-none}, sum(hostwarden_new_stations_total) = ${new:-none}, injected = $injected"
if [ "${sum:-}" = "$injected" ]; then
  echo "segments: the sum matches the stations injected"
else
  echo "segments: MISMATCH: Prometheus sums ${sum:-none}, $injected were injected" >&2
  exit 1
fi
