#!/bin/sh
# Runs a throw-away Dovecot IMAP server in the foreground: implicit TLS on 127.0.0.1:PORT, one
# user alice@example.test with the password secret1, Maildir and state under DIR (which must hold
# cert.pem and key.pem). Optional third argument: the capability line to announce instead of
# Dovecot's own (to take MOVE or UIDPLUS away). Optional fourth: more setting lines (such as
# "imap_max_line_length = 8192"), which may also reopen the namespace to change its mailboxes.
# Optional fifth: "inbox-prefix" lays the mailboxes out as servers that keep them all under the
# inbox do (prefix "INBOX.", separator ".", no special-use flags); a sixth names the mailboxes made
# there at login (default "Sent Trash Archive Drafts").
set -eu
d="$1" port="$2" caps="${3:-}" settings="${4:-}" layout="${5:-}"
under_inbox="${6:-Sent Trash Archive Drafts}"
mkdir -p "$d/run" "$d/state" "$d/mail"
chmod 755 "$d"
printf 'alice@example.test:{PLAIN}secret1::::::\n' > "$d/users"
# Each program started costs tens of milliseconds on a busy machine: ask once.
uid=$(id -u)
if [ "$uid" = 0 ]; then
  chown 65534:65534 "$d/mail"
  mailuser="uid=65534 gid=65534"
else
  mailuser="uid=$(id -u) gid=$(id -g)"
fi
{
  echo "protocols = imap"
  echo "listen = 127.0.0.1"
  echo "base_dir = $d/run"
  echo "state_dir = $d/state"
  echo "log_path = $d/dovecot.log"
  echo "ssl = required"
  echo "ssl_cert = <$d/cert.pem"
  echo "ssl_key = <$d/key.pem"
  echo "auth_mechanisms = plain login"
  echo "auth_failure_delay = 0"
  echo "login_trusted_networks = 127.0.0.0/8"
  if [ "$uid" != 0 ]; then
    echo "default_login_user = $(id -un)"
    echo "default_internal_user = $(id -un)"
    echo "default_internal_group = $(id -gn)"
  fi
  [ -n "$caps" ] && echo "imap_capability = $caps"
  echo "passdb {"
  echo "  driver = passwd-file"
  echo "  args = scheme=PLAIN username_format=%u $d/users"
  echo "}"
  echo "userdb {"
  echo "  driver = passwd-file"
  echo "  args = username_format=%u $d/users"
  echo "  default_fields = $mailuser home=$d/mail/%u"
  echo "}"
  echo "mail_location = maildir:~/Maildir"
  if [ "$layout" = inbox-prefix ]; then
    echo "namespace inbox {"
    echo "  inbox = yes"
    echo "  prefix = INBOX."
    echo "  separator = ."
    for box in $under_inbox; do
      echo "  mailbox $box {"
      echo "    auto = create"
      echo "  }"
    done
    echo "}"
  else
    echo "namespace inbox {"
    echo "  inbox = yes"
    echo "  separator = /"
    echo "  mailbox Sent {"
    echo "    special_use = \\Sent"
    echo "    auto = create"
    echo "  }"
    echo "  mailbox Drafts {"
    echo "    special_use = \\Drafts"
    echo "    auto = create"
    echo "  }"
    echo "  mailbox Archive {"
    echo "    special_use = \\Archive"
    echo "    auto = create"
    echo "  }"
    echo "  mailbox Trash {"
    echo "    special_use = \\Trash"
    echo "    auto = create"
    echo "  }"
    echo "}"
  fi
  # Processes kept waiting and used again: a login then costs no new program, which is most of
  # its time. Every mail user shares one uid, so an imap process may serve them in turn.
  echo "service imap-login {"
  echo "  service_count = 0"
  echo "  process_min_avail = 1"
  echo "  inet_listener imap {"
  echo "    port = 0"
  echo "  }"
  echo "  inet_listener imaps {"
  echo "    port = $port"
  echo "    ssl = yes"
  echo "  }"
  echo "}"
  echo "service imap {"
  echo "  service_count = 0"
  echo "  process_min_avail = 1"
  echo "}"
  # Room for every process above to ask at once, as Dovecot counts it for reused processes.
  echo "service auth {"
  echo "  client_limit = 1300"
  echo "}"
  # Last, so that a section given again (a mailbox of the namespace) changes what is above.
  if [ -n "$settings" ]; then printf '%s\n' "$settings"; fi
} > "$d/dovecot.conf"
# A listening socket handed over as descriptor 3 (LISTEN_FDS=1) is served instead of binding PORT
# anew; it names the process that may take it, which exec keeps.
[ -n "${LISTEN_FDS:-}" ] && export LISTEN_PID=$$
exec dovecot -F -c "$d/dovecot.conf"
