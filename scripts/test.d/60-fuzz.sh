# Fuzzing, bounded: every fuzz target for 30 s (TAVIX_FUZZ_SECONDS) from its
# seed corpus, the targets side by side. Longer runs: scripts/fuzz.sh <seconds>.
set -euo pipefail
exec bash "$ROOT/scripts/fuzz.sh" "${TAVIX_FUZZ_SECONDS:-30}"
