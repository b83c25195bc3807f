#!/usr/bin/env bash
# deploy/run-cluster.sh --check on ports nobody holds: everything it starts comes up, is heard by
# every control plane, and is gone again when it exits. Skips (77) without nats-server or
# PostgreSQL 15. Usage: deploy_check.sh SOURCE_DIR BIN_DIR
set -euo pipefail
src="$1"
bin="$2"
for need in /usr/sbin/nats-server /usr/lib/postgresql/15/bin/initdb; do
  [[ -x "$need" ]] || { echo "skipped: no $need (scripts/setup.sh installs it)"; exit 77; }
done
# A base below the ephemeral range, whose ports are all free now (the other tests take theirs from
# the ephemeral range).
base=""
for _ in $(seq 20); do
  try=$(( 20000 + (RANDOM % 1200) * 10 ))
  taken=$(ss -Htan | awk '{print $4}' | sed 's/.*://' | awk -v b="$try" '$1 > b && $1 <= b + 50' | head -1)
  if [[ -z "$taken" ]]; then base=$try; break; fi
done
[[ -n "$base" ]] || { echo "no free block of ports"; exit 1; }
out="$(mktemp)"
trap 'rm -f "$out"' EXIT
"$src/deploy/run-cluster.sh" --check --bin="$bin" --base-port="$base" >"$out" 2>&1 || {
  cat "$out"
  exit 1
}
cat "$out"
grep -q "control planes: http://127.0.0.1:$((base + 31)) http://127.0.0.1:$((base + 32)) http://127.0.0.1:$((base + 33))" "$out"
grep -q "media relays:   ws://127.0.0.1:$((base + 41)) ws://127.0.0.1:$((base + 42))" "$out"
folder=$(grep -o '/tmp/varquel-cluster-[A-Za-z0-9]*' "$out" | head -1)
if [[ -e "$folder" ]]; then echo "the script left $folder behind"; exit 1; fi
if pgrep -f "$folder" >/dev/null; then echo "the script left processes of $folder running"; exit 1; fi
echo "deploy check passed"
