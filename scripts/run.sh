#!/usr/bin/env bash
# Installs what is missing, builds, and starts the relay on port 3334 with ./db and
# ./users.json. Settings come from the environment (see README.md); when DOMAIN,
# RELAY_NAME or RELAY_PUBKEY is not given, a demo configuration fills them in, with a root
# key pair made once and kept in ./demo-root.key (readable only by its owner).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh run
scripts/build.sh release --target tiervale

if [ -z "${DOMAIN+x}" ] || [ -z "${RELAY_NAME+x}" ] || [ -z "${RELAY_PUBKEY+x}" ]; then
  keyfile=./demo-root.key
  if [ ! -s "$keyfile" ]; then
    (umask 077 && openssl rand -hex 32 > "$keyfile")
  fi
  chmod 600 "$keyfile"
  # The x-only public key is the x coordinate of the secret key's point: build the key's
  # DER form around the secret and let openssl print the point.
  secret=$(tr -d ' \n' < "$keyfile")
  der="302e0201010420${secret}a00706052b8104000a"
  pub=$(printf "$(printf '%s' "$der" | sed 's/../\\x&/g')" \
        | openssl ec -inform DER -text -noout 2>/dev/null \
        | awk '/^pub:/{p=1;next} /^[A-Z]/{p=0} p' | tr -d ' :\n')
  export DOMAIN="${DOMAIN-localhost:3334}"
  export RELAY_NAME="${RELAY_NAME-tiervale demo}"
  export RELAY_DESCRIPTION="${RELAY_DESCRIPTION-a demo community relay}"
  export RELAY_PUBKEY="${RELAY_PUBKEY-${pub:2:64}}"
  echo "demo configuration: root key $RELAY_PUBKEY; its secret key is in $(realpath "$keyfile")"
fi

exec ./build/tiervale
