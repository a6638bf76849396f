// Text helpers for values read from stored files and server answers. Texts are
// UTF-8 bytes; letter case is folded for ASCII letters only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Drops control characters and blanks (bytes up to ' ') at both ends.
std::string TrimText(const std::string& S);
// ASCII letters to lower case; every other byte unchanged (so lengths match).
std::string LowerText(std::string S);
std::string UpperText(std::string S);
bool SameText(const std::string& A, const std::string& B);

// A decimal integer with an optional sign and nothing else around it; false
// when S is not one or does not fit 32 bits.
bool TryStrToInt(const std::string& S, int32_t& Out);
int32_t StrToIntDef(const std::string& S, int32_t Def);

// The value of a hexadecimal digit (either letter case); -1 for any other byte.
int HexDigitValue(char C);
// Percent-decodes S ("%41" gives "A"; a "%" not followed by two hex digits
// stays). With PlusIsSpace, "+" gives a blank (the form encoding of queries).
std::string PercentDecode(const std::string& S, bool PlusIsSpace);
// Percent-encoding of every byte but A-Z a-z 0-9 - . _ ~ (URL parts, the
// credentials of a source address, the SHOUTcast administration password).
std::string UrlEncode(const std::string& S);

// True when What occurs in S.
bool Contains(const std::string& S, const std::string& What);
// S with every occurrence of From (left to right, not overlapping) replaced
// by To; in one pass, so the time grows with the length of S only.
std::string ReplaceAll(const std::string& S, const std::string& From, const std::string& To);
// The part of Path after its last '/' (all of it without one).
std::string FileNamePart(const std::string& Path);
// The folder part of Path with its trailing '/' ("" without one).
std::string FolderPart(const std::string& Path);
// The file name without its folder and its last extension ("/a/b.c.mp3" ->
// "b.c"; "/a/.mp3" -> "").
std::string FileTitlePart(const std::string& Path);

// ---- File names as text ----------------------------------------------------
//
// File names on Linux are bytes. In a text that must be valid UTF-8 (JSON
// documents, log lines) a byte that is not part of valid UTF-8 is written as
// the private-use character U+F700 + byte (U+F780..U+F7FF), and so are the
// bytes of a name that really holds one of those characters; NameFromText
// gives the very bytes back.

// Length of the valid UTF-8 sequence that starts at S[I]; 0 when none does
// (the characters U+F780..U+F7FF count as not valid: they stand for bytes).
size_t Utf8SequenceAt(const std::string& S, size_t I);
// Appends the private-use character that stands for Byte.
void AppendByteChar(std::string& R, unsigned char Byte);
// S as valid UTF-8: every byte outside valid UTF-8 as its private-use character.
std::string NameToText(const std::string& S);
// The private-use characters U+F780..U+F7FF of a text as their bytes.
std::string NameFromText(const std::string& S);

// The order a file manager shows names in: ASCII and Latin-1 letters compared
// without their case, runs of digits by their value ("2" before "10", "02"
// right after "2"); names equal in that order fall back to their bytes.
bool NaturalLess(const std::string& A, const std::string& B);

// Value with exactly Decimals digits after a "." (never the locale's
// separator), e.g. FixedText(42.7, 2) = "42.70", FixedText(0, 1) = "0.0".
std::string FixedText(double Value, int Decimals);
// Numbers in FFmpeg filter arguments and seek positions: at most two decimals,
// rounded, no trailing zeros, always '.' as separator (117.5, 12, 3.14).
std::string FilterNumber(double Value);
