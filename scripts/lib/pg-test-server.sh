# Sourced by scripts/test: a throw-away PostgreSQL server for the results
# database tests, in a temporary folder, on 127.0.0.1 and a free port.
#
#   lidar_pg_start   starts it and exports LIDAR_TEST_PG_URL (postgresql://...);
#                    stops it again when the shell exits. Without the server
#                    binaries it prints one line and leaves the variable unset,
#                    and the PostgreSQL tests are skipped.
#   lidar_pg_stop    stops the server and removes its folder.
#
# The server never runs as root: as root it runs as the "postgres" user the
# Debian package creates.

LIDAR_PG_DIR=""
LIDAR_PG_BIN=""
LIDAR_PG_AS=()

lidar_pg_start() {
  local bin
  bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
  if [ -z "$bin" ] || [ ! -x "$bin/initdb" ] || [ ! -x "$bin/pg_ctl" ]; then
    echo "PostgreSQL server not installed (no /usr/lib/postgresql/*/bin/initdb): the PostgreSQL results-database tests are skipped"
    return 0
  fi
  LIDAR_PG_BIN=$bin
  LIDAR_PG_AS=()
  if [ "$(id -u)" -eq 0 ]; then
    if ! id postgres >/dev/null 2>&1; then
      echo "no 'postgres' user to run the PostgreSQL test server as: the PostgreSQL results-database tests are skipped"
      return 0
    fi
    LIDAR_PG_AS=(runuser -u postgres --)
  fi

  LIDAR_PG_DIR=$(mktemp -d "${TMPDIR:-/tmp}/lidar-pg.XXXXXX")
  trap lidar_pg_stop EXIT
  [ ${#LIDAR_PG_AS[@]} -gt 0 ] && chown postgres: "$LIDAR_PG_DIR"
  chmod 700 "$LIDAR_PG_DIR"

  # Local socket connections (only the server's user reaches the folder) are
  # trusted for setting up; TCP connections need the role's password.
  if ! "${LIDAR_PG_AS[@]}" "$bin/initdb" -D "$LIDAR_PG_DIR/data" -U lidar_admin --auth-local=trust \
         --auth-host=scram-sha-256 --no-sync >"$LIDAR_PG_DIR/initdb.log" 2>&1; then
    echo "PostgreSQL test server: initdb failed (tests skipped):"; tail -n 5 "$LIDAR_PG_DIR/initdb.log"
    lidar_pg_stop; return 0
  fi

  local port started=0 try
  for try in 1 2 3 4 5; do
    port=$((20000 + RANDOM % 30000))
    if "${LIDAR_PG_AS[@]}" "$bin/pg_ctl" -D "$LIDAR_PG_DIR/data" -l "$LIDAR_PG_DIR/server.log" -w -t 30 \
         -o "-c listen_addresses=127.0.0.1 -c port=$port -c unix_socket_directories=$LIDAR_PG_DIR -c fsync=off" \
         start >/dev/null 2>&1; then
      started=1; break
    fi
  done
  if [ "$started" != 1 ]; then
    echo "PostgreSQL test server did not start (tests skipped):"; tail -n 5 "$LIDAR_PG_DIR/server.log" 2>/dev/null
    lidar_pg_stop; return 0
  fi

  local password
  password=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
  if ! "${LIDAR_PG_AS[@]}" "$bin/psql" -q -v ON_ERROR_STOP=1 -h "$LIDAR_PG_DIR" -p "$port" -U lidar_admin \
         -d postgres >/dev/null 2>"$LIDAR_PG_DIR/psql.log" <<SQL
CREATE ROLE lidar_test LOGIN PASSWORD '$password';
CREATE DATABASE lidar_test OWNER lidar_test;
SQL
  then
    echo "PostgreSQL test server: creating the test role failed (tests skipped):"; cat "$LIDAR_PG_DIR/psql.log"
    lidar_pg_stop; return 0
  fi
  export LIDAR_TEST_PG_URL="postgresql://lidar_test:$password@127.0.0.1:$port/lidar_test"
  echo "PostgreSQL test server on 127.0.0.1:$port ($LIDAR_PG_DIR)"
}

lidar_pg_stop() {
  unset LIDAR_TEST_PG_URL
  [ -n "$LIDAR_PG_DIR" ] || return 0
  if [ -f "$LIDAR_PG_DIR/data/postmaster.pid" ]; then
    "${LIDAR_PG_AS[@]}" "$LIDAR_PG_BIN/pg_ctl" -D "$LIDAR_PG_DIR/data" -m immediate -w stop >/dev/null 2>&1 || true
  fi
  rm -rf "$LIDAR_PG_DIR"
  LIDAR_PG_DIR=""
}
