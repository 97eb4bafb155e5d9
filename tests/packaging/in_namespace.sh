#!/bin/sh
# Runs a command in a mount namespace of its own, with directories laid over
# the system's: what a package would install, seen by this command alone.
# Nothing on the machine changes and no other process sees the layers.
#
#   in_namespace.sh [--over DIR LAYERS [UPPER]]... [--bind FILE TARGET]... -- COMMAND...
#
# --over lays LAYERS (directories joined by ':', the first on top, DIR itself
# last) over DIR, read-only, or writable into the empty directory UPPER.
# --bind puts FILE in the place of TARGET. Needs root, or a user namespace.
set -eu

if [ "${VEXIL_IN_NAMESPACE:-}" != 1 ]; then
    if [ "$(id -u)" -eq 0 ]; then
        VEXIL_IN_NAMESPACE=1 exec unshare --mount --propagation private -- "$0" "$@"
    fi
    VEXIL_IN_NAMESPACE=1 exec unshare --user --map-root-user --mount --propagation private -- "$0" "$@"
fi
unset VEXIL_IN_NAMESPACE

while [ $# -gt 0 ]; do
    case $1 in
        --over)
            if [ $# -ge 4 ] && [ "$4" != -- ] && [ "${4#--}" = "$4" ]; then
                mkdir -p "$4" "$4.work"
                mount -t overlay vexil-layers -o "lowerdir=$3,upperdir=$4,workdir=$4.work" "$2"
                shift 4
            else
                mount -t overlay vexil-layers -o "lowerdir=$3" "$2"
                shift 3
            fi
            ;;
        --bind)
            mount --bind "$2" "$3"
            shift 3
            ;;
        --)
            shift
            break
            ;;
        *)
            echo "in_namespace.sh: unexpected $1" >&2
            exit 2
            ;;
    esac
done
exec "$@"
