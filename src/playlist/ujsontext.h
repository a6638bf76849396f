// The text rules of the playlist, library and file-system documents and
// files: their escaping, the reading of a quoted value, and the way file
// names that are not valid UTF-8 travel through them.
//
// File names on Linux are bytes. A byte that is not part of valid UTF-8 is
// written as the private-use character U+F700 + byte (U+F780..U+F7FF), and the
// bytes of a name that really holds one of those characters are written the
// same way, so every document stays valid UTF-8 JSON and reading the text back
// (JsonUnesc, or NameFromText for what the web UI sends) gives the very bytes
// of the name.
#pragma once

#include "base/utext.h" // NameFromText, NameToText

#include <cstddef>
#include <string>

// "\" and '"' escaped, CR and LF as \r and \n (a name may hold them), other
// control bytes as \u00XY, and bytes outside valid UTF-8 as described above.
std::string JsonEsc(const std::string& S);
// Undoes JsonEsc: "\x" gives x, the JSON escapes \b \f \n \r \t and \uXXXX
// (surrogate pairs included) their characters, and the private-use
// characters U+F780..U+F7FF their bytes.
std::string JsonUnesc(const std::string& S);
// The raw text of a quoted value that starts at From: up to the first '"'
// not preceded by an odd number of backslashes (or the end). End is set to
// the closing quotation mark (or the text's size).
std::string QuotedValueAt(const std::string& Text, size_t From, size_t& End);
// The decoded value of the first "Key":"..." of Text; Default when absent.
std::string JsonTextValue(const std::string& Text, const std::string& Key, const std::string& Default);
