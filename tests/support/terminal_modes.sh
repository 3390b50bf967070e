# The console keyboard's settings as seen from outside the program, for the shell harnesses
# (sourced): a key sent before the program has switched its terminal is read in line mode
# (echoed, held until Enter), so a harness sends keys once this holds.
# shellcheck shell=bash

# single_keys_on TTY: the program's settings are on TTY: line mode and output flow control
# both off (an interactive shell's line editor turns line mode off too, but keeps flow
# control).
single_keys_on() {
    local settings
    settings=$(stty -F "$1" -a 2>/dev/null) &&
        grep -qw -- -icanon <<<"$settings" && grep -qw -- -ixon <<<"$settings"
}
