#!/bin/sh
# wine_server.sh start|stop WINE WINESERVER
# Start: makes the Wine prefix named by WINEPREFIX, if it is not there yet,
# and leaves one wineserver running for it, so that each run of the tool
# under Wine starts in a fraction of a second. Stop: ends that wineserver.
set -eu
action=$1 wine=$2 wineserver=$3
case $action in
  start)
    mkdir -p "$WINEPREFIX"
    # The server and the services that wineboot starts outlive this script:
    # they must not hold the test runner's output open.
    log=$WINEPREFIX/wineboot.log
    "$wineserver" -p </dev/null >"$log" 2>&1
    "$wine" wineboot --init </dev/null >>"$log" 2>&1 || { cat "$log" >&2; exit 1; }
    ;;
  stop)
    "$wineserver" -k 2>/dev/null || true
    ;;
  *)
    echo "usage: wine_server.sh start|stop WINE WINESERVER" >&2
    exit 2
    ;;
esac
