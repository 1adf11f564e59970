#!/usr/bin/env bash
# Runs a command with a throwaway PostgreSQL server on loopback:
#   scripts/pg-test.sh ctest --output-on-failure
# The command sees KALVEROSTIN_PG_URL=postgresql://user:password@127.0.0.1:port/db.
# With openssl, the server also speaks TLS with a certificate for "localhost"
# from a private CA, and a second user may only connect over TLS:
# KALVEROSTIN_PG_TLS_URL=postgresql://user:password@localhost:port/db and
# KALVEROSTIN_PG_CA (the CA's certificate, for sslrootcert). A user with
# rights on tables only: KALVEROSTIN_PG_LP_URL, its database made by the
# tests through KALVEROSTIN_PSQL as KALVEROSTIN_PG_ADMIN (a libpq conninfo).
# The server and its data are removed afterwards, whatever the command did.
# Without the postgresql package the command still runs, without the URL.
set -uo pipefail

if [ $# -eq 0 ]; then
  echo "uso: $0 orden [argumentos...]" >&2
  exit 2
fi

bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
if [ -z "$bin" ] || [ ! -x "$bin/initdb" ]; then
  echo "pg-test: PostgreSQL no está instalado; las pruebas de PostgreSQL se omitirán." >&2
  exec "$@"
fi

dir=$(mktemp -d /tmp/kalverostin-pg.XXXXXX)
chmod 755 "$dir"
# The server refuses to run as root: as root it runs as the postgres user.
como=()
if [ "$(id -u)" -eq 0 ]; then
  chown postgres: "$dir"
  como=(runuser -u postgres --)
fi

parar() {
  if [ -f "$dir/datos/postmaster.pid" ]; then
    "${como[@]}" "$bin/pg_ctl" -D "$dir/datos" -m immediate -w stop >/dev/null 2>&1
  fi
  rm -rf "$dir"
}
trap parar EXIT
trap 'exit 130' INT TERM

usuario=kalverostin
clave="Pr-$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')"
echo "$clave" >"$dir/clave"
[ ${#como[@]} -gt 0 ] && chown postgres: "$dir/clave"

if ! "${como[@]}" "$bin/initdb" -D "$dir/datos" -U postgres --auth-local=trust --auth-host=scram-sha-256 \
     -E UTF8 --locale=C.UTF-8 >"$dir/initdb.log" 2>&1; then
  cat "$dir/initdb.log" >&2
  echo "pg-test: initdb ha fallado." >&2
  exit 1
fi

# A private CA and a server certificate for "localhost" only (not for
# 127.0.0.1, so the same server under its address fails verify-full).
tls=()
if command -v openssl >/dev/null; then
  mkdir "$dir/tls"
  if (cd "$dir/tls" \
      && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
           -subj "/CN=kalverostin-pruebas-ca" -keyout ca.key -out ca.crt \
      && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
           -subj "/CN=localhost" -keyout servidor.key -out servidor.csr \
      && printf 'subjectAltName=DNS:localhost\n' >ext.cnf \
      && openssl x509 -req -in servidor.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 \
           -extfile ext.cnf -out servidor.crt) >"$dir/tls.log" 2>&1; then
    chmod 600 "$dir/tls/servidor.key"
    [ ${#como[@]} -gt 0 ] && chown -R postgres: "$dir/tls"
    tls=(-c ssl=on -c "ssl_cert_file=$dir/tls/servidor.crt" -c "ssl_key_file=$dir/tls/servidor.key")
    # The first matching line wins: this user only over TLS.
    { printf 'hostssl all %s_tls 127.0.0.1/32 scram-sha-256\n' "$usuario"
      printf 'hostnossl all %s_tls all reject\n' "$usuario"
      cat "$dir/datos/pg_hba.conf"; } >"$dir/pg_hba.nuevo"
    cat "$dir/pg_hba.nuevo" >"$dir/datos/pg_hba.conf"
  else
    cat "$dir/tls.log" >&2
    echo "pg-test: no se pudo crear el certificado; las pruebas de TLS se omitirán." >&2
  fi
else
  echo "pg-test: falta openssl; las pruebas de TLS se omitirán." >&2
fi

# A free port below the ephemeral range (a client socket may hold one there
# without listening); the next one is tried when the server cannot bind.
puerto=25432
arrancado=0
for _ in $(seq 20); do
  while (exec 3<>"/dev/tcp/127.0.0.1/$puerto") 2>/dev/null; do
    puerto=$((puerto + 1))
  done
  if "${como[@]}" "$bin/pg_ctl" -D "$dir/datos" -l "$dir/servidor.log" -w -t 60 start \
       -o "-p $puerto -c listen_addresses=127.0.0.1 -c unix_socket_directories=$dir -c fsync=off ${tls[*]}" >/dev/null 2>&1; then
    arrancado=1
    break
  fi
  puerto=$((puerto + 1))
done
if [ $arrancado -ne 1 ]; then
  cat "$dir/servidor.log" >&2
  echo "pg-test: el servidor PostgreSQL no arranca." >&2
  exit 1
fi

psql=("${como[@]}" "$bin/psql" -h "$dir" -p "$puerto" -U postgres -v ON_ERROR_STOP=1 -q)
if ! "${psql[@]}" -d postgres -c "CREATE ROLE $usuario LOGIN PASSWORD '$clave'" \
   || ! "${psql[@]}" -d postgres -c "CREATE DATABASE $usuario OWNER $usuario"; then
  echo "pg-test: no se puede crear el usuario o la base de datos." >&2
  exit 1
fi

export KALVEROSTIN_PG_URL="postgresql://$usuario:$clave@127.0.0.1:$puerto/$usuario"
# An account with rights on the tables only; its database is the tests' to
# make, as the administrator, with psql.
if ! "${psql[@]}" -d postgres -c "CREATE ROLE ${usuario}_lp LOGIN PASSWORD '$clave'"; then
  echo "pg-test: no se puede crear el usuario sin privilegios." >&2
  exit 1
fi
export KALVEROSTIN_PG_LP_URL="postgresql://${usuario}_lp:$clave@127.0.0.1:$puerto/${usuario}_lp"
export KALVEROSTIN_PG_ADMIN="host=$dir port=$puerto user=postgres" KALVEROSTIN_PSQL="$bin/psql"
if [ ${#tls[@]} -gt 0 ]; then
  if ! "${psql[@]}" -d postgres -c "CREATE ROLE ${usuario}_tls LOGIN PASSWORD '$clave'" \
     || ! "${psql[@]}" -d postgres -c "CREATE DATABASE ${usuario}_tls OWNER ${usuario}_tls"; then
    echo "pg-test: no se puede crear el usuario de TLS." >&2
    exit 1
  fi
  export KALVEROSTIN_PG_TLS_URL="postgresql://${usuario}_tls:$clave@localhost:$puerto/${usuario}_tls"
  export KALVEROSTIN_PG_CA="$dir/tls/ca.crt"
fi
"$@"
