// Text helpers for values read from stored files and server answers. Texts are
// UTF-8 bytes; letter case is folded for ASCII letters only.
#pragma once

#include <cstdint>
#include <string>

// Drops control characters and blanks (bytes up to ' ') at both ends.
std::string TrimText(const std::string& S);
// ASCII letters to lower case; every other byte unchanged (so lengths match).
std::string LowerText(std::string S);
bool SameText(const std::string& A, const std::string& B);

// A decimal integer with an optional sign and nothing else around it; false
// when S is not one or does not fit 32 bits.
bool TryStrToInt(const std::string& S, int32_t& Out);
int32_t StrToIntDef(const std::string& S, int32_t Def);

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

// Value with exactly Decimals digits after a "." (never the locale's
// separator), e.g. FixedText(42.7, 2) = "42.70", FixedText(0, 1) = "0.0".
std::string FixedText(double Value, int Decimals);
// Numbers in FFmpeg filter arguments and seek positions: at most two decimals,
// rounded, no trailing zeros, always '.' as separator (117.5, 12, 3.14).
std::string FilterNumber(double Value);
