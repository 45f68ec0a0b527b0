# Installs what the builds and tests need and is missing.
exec bash "$ROOT/scripts/install-deps.sh" test
