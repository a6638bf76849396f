/*
 * Converts text between UTF-8 and Latin-1. Utf8ToLatin1 walks the input with DecodeOne: code
 * points below U+0100 become one byte, higher ones are found by binary search in Nearest and
 * replaced by that entry's text, and anything else becomes "?". Bytes that start no well-formed
 * sequence are copied unchanged, so Latin-1 text passed in by mistake comes out as it went in.
 * Latin1ToUtf8 goes the other way, one byte at a time.
 */
#include "base/ucharset.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace {

struct TNear {
    char32_t Code;
    const char* Latin1; // UTF-8 source text of the replacement, all of it below U+0100
};

// Sorted by code. Letters of the Latin Extended-A block and the punctuation
// that word processors put into titles.
const TNear Nearest[] = {
    {0x0100, "A"},  {0x0101, "a"},  {0x0102, "A"},   {0x0103, "a"},   {0x0104, "A"},  {0x0105, "a"},
    {0x0106, "C"},  {0x0107, "c"},  {0x0108, "C"},   {0x0109, "c"},   {0x010A, "C"},  {0x010B, "c"},
    {0x010C, "C"},  {0x010D, "c"},  {0x010E, "D"},   {0x010F, "d"},   {0x0110, "D"},  {0x0111, "d"},
    {0x0112, "E"},  {0x0113, "e"},  {0x0114, "E"},   {0x0115, "e"},   {0x0116, "E"},  {0x0117, "e"},
    {0x0118, "E"},  {0x0119, "e"},  {0x011A, "E"},   {0x011B, "e"},   {0x011C, "G"},  {0x011D, "g"},
    {0x011E, "G"},  {0x011F, "g"},  {0x0120, "G"},   {0x0121, "g"},   {0x0122, "G"},  {0x0123, "g"},
    {0x0124, "H"},  {0x0125, "h"},  {0x0126, "H"},   {0x0127, "h"},   {0x0128, "I"},  {0x0129, "i"},
    {0x012A, "I"},  {0x012B, "i"},  {0x012C, "I"},   {0x012D, "i"},   {0x012E, "I"},  {0x012F, "i"},
    {0x0130, "I"},  {0x0131, "i"},  {0x0132, "IJ"},  {0x0133, "ij"},  {0x0134, "J"},  {0x0135, "j"},
    {0x0136, "K"},  {0x0137, "k"},  {0x0139, "L"},   {0x013A, "l"},   {0x013B, "L"},  {0x013C, "l"},
    {0x013D, "L"},  {0x013E, "l"},  {0x013F, "L"},   {0x0140, "l"},   {0x0141, "L"},  {0x0142, "l"},
    {0x0143, "N"},  {0x0144, "n"},  {0x0145, "N"},   {0x0146, "n"},   {0x0147, "N"},  {0x0148, "n"},
    {0x014C, "O"},  {0x014D, "o"},  {0x014E, "O"},   {0x014F, "o"},   {0x0150, "Ö"},  {0x0151, "ö"},
    {0x0152, "OE"}, {0x0153, "oe"}, {0x0154, "R"},   {0x0155, "r"},   {0x0156, "R"},  {0x0157, "r"},
    {0x0158, "R"},  {0x0159, "r"},  {0x015A, "S"},   {0x015B, "s"},   {0x015C, "S"},  {0x015D, "s"},
    {0x015E, "S"},  {0x015F, "s"},  {0x0160, "S"},   {0x0161, "s"},   {0x0162, "T"},  {0x0163, "t"},
    {0x0164, "T"},  {0x0165, "t"},  {0x0166, "T"},   {0x0167, "t"},   {0x0168, "U"},  {0x0169, "u"},
    {0x016A, "U"},  {0x016B, "u"},  {0x016C, "U"},   {0x016D, "u"},   {0x016E, "U"},  {0x016F, "u"},
    {0x0170, "Ü"},  {0x0171, "ü"},  {0x0172, "U"},   {0x0173, "u"},   {0x0174, "W"},  {0x0175, "w"},
    {0x0176, "Y"},  {0x0177, "y"},  {0x0178, "Y"},   {0x0179, "Z"},   {0x017A, "z"},  {0x017B, "Z"},
    {0x017C, "z"},  {0x017D, "Z"},  {0x017E, "z"},   {0x0192, "f"},   {0x02C6, "^"},  {0x02DC, "~"},
    {0x2010, "-"},  {0x2011, "-"},  {0x2012, "-"},   {0x2013, "-"},   {0x2014, "-"},  {0x2015, "-"},
    {0x2018, "'"},  {0x2019, "'"},  {0x201A, "'"},   {0x201B, "'"},   {0x201C, "\""}, {0x201D, "\""},
    {0x201E, "\""}, {0x201F, "\""}, {0x2022, "·"},   {0x2026, "..."}, {0x2032, "'"},  {0x2033, "\""},
    {0x2039, "<"},  {0x203A, ">"},  {0x20AC, "EUR"}, {0x2122, "TM"},
};

// One UTF-8 sequence at S[I]: its code point and length; false (Len 1) for a
// byte that does not start a well-formed sequence.
bool DecodeOne(const std::string& S, size_t I, char32_t& Code, size_t& Len) {
    const auto B = [&](size_t K) { return static_cast<unsigned char>(S[K]); };
    const unsigned char C = B(I);
    Len = 1;
    if (C < 0x80) {
        Code = C;
        return true;
    }
    // The lead byte sets the sequence length N and the smallest code point Min that length may
    // carry. For example, C3 A9 gives (0x03 << 6) | 0x29 = 0xE9, which is at least 0x80 and so is
    // accepted.
    size_t N;
    char32_t Min;
    if ((C & 0xE0) == 0xC0) {
        N = 2, Code = C & 0x1F, Min = 0x80;
    } else if ((C & 0xF0) == 0xE0) {
        N = 3, Code = C & 0x0F, Min = 0x800;
    } else if ((C & 0xF8) == 0xF0) {
        N = 4, Code = C & 0x07, Min = 0x10000;
    } else {
        return false;
    }
    // A sequence cut short by the end of the string fails here, before any continuation byte past
    // the end is read.
    if (I + N > S.size()) return false;
    for (size_t K = 1; K < N; ++K) {
        if ((B(I + K) & 0xC0) != 0x80) return false;
        Code = (Code << 6) | (B(I + K) & 0x3F);
    }
    // The Min check rejects overlong forms such as C0 80. UTF-16 surrogates and values above
    // U+10FFFF are also refused, so they fall back to the byte-by-byte copy.
    if (Code < Min || Code > 0x10FFFF || (Code >= 0xD800 && Code <= 0xDFFF)) return false;
    Len = N;
    return true;
}

} // namespace

std::string Utf8ToLatin1(const std::string& S) {
    std::string Out;
    Out.reserve(S.size());
    for (size_t I = 0; I < S.size();) {
        char32_t Code;
        size_t Len;
        // On failure Len stays 1, so only the offending byte is copied and decoding resumes at the
        // next one.
        if (!DecodeOne(S, I, Code, Len)) {
            Out += S[I++];
            continue;
        }
        I += Len;
        if (Code < 0x100) {
            Out += static_cast<char>(Code);
            continue;
        }
        // lower_bound needs Nearest sorted by Code. An unsorted entry would be missed and its
        // character would turn into "?".
        const auto It = std::lower_bound(std::begin(Nearest), std::end(Nearest), Code,
                                         [](const TNear& N, char32_t C) { return N.Code < C; });
        // The replacement texts are UTF-8 with every code point below U+0100, so the recursive
        // call returns their Latin-1 bytes. For example, U+0150 maps to "Ö", which becomes the
        // single byte 0xD6.
        Out += It != std::end(Nearest) && It->Code == Code ? Utf8ToLatin1(It->Latin1) : std::string("?");
    }
    return Out;
}

std::string Latin1ToUtf8(const std::string& S) {
    std::string Out;
    Out.reserve(S.size());
    for (const unsigned char C : S) {
        if (C < 0x80) {
            Out += static_cast<char>(C);
        } else {
            // Each byte of 0x80 or above becomes a two-byte sequence. For example, 0xE9 becomes
            // 0xC0 | 0x03 = 0xC3 followed by 0x80 | 0x29 = 0xA9.
            Out += static_cast<char>(0xC0 | (C >> 6));
            Out += static_cast<char>(0x80 | (C & 0x3F));
        }
    }
    return Out;
}
