#!/usr/bin/env bash
# Starts the local development back end:
#   devstack/backend/run.sh [--host 127.0.0.1] [--port N] --keycloak-url URL [--db PATH] [--updates-dir DIR]
#                           [--livekit-url ws://10.77.0.2:7880]   (key pair from $LIVEKIT_API_KEY / $LIVEKIT_API_SECRET)
# Uses the project's Python environment (.venv, made by scripts/setup.sh).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
py="$root/.venv/bin/python"
if [ ! -x "$py" ]; then
  echo "dev backend: $py is missing; run scripts/setup.sh first" >&2
  exit 1
fi
export PYTHONPATH="$here${PYTHONPATH:+:$PYTHONPATH}"
exec "$py" -u -m devbackend "$@"
