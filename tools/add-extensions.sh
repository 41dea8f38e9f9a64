#!/bin/bash
# Adds extensions to an installation, as rows of its tables, while its
# daemon is stopped (the daemon reads its tables at start): many at once, or
# from a script, the way the tests and the SIPp benchmarks seed theirs. The
# web pages add them one by one while the daemon runs.
#
#   tools/add-extensions.sh [-d DOMAIN] DIR NUMBER:PASSWORD ...
#   make extensions EXT="41:secret-41 42:secret-42"     (DIR is ./run)
#
# DOMAIN is "localhost" unless given; a directory the daemon never ran in
# gets it. A number the domain already has is refused, and so is an empty
# password. Then start the daemon again (make run).
set -euo pipefail

usage() {
  echo "usage: $0 [-d DOMAIN] DIR NUMBER:PASSWORD ..." >&2
  exit 2
}

DOMAIN=localhost
while getopts d: opt; do
  case $opt in
    d) DOMAIN=$OPTARG ;;
    *) usage ;;
  esac
done
shift $((OPTIND - 1))
[ $# -ge 2 ] || usage
DIR=$1
shift

die() { echo "$0: $*" >&2; exit 1; }

[[ $DOMAIN =~ ^[A-Za-z0-9.-]+$ ]] || die "\"$DOMAIN\" is not a domain name"
umask 077
mkdir -p "$DIR"
chmod 0700 "$DIR"
# The daemon holds this lock while it runs: rows written now would be
# overwritten by its own, or never read.
if [ -e "$DIR/tolmund.lock" ] && ! flock -n "$DIR/tolmund.lock" true; then
  die "the daemon is running in $DIR: stop it first (Ctrl-C, or kill its PID), then run this again"
fi

xml_escape() {
  local s=$1
  # "\&": bash puts the matched text for a bare "&" of the replacement.
  s=${s//&/\&amp;}; s=${s//</\&lt;}; s=${s//>/\&gt;}; s=${s//\"/\&quot;}; s=${s//\'/\&apos;}
  printf '%s' "$s"
}

# The text of one column of a row file.
column() { sed -n "s:.*<$2>\([^<]*\)</$2>.*:\1:p" "$1"; }

# The next free row id of a table: beyond its index and every row file.
next_id() {
  local t=$DIR/$1 n=1 f id
  [ -s "$t/index.txt" ] && n=$(tr -dc 0-9 < "$t/index.txt")
  [ -n "$n" ] || n=1
  for f in "$t"/*.xml; do
    [ -e "$f" ] || continue
    id=$(basename "$f" .xml)
    [[ $id =~ ^[0-9]+$ ]] && [ "$id" -ge "$n" ] && n=$((id + 1))
  done
  echo "$n"
}

# table, id, the row's columns as XML; written whole to a temporary file
# and renamed over, as the daemon writes its own.
put_row() {
  local t=$DIR/$1
  mkdir -p "$t"
  chmod 0700 "$t"
  printf '<?xml version="1.0" encoding="utf-8"?>\r\n<row>%s</row>' "$3" > "$t/.$2.xml.tmp"
  mv "$t/.$2.xml.tmp" "$t/$2.xml"
  local next=$(($2 + 1)) have
  have=""
  [ -s "$t/index.txt" ] && have=$(tr -dc 0-9 < "$t/index.txt")
  if [ -z "$have" ] || [ "$have" -lt "$next" ]; then
    printf '%d' "$next" > "$t/.index.txt.tmp"
    mv "$t/.index.txt.tmp" "$t/index.txt"
  fi
}

for t in domains domain_alias users user_alias extensions; do
  for f in "$DIR/$t"/*; do
    [ -e "$f" ] || continue
    case $(basename "$f") in
      *.xml|index.txt|*.bad) ;;
      *) die "$t holds rows this script cannot read ($(basename "$f")): add extensions through the web pages" ;;
    esac
  done
done

# The domain's id, through its alias; created when the directory has none.
domain=""
new_domain=""
for f in "$DIR"/domain_alias/*.xml; do
  [ -e "$f" ] || continue
  if [ "$(column "$f" name)" = "$DOMAIN" ]; then domain=$(column "$f" domain); break; fi
done
if [ -z "$domain" ]; then
  if compgen -G "$DIR/domains/*.xml" >/dev/null; then
    die "no domain \"$DOMAIN\" in $DIR"
  fi
  domain=$(next_id domains)
  new_domain=1
fi

# Everything is checked before anything is written: a refusal changes
# nothing.
declare -A asked=()
for pair in "$@"; do
  number=${pair%%:*}
  password=${pair#*:}
  [[ $pair == *:* ]] || die "\"$pair\" is not NUMBER:PASSWORD"
  [[ $number =~ ^[0-9]+$ ]] || die "\"$number\" is not an extension number (digits only)"
  [ -n "$password" ] || die "extension $number: the password is empty (the registrar refuses empty passwords)"
  [ -z "${asked[$number]:-}" ] || die "the number $number is given twice"
  asked[$number]=1
  for f in "$DIR"/user_alias/*.xml; do
    [ -e "$f" ] || continue
    if [ "$(column "$f" name)" = "$number" ] && [ "$(column "$f" domain)" = "$domain" ]; then
      die "the domain $DOMAIN already has the number $number"
    fi
  done
done

if [ -n "$new_domain" ]; then
  put_row domains "$domain" "<name>$DOMAIN</name>"
  put_row domain_alias "$(next_id domain_alias)" "<domain>$domain</domain><name>$DOMAIN</name>"
  echo "Created the domain $DOMAIN"
fi
for pair in "$@"; do
  number=${pair%%:*}
  password=${pair#*:}
  ext=$(next_id extensions)
  user=$(next_id users)
  alias=$(next_id user_alias)
  put_row extensions "$ext" "<password>$(xml_escape "$password")</password>"
  put_row user_alias "$alias" "<user>$user</user><domain>$domain</domain><name>$number</name><display>$number</display>"
  put_row users "$user" "<alias>$alias</alias><domain>$domain</domain><type>extensions</type><id>$ext</id>"
  echo "Added extension $number@$DOMAIN"
done
