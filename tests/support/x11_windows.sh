# The launcher's windows on an X server, for the tests that drive it with
# xdotool (sourced by tests/support/host/host_lib.sh and the window scripts
# of tests/e2e/ and tests/scripts/). The splash and its messages carry one
# title, the game's name; a message is the window transient for another.

# x11_window_id TITLE_REGEX top|transient: the first visible window of that
# kind with a matching title; fails when there is none.
x11_window_id() {
  local w
  for w in $(xdotool search --onlyvisible --name "$1" 2>/dev/null); do
    if xprop -id "$w" WM_TRANSIENT_FOR 2>/dev/null | grep -q 'window id'; then
      [ "$2" = transient ] && { echo "$w"; return 0; }
    else
      [ "$2" = top ] && { echo "$w"; return 0; }
    fi
  done
  return 1
}

x11_visible_window() { [ -n "$(x11_window_id "$1" top)" ]; }
x11_visible_dialog() { [ -n "$(x11_window_id "$1" transient)" ]; }
