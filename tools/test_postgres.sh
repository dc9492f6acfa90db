#!/usr/bin/env bash
# Throw-away PostgreSQL server for the store tests.
#
#   tools/test_postgres.sh start         initialise a cluster in a temporary folder, start it on
#                                        127.0.0.1 on a free port, create a database and print its
#                                        SQLAlchemy URL (postgresql+psycopg://...) on stdout
#   tools/test_postgres.sh stop [URL]    stop the server of URL (or every server this script
#                                        started when no URL is given) and delete its folder
#
# Uses the Debian binaries under /usr/lib/postgresql/<version>/bin (newest version; PG_BIN
# overrides). The server refuses to run as root, so under root the cluster belongs to the
# `postgres` OS user. Authentication is "trust": the server only listens on 127.0.0.1.
set -euo pipefail

STATE_DIR="${VEMO_OSTREL_PG_STATE_DIR:-${TMPDIR:-/tmp}/vemo_ostrel_pg}"
DB_NAME="vemo_ostrel_test"
DB_USER="postgres"

die() {
    echo "test_postgres.sh: $*" >&2
    exit 1
}

find_bin() {
    if [[ -n "${PG_BIN:-}" ]]; then
        echo "$PG_BIN"
        return
    fi
    local dir
    dir="$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1 || true)"
    [[ -n "$dir" && -x "$dir/initdb" ]] || die "no PostgreSQL binaries under /usr/lib/postgresql/<version>/bin"
    echo "$dir"
}

# Run a command as the cluster's owner.
as_owner() {
    if [[ "$(id -u)" -eq 0 ]]; then
        id -u postgres >/dev/null 2>&1 || die "running as root but there is no 'postgres' OS user"
        if command -v runuser >/dev/null 2>&1; then
            runuser -u postgres -- "$@"
        else
            su -s /bin/sh postgres -c "$(printf '%q ' "$@")"
        fi
    else
        "$@"
    fi
}

free_port() {
    local py
    for py in python3 python; do
        if command -v "$py" >/dev/null 2>&1; then
            "$py" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
            return
        fi
    done
    die "python3 is needed to pick a free port"
}

start() {
    local bin cluster port
    bin="$(find_bin)"
    mkdir -p "$STATE_DIR"
    chmod 755 "$STATE_DIR"
    cluster="$(mktemp -d "$STATE_DIR/cluster.XXXXXX")"
    chmod 700 "$cluster"
    if [[ "$(id -u)" -eq 0 ]]; then
        chown postgres: "$cluster"
    fi
    if ! as_owner "$bin/initdb" -D "$cluster/data" -U "$DB_USER" --auth=trust -E UTF8 --no-sync \
        >"$cluster/initdb.log" 2>&1; then
        cat "$cluster/initdb.log" >&2
        rm -rf "$cluster"
        die "initdb failed"
    fi
    local attempt
    for attempt in 1 2 3 4 5; do
        port="$(free_port)"
        if as_owner "$bin/pg_ctl" -D "$cluster/data" -l "$cluster/server.log" -w -t 60 \
            -o "-c listen_addresses=127.0.0.1 -p $port -k $cluster -c fsync=off -c full_page_writes=off" \
            start >/dev/null 2>&1; then
            echo "$port" >"$cluster/port"
            break
        fi
        port=""
    done
    if [[ -z "$port" ]]; then
        cat "$cluster/server.log" >&2 || true
        rm -rf "$cluster"
        die "the server did not start"
    fi
    if ! as_owner "$bin/createdb" -h 127.0.0.1 -p "$port" -U "$DB_USER" "$DB_NAME" >&2; then
        as_owner "$bin/pg_ctl" -D "$cluster/data" -m immediate stop >/dev/null 2>&1 || true
        rm -rf "$cluster"
        die "createdb failed"
    fi
    echo "postgresql+psycopg://$DB_USER@127.0.0.1:$port/$DB_NAME"
}

stop_cluster() {
    local bin="$1" cluster="$2"
    if [[ -d "$cluster/data" ]]; then
        as_owner "$bin/pg_ctl" -D "$cluster/data" -m fast -w stop >/dev/null 2>&1 || true
    fi
    rm -rf "$cluster"
}

stop() {
    local bin url="${1:-}" port="" cluster found=0
    bin="$(find_bin)"
    if [[ -n "$url" ]]; then
        if [[ "$url" =~ @127\.0\.0\.1:([0-9]+)/ ]]; then
            port="${BASH_REMATCH[1]}"
        else
            die "not a URL printed by 'start': the port is missing"
        fi
    fi
    shopt -s nullglob
    for cluster in "$STATE_DIR"/cluster.*; do
        if [[ -n "$port" ]] && [[ "$(cat "$cluster/port" 2>/dev/null || true)" != "$port" ]]; then
            continue
        fi
        stop_cluster "$bin" "$cluster"
        found=1
    done
    if [[ -n "$port" && "$found" -eq 0 ]]; then
        die "no server of this script listens on port $port"
    fi
}

case "${1:-}" in
start) start ;;
stop) stop "${2:-}" ;;
*)
    echo "usage: $0 start | stop [URL]" >&2
    exit 2
    ;;
esac
