// Where the program's files live.
//
// The executable's folder holds the program (and possibly FFmpeg); the data
// folder holds the profile, playlists, slot files and logs. Both are returned
// with a trailing '/'.
#pragma once

#include <string>

std::string ExeFolder();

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

// The file name of a path without its folder ("/a/b.mp3" -> "b.mp3"), and
// without its extension as well ("/a/b.mp3" -> "b").
std::string FileNamePart(const std::string& Path);
std::string FileTitlePart(const std::string& Path);
// Path made absolute against the current folder ("." and ".." resolved);
// unchanged when it cannot be.
std::string ExpandFileName(const std::string& Path);

// The file a symbolic link at Path points to; Path itself when it is no link.
std::string LinkTarget(const std::string& Path);

// Replaces the file at Path (or the file a link at Path points to) with Text:
// written to a new owner-only file beside it, flushed to disk and renamed
// over it, so a crash or a full disk leaves either the old or the new file,
// never a truncated one. False with ErrNo set when it could not be written.
bool ReplaceFileAtomically(const std::string& Path, const std::string& Text, int& ErrNo);

bool FileExists(const std::string& Path);      // a regular file (or link to one)
bool DirectoryExists(const std::string& Path); // a folder (or link to one)
// Creates the folder and every missing parent; true when it exists afterwards.
bool ForceDirectories(const std::string& Path);
