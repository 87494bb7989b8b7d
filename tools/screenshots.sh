#!/usr/bin/env bash
# Screenshots of the example application under Xvfb, against the virtual
# camera: all cameras answering, then with the virtual camera gone (offline).
#   tools/screenshots.sh <build dir> [output dir]   (./run screenshots)
set -uo pipefail

build=${1:?usage: tools/screenshots.sh <build dir> [output dir]}
out=${2:-$(dirname "$0")/../examples/screenshots}
sim=$build/tools/ptz-sim
app=$build/examples/ptz-example
address=${PTZ_SIM_ADDRESS:-127.0.0.2}
for program in "$sim" "$app" Xvfb xwd convert; do
    command -v "$program" >/dev/null || [ -x "$program" ] || { echo "screenshots: $program is missing" >&2; exit 2; }
done
mkdir -p "$out"

workdir=$(mktemp -d "${TMPDIR:-/tmp}/ptz-shots.XXXXXX")
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
    rm -rf "$workdir"
}
trap cleanup EXIT

display=:$((90 + RANDOM % 100))
Xvfb "$display" -screen 0 800x560x24 -nolisten tcp >"$workdir/xvfb.log" 2>&1 &
pids+=($!)

"$sim" --address "$address" --visca-serial >"$workdir/sim.log" 2>&1 &
sim_pid=$!
pids+=($sim_pid)
for _ in $(seq 100); do
    grep -q '^ptz-sim: ready' "$workdir/sim.log" && break
    sleep 0.05
done
grep -q '^ptz-sim: ready' "$workdir/sim.log" || { echo "screenshots: the virtual camera is not ready" >&2; cat "$workdir/sim.log" >&2; exit 1; }
endpoint() { sed -n "s/^ptz-sim: $1 //p" "$workdir/sim.log" | head -n 1; }

DISPLAY=$display QT_QUICK_BACKEND=software "$app" \
    --camera "visca,udp,$(endpoint visca-udp),name=VISCA over UDP" \
    --camera "visca,serial,$(endpoint visca-serial),name=VISCA serial" \
    --camera "panasonic,http,$(endpoint panasonic-http),name=Panasonic" \
    --camera "freed,udp,$(endpoint freed),name=FreeD" \
    --camera "panasonic,http,127.0.0.1:1,name=Nothing there" \
    >"$workdir/app.log" 2>&1 &
pids+=($!)

shot() { # <name>
    DISPLAY=$display xwd -root -silent | convert xwd:- "$out/$1.png" && echo "screenshots: $out/$1.png"
}
sleep 5
shot example-online
kill "$sim_pid" 2>/dev/null
sleep 4
shot example-camera-gone
