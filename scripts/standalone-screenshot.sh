#!/bin/sh
# Runs the Standalone build of the plug-in on a virtual X display (Xvfb) and writes a
# screenshot of that display: the window a host without ARA shows, saying it is not connected
# to the host's audio.
#
# Usage: scripts/standalone-screenshot.sh [OUT.png] [STANDALONE]
#   OUT.png      where to write the screenshot (default: standalone.png)
#   STANDALONE   the Standalone program (default: build/LiltPlugin_artefacts/Release/Standalone/Parlo)
# PARLO_SCREENSHOT_WAIT sets the seconds to wait for the window (default 4).
# Exits 0 with the screenshot written, 77 when a tool it needs is missing, 1 otherwise.
#
# Needs Xvfb and one of: ImageMagick's import, xwd with ImageMagick's convert, or ffmpeg with
# x11grab; and python3 (see below).

set -eu

out=${1:-standalone.png}
app=${2:-build/LiltPlugin_artefacts/Release/Standalone/Parlo}
wait_seconds=${PARLO_SCREENSHOT_WAIT:-4}
width=1280
height=900

fail() { echo "standalone-screenshot: $*" >&2; exit 1; }
# A missing tool is not a fault of the program: status 77, which test drivers take as "skipped".
missing() { echo "standalone-screenshot: $*" >&2; exit 77; }

[ -x "$app" ] || fail "no Standalone program at '$app'; build it with -DPARLO_BUILD_PLUGIN=ON (target LiltPlugin_Standalone)."
command -v Xvfb >/dev/null || missing "Xvfb is not installed."
command -v python3 >/dev/null || missing "python3 is not installed."

capture=
if command -v import >/dev/null; then capture=import
elif command -v xwd >/dev/null && command -v convert >/dev/null && convert -version 2>/dev/null | grep -q ImageMagick; then capture=xwd
elif command -v ffmpeg >/dev/null && ffmpeg -hide_banner -devices 2>/dev/null | grep -q x11grab; then capture=ffmpeg
else missing "no screenshot tool: install imagemagick (import), x11-apps (xwd) or ffmpeg."
fi

# A free display number.
n=90
while [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ]; do n=$((n + 1)); done
display=":$n"

xvfb_pid=
app_pid=
cleanup() {
    if [ -n "$app_pid" ]; then kill "$app_pid" 2>/dev/null || true; wait "$app_pid" 2>/dev/null || true; fi
    if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; fi
}
trap cleanup EXIT INT TERM

# -noreset keeps the atoms made below when their client leaves; -ac lets this script's
# programs connect without an authority file (the display is private and short-lived).
Xvfb "$display" -screen 0 "${width}x${height}x24" -nolisten tcp -noreset -ac >/dev/null 2>&1 &
xvfb_pid=$!
i=0
while [ ! -e "/tmp/.X11-unix/X$n" ]; do
    i=$((i + 1))
    [ "$i" -le 50 ] || fail "Xvfb did not start on $display."
    sleep 0.1
done

# JUCE 7 looks the WM_PROTOCOLS and WM_STATE atoms up without creating them; on a display
# where no window manager ever made them, the X server refuses JUCE's first window and the
# program ends. Make the standard window manager atoms first.
DISPLAY="$display" python3 - <<'PY' || fail "could not prepare the display's window manager atoms."
import ctypes, ctypes.util
x11 = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
x11.XInternAtom.restype = ctypes.c_ulong
x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
d = x11.XOpenDisplay(None)
if not d:
    raise SystemExit(1)
for name in (b"WM_PROTOCOLS", b"WM_TAKE_FOCUS", b"WM_DELETE_WINDOW", b"WM_STATE", b"WM_CHANGE_STATE"):
    x11.XInternAtom(d, name, 0)
x11.XCloseDisplay(d)
PY

DISPLAY="$display" "$app" >/dev/null 2>&1 &
app_pid=$!
sleep "$wait_seconds"
kill -0 "$app_pid" 2>/dev/null || fail "the Standalone program ended before the screenshot."

case "$capture" in
    import) DISPLAY="$display" import -window root "$out" ;;
    xwd) xwd -display "$display" -root -silent | convert xwd:- "$out" ;;
    ffmpeg) ffmpeg -hide_banner -loglevel error -y -f x11grab -video_size "${width}x${height}" -i "$display" -frames:v 1 "$out" ;;
esac

[ -s "$out" ] || fail "no screenshot was written."
echo "$out"
