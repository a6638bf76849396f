// File-system browsing for the web UI: the places to start from ("drives")
// and the content of one folder (sub-folders and audio files only), as ready
// JSON documents. Names that are not valid UTF-8 keep the documents valid
// (ujsontext.h). The native file and folder dialogs live with the desktop.
#pragma once

#include <string>

// {"path":"","parent":"","items":[{"name":"/","path":"/","kind":"drive"},...]}
std::string FsListDrivesJson();
// The folder document {"ok":true,"path":...,"parent":...,"items":[...]} with
// its folders first, then its audio files with their sizes, each group in the
// file system's order; the drives document for an empty path, "\" or
// "drives"; {"ok":false,"error":"pasta nao encontrada",...} for a path that
// names no folder.
std::string FsListDirJson(const std::string& APath);
std::string FsJsonEscape(const std::string& S);
bool FsIsAudioExt(const std::string& Ext);
