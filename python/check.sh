#!/usr/bin/env bash
# Installs the Python package as a user would, offline, into a fresh virtual
# environment over Debian's Python, and runs its tests there:
#   pip install --no-index --no-build-isolation ./python
# Run from anywhere; PLIM_BUILD_JOBS caps the library build's parallelism.
set -euo pipefail
cd "$(dirname "$0")/.."

python=/usr/bin/python3
venv=$(mktemp -d "${TMPDIR:-/tmp}/plim-venv.XXXXXX")
trap 'rm -rf "$venv"' EXIT

"$python" -m venv --system-site-packages "$venv"
"$venv/bin/python" -m pip install --quiet --no-index --no-build-isolation ./python
# From outside the checkout, with -P, so that the installed package is the
# one imported, never python/plim beside the tests.
(cd "$venv" && "$venv/bin/python" -P -m pytest -p no:cacheprovider -q "$OLDPWD/python/tests")
