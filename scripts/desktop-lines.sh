#!/usr/bin/env bash
# The filter of the application's lines for the run's terminal, sourced by scripts/run-device.sh.
# desktop_lines SHOWN_LOGS: from the standard input to the standard error, the lines meant for
# the person at the desktop; the components' own timestamped log lines (and the lines an entry
# of theirs continues on, such as a dictionary it prints) stay out, with one line said when the
# local server could not be published. Read line by line as they come (awk would wait for a
# block of them).
desktop_lines() {
  local shown_logs=$1 line unpublished='' open='' closing
  local stamp='^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}[.:][0-9]{3} '
  while IFS= read -r line || [ -n "$line" ]; do
    if [[ $line =~ $stamp ]]; then
      if [ -z "$unpublished" ] && [[ $line == *"Failed to Publish Service"* ]]; then
        unpublished=1
        echo "run: the local server serves on port 8888 but is not published on the network" \
          "(publishing needs a running avahi-daemon); see $shown_logs/app.log"
      fi
      # An entry that opens a dictionary or a list goes on to the line that closes it.
      case $line in *"{" | *"(") open=${line: -1} ;; *) open= ;; esac
      continue
    fi
    # Its indented lines, then its closing one; any other line is the application's again.
    if [ -n "$open" ]; then
      case $line in [[:space:]]*) continue ;; esac
      closing=$open$line
      open=
      case $closing in "{}" | "()") continue ;; esac
    fi
    printf '%s\n' "$line"
  done >&2
}
