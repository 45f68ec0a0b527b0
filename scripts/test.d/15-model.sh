# The model of the link's concurrency protocol, checked with SPIN: the
# protocol passes every property, and each variant that puts back a known
# fault is caught (docs/model/README.md).
set -euo pipefail
source "$ROOT/scripts/test-lib.sh"
need_packages spin gcc
exec bash "$ROOT/docs/model/check.sh"
