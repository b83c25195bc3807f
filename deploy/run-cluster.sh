#!/usr/bin/env bash
# A whole Varquel deployment on this one machine, on loopback: a 3-server NATS cluster, PostgreSQL
# in a temporary folder, 3 control-plane nodes on that database and 2 media relays that announce
# themselves over NATS. Prints the URLs, then runs until Ctrl-C (or, with --check, until all of it
# is up); everything it started is stopped and its folder removed on exit.
#
#   deploy/run-cluster.sh [--check] [--base-port=N] [--bin=DIR] [--keep]
#
# Ports: N+1..N+3 NATS clients, N+11..N+13 NATS routes, N+21..N+23 NATS monitoring, N+31..N+33
# control planes, N+41..N+42 relays, N+50 PostgreSQL (N defaults to 17000).
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
base=17000
bin="$here/../build/bin"
check=0
keep=0
for arg in "$@"; do
  case "$arg" in
    --check) check=1 ;;
    --keep) keep=1 ;;
    --base-port=*) base="${arg#*=}" ;;
    --bin=*) bin="${arg#*=}" ;;
    -h|--help) sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "run-cluster: unknown option $arg (see --help)" >&2; exit 2 ;;
  esac
done
if ! [[ "$base" =~ ^[0-9]+$ ]] || (( base < 1024 || base > 65000 )); then
  echo "run-cluster: --base-port needs a number from 1024 to 65000" >&2; exit 2
fi

server="$bin/varquel-server"
nats_server=/usr/sbin/nats-server
pg_bin=/usr/lib/postgresql/15/bin
for need in "$server" "$nats_server" "$pg_bin/initdb" "$pg_bin/pg_ctl"; do
  if [[ ! -x "$need" ]]; then
    echo "run-cluster: $need is missing (build the project, and run scripts/setup.sh for nats-server" \
         "and postgresql-15)" >&2
    exit 1
  fi
done

dir="$(mktemp -d /tmp/varquel-cluster-XXXXXX)"
chmod 755 "$dir"
pids=()
pg_as=()
pg_started=0

stop_all() {
  local status=$?
  trap - EXIT INT TERM
  echo "run-cluster: stopping"
  # In the reverse order of starting: control planes and relays leave cleanly while NATS and the
  # database are still up.
  for (( i=${#pids[@]}-1; i>=0; i-- )); do
    kill -TERM "${pids[i]}" 2>/dev/null || continue
    for _ in $(seq 50); do kill -0 "${pids[i]}" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "${pids[i]}" 2>/dev/null || true
  done
  if (( pg_started )); then
    "${pg_as[@]}" "$pg_bin/pg_ctl" -D "$dir/pg/data" -m fast -w stop >/dev/null 2>&1 || true
  fi
  if (( keep )); then echo "run-cluster: logs kept in $dir"; else rm -rf "$dir"; fi
  exit "$status"
}
trap stop_all EXIT
trap 'exit 130' INT TERM

# Waits up to 15 s for a command to succeed.
wait_for() {
  local what="$1"; shift
  for _ in $(seq 150); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.1
  done
  echo "run-cluster: $what did not come up (logs in $dir; --keep keeps them)" >&2
  return 1
}

# ---- PostgreSQL: it refuses to run as root, so root runs it as an unprivileged user ----
mkdir -p "$dir/pg"
if (( EUID == 0 )); then
  pg_user=postgres
  getent passwd "$pg_user" >/dev/null || pg_user=vq-deploy
  getent passwd "$pg_user" >/dev/null || useradd -M -r -s /usr/sbin/nologin "$pg_user"
  chown "$pg_user" "$dir/pg"
  pg_as=(runuser -u "$pg_user" --)
fi
pg_port=$((base + 50))
"${pg_as[@]}" "$pg_bin/initdb" -D "$dir/pg/data" -A trust -U postgres --no-sync -E UTF8 >"$dir/pg/initdb.log" 2>&1
"${pg_as[@]}" "$pg_bin/pg_ctl" -D "$dir/pg/data" -l "$dir/pg/server.log" -w -t 30 \
  -o "-k $dir/pg -p $pg_port -c listen_addresses=''" start >/dev/null
pg_started=1
"$pg_bin/createdb" -h "$dir/pg" -p "$pg_port" -U postgres varquel
store="postgresql://postgres@${dir//\//%2F}%2Fpg:$pg_port/varquel"

# ---- NATS: three servers routed to each other ----
nats_urls=()
for i in 1 2 3; do nats_urls+=("nats://127.0.0.1:$((base + i))"); done
nats_flag="--nats=$(IFS=,; echo "${nats_urls[*]}")"
for i in 1 2 3; do
  routes=""
  for j in 1 2 3; do
    (( j == i )) && continue
    routes+="${routes:+,}nats://127.0.0.1:$((base + 10 + j))"
  done
  "$nats_server" -a 127.0.0.1 -p $((base + i)) -m $((base + 20 + i)) --cluster_name varquel \
    --cluster "nats://127.0.0.1:$((base + 10 + i))" --routes "$routes" >"$dir/nats$i.log" 2>&1 &
  pids+=($!)
done
for i in 1 2 3; do
  wait_for "NATS server $i" bash -c "curl -sf http://127.0.0.1:$((base + 20 + i))/routez | grep -q '\"num_routes\": 2'"
done

# ---- the shared media access-token key pair: every relay checks what any control plane signs ----
export LIVEKIT_API_KEY=varquel-deploy
LIVEKIT_API_SECRET="$(openssl rand -hex 32)"
export LIVEKIT_API_SECRET

# ---- relays, then control planes ----
relay_urls=()
for i in 1 2; do
  port=$((base + 40 + i))
  "$server" --control-port=off --media-port=$port "$nats_flag" --data-dir="$dir/relay$i" \
    --ports-file="$dir/relay$i.ports" >"$dir/relay$i.log" 2>&1 &
  pids+=($!)
  relay_urls+=("ws://127.0.0.1:$port")
done
control_urls=()
for i in 1 2 3; do
  port=$((base + 30 + i))
  if (( i > 1 )); then
    # Every node signs sessions (and upload tickets) with the first node's keys, so that what one
    # node issued is good on all.
    wait_for "control plane 1" test -s "$dir/control1.ports"
    mkdir -m 700 "$dir/control$i"
    for key in token_key upload_key; do
      if [[ -f "$dir/control1/$key" ]]; then cp -p "$dir/control1/$key" "$dir/control$i/"; fi
    done
  fi
  "$server" --media-port=off --control-port=$port "$nats_flag" --store="$store" --data-dir="$dir/control$i" \
    --ports-file="$dir/control$i.ports" >"$dir/control$i.log" 2>&1 &
  pids+=($!)
  control_urls+=("http://127.0.0.1:$port")
done
for i in 1 2; do wait_for "relay $i" test -s "$dir/relay$i.ports"; done
for i in 1 2 3; do
  wait_for "control plane $i" test -s "$dir/control$i.ports"
  for url in "${relay_urls[@]}"; do
    wait_for "relay $url as heard by control plane $i" grep -qF "[relays] $url is up" "$dir/control$i.log"
  done
done

echo "Varquel cluster up (logs in $dir):"
echo "  control planes: ${control_urls[*]}"
echo "  media relays:   ${relay_urls[*]}"
echo "  NATS:           ${nats_urls[*]}"
echo "  PostgreSQL:     $store (a socket in $dir/pg only)"
echo "  media key:      LIVEKIT_API_KEY=$LIVEKIT_API_KEY (the secret is in this shell's environment only)"
if (( check )); then exit 0; fi
echo "Ctrl-C stops everything."
declare -A told=()
while true; do
  for pid in "${pids[@]}"; do
    if [[ -z "${told[$pid]:-}" ]] && ! kill -0 "$pid" 2>/dev/null; then
      echo "run-cluster: process $pid ended; see the logs in $dir" >&2
      told[$pid]=1
    fi
  done
  sleep 1
done
