#pragma once
// A GNOME Keyring of the test's own, unlocked with a test password, in a
// private D-Bus session: main re-runs the test program under
// dbus-run-session with a fresh home folder, starts the keyring daemon
// there, runs the tests and ends the daemon again.

#include <string>

namespace printer_pair_testing {

// Call from main with the function that runs the tests; returns the status.
int run_with_private_keyring(int argc, char** argv, int (*tests)(int, char**));

// Empty when the private keyring is there; else why not (tests skip).
std::string keyring_unavailable();

}  // namespace printer_pair_testing
