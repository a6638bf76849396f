// Where the program's files live.
//
// The executable's folder holds the program (and possibly FFmpeg); the data
// folder holds the profile, playlists, slot files and logs. Both are returned
// with a trailing '/'.
#pragma once

#include <cstdint>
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
// errors are ignored (logs must never stop the program). A file that has
// reached the log size limit is first renamed to its rotated name (replacing
// the older one), so a log never holds much more than the limit and one old
// file is kept.
void AppendTextLine(const std::string& Path, const std::string& Line);

// "dir/name.1.ext" for "dir/name.ext" ("name.1" without an extension).
std::string RotatedLogName(const std::string& Path);

// The size at which a log is rotated: RIDIZIDAZE_LOG_LIMIT (bytes, at least
// 1024) when set, else 10 MB. SetLogSizeLimit replaces it (0: back to that).
uint64_t LogSizeLimit();
void SetLogSizeLimit(uint64_t Bytes);

bool FileExists(const std::string& Path);      // a regular file (or link to one)
bool DirectoryExists(const std::string& Path); // a folder (or link to one)
// Creates the folder and every missing parent; true when it exists afterwards.
bool ForceDirectories(const std::string& Path);

// The file a link points at (the link itself keeps pointing there when the
// file is replaced); Path itself when it is not a link.
std::string ResolveLinkTarget(const std::string& Path);
// Writes Text to a new file beside Path (permissions Mode), flushes it to disk
// and renames it over Path, so a crash or a full disk leaves either the old or
// the new file, never a truncated one. Returns 0, or the errno of the failure
// (the temporary file is removed then).
int ReplaceFileText(const std::string& Path, const std::string& Text, unsigned Mode);
// The whole file into Text; false when it cannot be read.
bool ReadFileText(const std::string& Path, std::string& Text);
