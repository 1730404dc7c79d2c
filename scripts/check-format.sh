#!/usr/bin/env bash
# The C++ sources (every committed .cpp and .h) as .clang-format has them:
# clang-format says where each file that is not differs, and the check fails.
# `clang-format -i FILE` formats one.
set -euo pipefail
cd "$(dirname "$0")/.."
git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run -Werror
