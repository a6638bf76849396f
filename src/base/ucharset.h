// Character sets of texts that leave the program for peers that do not speak
// UTF-8 (a SHOUTcast v1 server takes song titles as ISO-8859-1).
#pragma once

#include <string>

// S (UTF-8) in ISO-8859-1. Characters beyond it become their nearest
// Latin-1 form: typographic quotes and dashes their plain ones, the ellipsis
// three dots, letters of other Latin alphabets their base letter (ł → l,
// Š → S, œ → oe); anything else "?". Bytes that are not UTF-8 are taken as
// ISO-8859-1 already and kept.
std::string Utf8ToLatin1(const std::string& S);

// S (ISO-8859-1) in UTF-8.
std::string Latin1ToUtf8(const std::string& S);
