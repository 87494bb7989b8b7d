#!/usr/bin/env bash
# tools/demo.sh <build dir>
# Starts the virtual camera (ptz-sim) on a loopback address, with VISCA and
# Pelco-D also on pseudo-terminals, and runs the example application's tour
# against every protocol it offers. Without a display the application runs
# headless. Exits with the tour's status: 0 when the cameras confirmed every
# step. The camera and the application are stopped on every way out.
set -uo pipefail

build=${1:?usage: tools/demo.sh <build dir>}
sim=$build/tools/ptz-sim
app=$build/examples/ptz-example
address=${PTZ_SIM_ADDRESS:-127.0.0.2}
for program in "$sim" "$app"; do
    [ -x "$program" ] || { echo "demo: $program is not built" >&2; exit 2; }
done

workdir=$(mktemp -d "${TMPDIR:-/tmp}/ptz-demo.XXXXXX")
sim_pid=""
app_pid=""
cleanup() {
    [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null
    [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null
    [ -n "$app_pid" ] && wait "$app_pid" 2>/dev/null
    [ -n "$sim_pid" ] && wait "$sim_pid" 2>/dev/null
    rm -rf "$workdir"
}
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

"$sim" --address "$address" --visca-serial --pelco-serial >"$workdir/sim.log" 2>&1 &
sim_pid=$!
for _ in $(seq 100); do
    grep -q '^ptz-sim: ready' "$workdir/sim.log" && break
    if ! kill -0 "$sim_pid" 2>/dev/null; then
        echo "demo: the virtual camera did not start:" >&2
        cat "$workdir/sim.log" >&2
        sim_pid=""
        exit 1
    fi
    sleep 0.05
done
grep -q '^ptz-sim: ready' "$workdir/sim.log" || { echo "demo: the virtual camera is not ready" >&2; exit 1; }

endpoint() { sed -n "s/^ptz-sim: $1 //p" "$workdir/sim.log" | head -n 1; }
echo "demo: virtual camera on $address:"
sed -n 's/^ptz-sim: \(.* .*\)$/  \1/p' "$workdir/sim.log"

cameras=(
    --camera "visca,udp,$(endpoint visca-udp),name=VISCA over UDP"
    --camera "visca,serial,$(endpoint visca-serial),name=VISCA on a serial line"
    --camera "pelco,udp,$(endpoint pelco-udp),name=Pelco-D over UDP"
    --camera "pelco,serial,$(endpoint pelco-serial),name=Pelco-D on a serial line"
    --camera "panasonic,http,$(endpoint panasonic-http),name=Panasonic over HTTP"
    --camera "freed,udp,$(endpoint freed),name=FreeD"
)

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    export QT_QPA_PLATFORM=offscreen
    export QT_QUICK_BACKEND=software
fi
export XDG_RUNTIME_DIR=${XDG_RUNTIME_DIR:-$workdir}

# A tour whose application hangs still ends.
timeout --signal=TERM "${PTZ_DEMO_TIMEOUT:-600}" "$app" --tour "${cameras[@]}" 2>"$workdir/app.log" &
app_pid=$!
wait "$app_pid"
status=$?
app_pid=""
if [ "$status" -ne 0 ]; then
    echo "demo: the tour failed (status $status); the application's last log lines:" >&2
    tail -n 40 "$workdir/app.log" >&2
fi
exit "$status"
