// Where the program's files live.
//
// The executable's folder holds the program (and possibly FFmpeg); the data
// folder holds the profile, playlists, slot files and logs. Both are returned
// with a trailing '/'.
#pragma once

#include <string>

std::string ExeFolder();
// The full path of the running executable (empty when unknown).
std::string ExePath();

// The data folder chosen at start-up (SetDataFolder); until then the
// executable's folder.
std::string DataFolder();
void SetDataFolder(const std::string& Dir);

// --data-dir value if given, else RIDIZIDAZE_HOME, else the executable's folder
// when writable, else $XDG_DATA_HOME/ridizidaze (default ~/.local/share/ridizidaze).
std::string ChooseDataFolder(const std::string& CommandLineDir);

// S with a trailing '/' (an empty S gives "/").
std::string WithSlash(std::string S);

// Appends Line plus CR LF to the file (created when missing), in one write;
// errors are ignored (logs must never stop the program).
void AppendTextLine(const std::string& Path, const std::string& Line);

bool FileExists(const std::string& Path);      // a regular file (or link to one)
bool DirectoryExists(const std::string& Path); // a folder (or link to one)
// Creates the folder and every missing parent; true when it exists afterwards.
bool ForceDirectories(const std::string& Path);
