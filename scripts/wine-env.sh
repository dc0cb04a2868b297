# Sourced by the scripts that run the Windows build under Wine: one headless Wine prefix per
# build folder, reporting Windows 10, with the null display driver (a hidden window still
# gets its messages) and without menu entries or browser/.NET installers.
WINDOWS_BUILD="${WINDOWS_BUILD:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/build-windows}"
export WINEPREFIX="$WINDOWS_BUILD/wineprefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="winemenubuilder.exe=d;mscoree=d;mshtml=d"

# Creates and configures the prefix when it is missing (about 6 s), then starts a persistent
# wineserver so that each program under test starts in a fraction of a second.
wine_prefix_ready() {
  if [[ ! -f "$WINEPREFIX/.bridge-configured" ]]; then
    wineboot -i >/dev/null 2>&1
    wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1
    wine reg add 'HKCU\Software\Wine' /v Version /d win10 /f >/dev/null 2>&1
    wineserver -k  # writes the registry out
    touch "$WINEPREFIX/.bridge-configured"
  fi
  wineserver -p 2>/dev/null || true  # already running: fine
  # The first program of a fresh wineserver starts Wine's own services, which live as long as
  # the server and inherit that program's output: start them here with nothing to hold, or
  # CTest would wait on their pipes until its time-out.
  wine cmd /c exit </dev/null >/dev/null 2>&1 || true
}

wine_stop() {
  wineserver -k >/dev/null 2>&1 || true
}
