#!/usr/bin/env bash
# Prints the path of a working Python 3.10 interpreter, or fails saying where
# one was looked for.
for candidate in "${PYTHON310:-}" python3.10 "$HOME"/.pyenv/versions/3.10*/bin/python3.10 \
                 /root/.pyenv/versions/3.10*/bin/python3.10 /usr/local/bin/python3.10 /usr/bin/python3.10; do
  [ -n "$candidate" ] || continue
  if "$candidate" -c 'import sys; assert sys.version_info[:2] == (3, 10)' >/dev/null 2>&1; then
    command -v "$candidate"
    exit 0
  fi
done
echo "No Python 3.10 interpreter found (tried PYTHON310, python3.10 and pyenv's 3.10 versions)." >&2
exit 1
