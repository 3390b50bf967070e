# The console's texts exactly as the program writes them, for the shell harnesses (sourced);
# tests/support/console_texts.h holds the same texts for the C++ tests. Both are intended as
# they stand: the short menu has no line for r (which keeps working), and the message of x
# says "Ferquency" where that of z says "Frequency".
# shellcheck shell=bash disable=SC2034
start_menu=$'\n[z] Noise Freq Down, [x] Noise Freq Up\n[n] Step-Size  Down, [m] Step-Size  Up\n[j] ANC Update <=> Fix\n[r] Update Direction normal/reverse\n[space] ANC on/off\n[Enter] Stop\n\n'
short_menu=$'\n\n[z] Noise Freq Down, [x] Noise Freq Up\n[n] Step-Size  Down, [m] Step-Size  Up\n[j] ANC Update <=> Fix\n[space] ANC on/off\n[Enter] Stop\n\n'

# freq_down_message HZ, freq_up_message HZ: the message of z and that of x, without the
# trailing line feed (command substitution would drop it).
freq_down_message() { printf 'Frequency = %5d[Hz]' "$1"; }
freq_up_message() { printf 'Ferquency = %5d[Hz]' "$1"; }

# x pressed once from the initial 200 Hz.
freq_up_250=$(freq_up_message 250)$'\n'
