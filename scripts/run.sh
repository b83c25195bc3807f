#!/usr/bin/env bash
# Installs, builds and runs the main job: varquel-server (control plane and media relay) on
# loopback, then the client, which joins or creates the listed room "lobby". A window opens when
# there is a display; without one the client runs headless. BOTS=N also starts N bots in the room,
# each wearing another generated person.
# Extra arguments go to the client, e.g. --quit-after=30. The logs of the server, the bots and
# the client stay in build/run-logs/<time>/ (printed at start and at exit), readable by the user
# alone; without a mail relay the server writes each mailed link to its log there.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh

# The public avatar catalogue the server hands out: the default avatar and the generator's variants,
# made anew (into a fresh folder, then swapped in whole) whenever the generator has changed.
avatars="$PWD/build/avatars"
if [ ! -f "$avatars/.made" ] || [ ./build/bin/varquel-avatar-gen -nt "$avatars/.made" ]; then
  rm -rf "$avatars.new"
  mkdir -p "$avatars.new"
  ./build/bin/varquel-avatar-gen --all-variants "$avatars.new" >/dev/null
  touch "$avatars.new/.made"
  rm -rf "$avatars"
  mv "$avatars.new" "$avatars"
fi

run_dir="$PWD/build/run-logs/$(date +%Y%m%d-%H%M%S)-$$"
# The logs stay the user's own: the server's holds the links it mails when no mail relay is set.
umask 077
mkdir -p "$run_dir"
echo "logs: $run_dir"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  echo "logs kept in $run_dir"
}
trap cleanup EXIT INT TERM

# A fresh media key pair for this run: the relay checks the tokens the control plane mints.
export LIVEKIT_API_KEY=local
LIVEKIT_API_SECRET=$(od -An -tx1 -N24 /dev/urandom | tr -d ' \n')
export LIVEKIT_API_SECRET

# The browser page rides the control plane's port when bash scripts/web.sh has built it.
web_args=()
if [ -f build-web/web/index.html ]; then web_args=(--web-dir=build-web/web); fi
./build/bin/varquel-server --control-port=0 --media-port=0 --ports-file="$run_dir/ports.json" \
  --avatar-dir="$avatars" "${web_args[@]}" >"$run_dir/server.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 200); do [ -s "$run_dir/ports.json" ] && break; sleep 0.05; done
if [ ! -s "$run_dir/ports.json" ]; then cat "$run_dir/server.log"; echo "varquel-server did not start" >&2; exit 1; fi
control=$(sed -E 's/.*"control": *([0-9]+).*/\1/' "$run_dir/ports.json")
media=$(sed -E 's/.*"media": *([0-9]+).*/\1/' "$run_dir/ports.json")
echo "varquel-server: control plane on 127.0.0.1:$control, media relay on 127.0.0.1:$media"
if [ ${#web_args[@]} -gt 0 ]; then echo "browser page: http://127.0.0.1:$control/web/?room=lobby"; fi
echo "avatar catalogue: http://127.0.0.1:$control/avatars/vrms.json"
if grep -q "no mail relay configured" "$run_dir/server.log"; then
  echo "no mail relay: the links that confirm an e-mail or reset a password are written to $run_dir/server.log"
fi

# No --url: on the control-plane path the room's join answer says where the media relay is.
common=(--server="http://127.0.0.1:$control" --nakama --room=lobby)
# The bots come a few seconds after the client, so that they find the room it made. Each wears
# another of the generated people, so that they look different.
variants=()
while IFS= read -r file; do variants+=("$file"); done < <(cd "$avatars" && ls [0-9]*_*.vrm 2>/dev/null | sort)
for i in $(seq 1 "${BOTS:-0}"); do
  wear=()
  if [ "${#variants[@]}" -gt 0 ]; then
    wear=(--avatar="http://127.0.0.1:$control/avatars/${variants[$(((i - 1) % ${#variants[@]}))]}")
  fi
  (sleep $((2 + i)); exec env VARQUEL_DATA_DIR="$run_dir/bot$i" ./build/bin/varquel --bot --identity="bot$i" \
    "${common[@]}" "${wear[@]}") >"$run_dir/bot$i.log" 2>&1 &
  pids+=($!)
done
./build/bin/varquel "${common[@]}" "$@" > >(tee -a "$run_dir/client.log") 2> >(tee -a "$run_dir/client.log" >&2)
