// File-system browsing for the web UI: the places to start from ("drives")
// and the content of one folder (sub-folders and audio files only), as ready
// JSON documents. Names that are not valid UTF-8 keep the documents valid
// (ujsontext.h). The native file and folder dialogs live with the desktop.
#pragma once

#include "platform/upaths.h"

#include <functional>
#include <string>
#include <vector>

// {"path":"","parent":"","items":[{"name":"/","path":"/","kind":"drive"},...]}
std::string FsListDrivesJson();
// The folder document {"ok":true,"path":...,"parent":...,"items":[...]} with
// its folders first, then its audio files with their sizes, each group in the
// order a file manager shows (FsSortedEntries); the drives document for an empty path, "\" or
// "drives"; {"ok":false,"error":"pasta nao encontrada",...} for a path that
// names no folder.
std::string FsListDirJson(const std::string& APath);
std::string FsJsonEscape(const std::string& S);
bool FsIsAudioExt(const std::string& Ext);

// The entries of a folder but "." and "..", in the order a file manager shows
// them (NaturalLess: letter case aside, numbers by value), folders and files
// alike; empty when it cannot be read. Sizes as ForEachDirEntry reads them.
std::vector<TDirEntry>
FsSortedEntries(const std::string& Dir,
                const std::function<bool(const std::string& Name)>& WantSize = nullptr);
