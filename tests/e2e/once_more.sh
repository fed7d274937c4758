#!/usr/bin/env bash
# once_more.sh SCRIPT ARGS...: runs an end-to-end script, and once more when it fails. The window
# tests depend on a private Xvfb and Mesa's software renderer as much as on the launcher; a
# sanitizer build late in a long run has, rarely, not shown its window in time. Both attempts'
# output stays in the log, so a failure that only a second attempt hides is still seen there.
# A skip (77) is passed on at once.
"$@"
status=$?
if [ "$status" -ne 0 ] && [ "$status" -ne 77 ]; then
  echo "once_more: $(basename "$1") failed with exit status $status; running it once more" >&2
  "$@"
  status=$?
fi
exit "$status"
