// Starting with the desktop session: the XDG autostart entry
// $XDG_CONFIG_HOME/autostart/ridizidaze.desktop (default ~/.config/autostart),
// which the session starts at login.
#pragma once

#include <string>
#include <vector>

std::string AutostartEntryPath();

// The Exec line for a command: each argument quoted as the desktop entry
// format asks ("..." with \", \`, \$ and \\ inside, % doubled). False when an
// argument cannot be written there (a line break or another control byte).
bool AutostartExecLine(const std::vector<std::string>& Args, std::string& Exec);

// Writes the entry (creating its folder) with this Exec line, replacing the
// file atomically. False with Err on failure.
bool WriteAutostartEntry(const std::string& Exec, std::string& Err);
// The Exec line of the entry; false when there is no entry.
bool ReadAutostartExec(std::string& Exec);
// Removes the entry. Returns false when there was none (Err empty) or it
// could not be removed (Err says why).
bool RemoveAutostartEntry(std::string& Err);
