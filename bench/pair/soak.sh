#!/bin/bash
# Long run of the pairmirror convergence soak on the simulated pair (see
# tests/pair/soak.py for what a round does). Prints the rounds, operations,
# faults injected and divergences found; exits 1 on any divergence.
# Usage: bench/pair/soak.sh [MINUTES [BUILD_DIR [SEED]]]   (as root; default 30
# minutes, ./build)
set -euo pipefail
REPO=$(cd "$(dirname "$0")/../.." && pwd)
MINUTES=${1:-30}
BUILD=$(cd "${2:-$REPO/build}" && pwd)
SEED=${3:-$(date +%s)}
exec python3 "$REPO/tests/pair/soak.py" --build "$BUILD" --minutes "$MINUTES" \
  --rounds 100000 --ops 40 --seed "$SEED"
