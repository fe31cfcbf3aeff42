#!/usr/bin/env bash
# CTest's emulator: runs one Windows program under Wine in the run's prefix.
source "$(dirname "${BASH_SOURCE[0]}")/wine-env.sh"
vk_wine_prefix
exec wine "$@"
