#include "playlist/ujsontext.h"

#include "base/utext.h"

#include <cstdint>

namespace {

void AppendUtf8(std::string& R, uint32_t Cp) {
    if (Cp < 0x80) {
        R += static_cast<char>(Cp);
    } else if (Cp < 0x800) {
        R += static_cast<char>(0xC0 | (Cp >> 6));
        R += static_cast<char>(0x80 | (Cp & 0x3F));
    } else if (Cp < 0x10000) {
        R += static_cast<char>(0xE0 | (Cp >> 12));
        R += static_cast<char>(0x80 | ((Cp >> 6) & 0x3F));
        R += static_cast<char>(0x80 | (Cp & 0x3F));
    } else {
        R += static_cast<char>(0xF0 | (Cp >> 18));
        R += static_cast<char>(0x80 | ((Cp >> 12) & 0x3F));
        R += static_cast<char>(0x80 | ((Cp >> 6) & 0x3F));
        R += static_cast<char>(0x80 | (Cp & 0x3F));
    }
}

// Four hex digits at S[I]; -1 when they are not.
int32_t Hex4(const std::string& S, size_t I) {
    // Checks the bounds before reading, so an escape near the end of the text reports -1 instead
    // of reading past it.
    if (I + 4 > S.size()) return -1;
    int32_t V = 0;
    for (size_t K = 0; K < 4; ++K) {
        const int H = HexDigitValue(S[I + K]);
        if (H < 0) return -1;
        V = V * 16 + H;
    }
    return V;
}

} // namespace

std::string JsonEsc(const std::string& S) {
    std::string R;
    R.reserve(S.size() + 8);
    for (size_t I = 0; I < S.size();) {
        const char C = S[I];
        const unsigned char U = static_cast<unsigned char>(C);
        if (U >= 0x80) {
            // Utf8SequenceAt gives the length of a valid sequence at I, or 0 when there is none. A
            // byte that starts no valid sequence is written alone through AppendByteChar.
            const size_t Len = Utf8SequenceAt(S, I);
            if (Len == 0) {
                AppendByteChar(R, U);
                ++I;
            } else {
                R.append(S, I, Len);
                I += Len;
            }
            continue;
        }
        // Each byte below 0x80 produces exactly one piece of output, so the index moves on before
        // the choice is made.
        ++I;
        if (C == '\\')
            R += "\\\\";
        else if (C == '"')
            R += "\\\"";
        else if (C == '\r')
            R += "\\r";
        else if (C == '\n')
            R += "\\n";
        else if (U < 0x20 || U == 0x7f) {
            static const char HexDigits[] = "0123456789abcdef";
            R += "\\u00";
            R += HexDigits[U >> 4];
            R += HexDigits[U & 15];
        } else
            R += C;
    }
    return R;
}

std::string JsonUnesc(const std::string& S) {
    std::string R;
    R.reserve(S.size());
    for (size_t I = 0; I < S.size(); ++I) {
        // A backslash as the very last character is copied unchanged.
        if (S[I] != '\\' || I + 1 >= S.size()) {
            R += S[I];
            continue;
        }
        const char N = S[++I];
        switch (N) {
        case 'b':
            R += '\b';
            break;
        case 'f':
            R += '\f';
            break;
        case 'n':
            R += '\n';
            break;
        case 'r':
            R += '\r';
            break;
        case 't':
            R += '\t';
            break;
        case 'u': {
            // The hex digits start right after the 'u'. When they are not four hex digits, only
            // the 'u' is written: the backslash is dropped and the characters that follow are
            // copied on later turns of the loop.
            int32_t Cp = Hex4(S, I + 1);
            if (Cp < 0) {
                R += N;
                break;
            }
            I += 4;
            if (Cp >= 0xD800 && Cp <= 0xDBFF && I + 2 < S.size() && S[I + 1] == '\\' && S[I + 2] == 'u') {
                const int32_t Lo = Hex4(S, I + 3);
                if (Lo >= 0xDC00 && Lo <= 0xDFFF) {
                    Cp = 0x10000 + ((Cp - 0xD800) << 10) + (Lo - 0xDC00);
                    I += 6;
                }
            }
            if (Cp >= 0xD800 && Cp <= 0xDFFF) Cp = 0xFFFD; // a lone surrogate
            AppendUtf8(R, static_cast<uint32_t>(Cp));
            break;
        }
        default:
            R += N;
        }
    }
    // NameFromText turns the private-use characters U+F780..U+F7FF back into the bytes they stand
    // for.
    return NameFromText(R);
}

std::string QuotedValueAt(const std::string& Text, size_t From, size_t& End) {
    size_t P = From;
    for (;;) {
        P = Text.find('"', P);
        if (P == std::string::npos) {
            End = Text.size();
            break;
        }
        size_t Slashes = 0;
        // Counts the backslashes directly before the quotation mark, never looking back past From.
        // For example, in a\"b" the first quote has one backslash before it and is skipped; in
        // a\\" the quote has two and ends the value.
        while (P - Slashes > From && Text[P - Slashes - 1] == '\\')
            ++Slashes;
        if (Slashes % 2 == 0) {
            End = P;
            break;
        }
        ++P;
    }
    // Without a closing quotation mark, End is the text's size and the rest of the text is
    // returned.
    return Text.substr(From, End - From);
}

std::string JsonTextValue(const std::string& Text, const std::string& Key, const std::string& Default) {
    // Only the compact form with no spaces around the colon matches. The first match anywhere in
    // Text is taken, even one inside a nested object.
    const std::string Pattern = "\"" + Key + "\":\"";
    const size_t At = Text.find(Pattern);
    if (At == std::string::npos) return Default;
    size_t End = 0;
    return JsonUnesc(QuotedValueAt(Text, At + Pattern.size(), End));
}
