/*
 * Text helpers that work on byte strings, with number output through std::to_chars so the
 * separator is always '.' whatever the locale. File names are carried in UTF-8 by a reversible
 * scheme: Utf8SequenceAt decides which bytes form a valid sequence, AppendByteChar writes any
 * other byte as a private-use character, NameToText applies both, and NameFromText undoes them
 * byte for byte. NaturalLess orders names by folded bytes and numeric digit runs.
 */
#include "base/utext.h"

#include <charconv>
#include <climits>
#include <cmath>

// Casts to unsigned char so that UTF-8 bytes (0x80 and up) stay; an empty or all-blank text gives
// "".
std::string TrimText(const std::string& S) {
    size_t b = 0, e = S.size();
    while (b < e && static_cast<unsigned char>(S[b]) <= ' ')
        ++b;
    while (e > b && static_cast<unsigned char>(S[e - 1]) <= ' ')
        --e;
    return S.substr(b, e - b);
}

std::string LowerText(std::string S) {
    for (char& c : S)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return S;
}

std::string UpperText(std::string S) {
    for (char& C : S)
        if (C >= 'a' && C <= 'z') C = static_cast<char>(C - 'a' + 'A');
    return S;
}

bool SameText(const std::string& A, const std::string& B) {
    return LowerText(A) == LowerText(B);
}

bool TryStrToInt(const std::string& S, int32_t& Out) {
    size_t i = (!S.empty() && (S[0] == '+' || S[0] == '-')) ? 1 : 0;
    if (i == S.size()) return false;
    long long v = 0;
    for (; i < S.size(); ++i) {
        if (S[i] < '0' || S[i] > '9') return false;
        v = v * 10 + (S[i] - '0');
        // Stops once the magnitude passes 2147483648, which keeps long long from overflowing on
        // long digit runs and still lets "-2147483648" through.
        if (v > static_cast<long long>(INT32_MAX) + 1) return false;
    }
    if (S[0] == '-') v = -v;
    // "2147483648" passes the loop but fails here once the sign is known.
    if (v < INT32_MIN || v > INT32_MAX) return false;
    Out = static_cast<int32_t>(v);
    return true;
}

int32_t StrToIntDef(const std::string& S, int32_t Def) {
    int32_t v;
    return TryStrToInt(S, v) ? v : Def;
}

int HexDigitValue(char C) {
    if (C >= '0' && C <= '9') return C - '0';
    if (C >= 'a' && C <= 'f') return C - 'a' + 10;
    if (C >= 'A' && C <= 'F') return C - 'A' + 10;
    return -1;
}

std::string PercentDecode(const std::string& S, bool PlusIsSpace) {
    std::string Out;
    Out.reserve(S.size());
    for (size_t I = 0; I < S.size(); ++I) {
        // Needs two hex digits after '%', else the '%' is copied, so "%4" and "%zz" stay as they
        // are.
        if (S[I] == '%' && I + 2 < S.size() && HexDigitValue(S[I + 1]) >= 0 && HexDigitValue(S[I + 2]) >= 0) {
            Out += static_cast<char>(HexDigitValue(S[I + 1]) * 16 + HexDigitValue(S[I + 2]));
            I += 2;
        } else if (S[I] == '+' && PlusIsSpace) {
            Out += ' ';
        } else {
            Out += S[I];
        }
    }
    return Out;
}

bool Contains(const std::string& S, const std::string& What) {
    return S.find(What) != std::string::npos;
}

std::string ReplaceAll(const std::string& S, const std::string& From, const std::string& To) {
    // An empty From would match at every position without moving Pos forward, so S comes back
    // unchanged.
    if (From.empty()) return S;
    std::string Out;
    Out.reserve(S.size());
    size_t Pos = 0;
    // Pos jumps past each match, so matches do not overlap: "aaa" with "aa" → "b" gives "ba".
    for (size_t At; (At = S.find(From, Pos)) != std::string::npos; Pos = At + From.size()) {
        Out.append(S, Pos, At - Pos);
        Out += To;
    }
    Out.append(S, Pos, std::string::npos);
    return Out;
}

std::string FileNamePart(const std::string& Path) {
    const size_t Slash = Path.rfind('/');
    return Slash == std::string::npos ? Path : Path.substr(Slash + 1);
}

std::string FolderPart(const std::string& Path) {
    const size_t Slash = Path.rfind('/');
    return Slash == std::string::npos ? std::string() : Path.substr(0, Slash + 1);
}

std::string FileTitlePart(const std::string& Path) {
    std::string Name = FileNamePart(Path);
    // Searched in the name only, so a dot in a folder is not taken: "/a.b/c" gives "c".
    const size_t Dot = Name.rfind('.');
    if (Dot != std::string::npos) Name.resize(Dot);
    return Name;
}

std::string FixedText(double Value, int Decimals) {
    if (!std::isfinite(Value)) Value = 0;
    char Buf[400];
    const auto Res = std::to_chars(Buf, Buf + sizeof Buf, Value, std::chars_format::fixed, Decimals);
    // A result that does not fit the buffer, as with a very large value or many decimals, gives
    // "0".
    if (Res.ec != std::errc()) return "0";
    std::string S(Buf, Res.ptr);
    // A value that rounds to zero is written without a sign.
    if (S[0] == '-' && S.find_first_not_of("-0.") == std::string::npos) S.erase(0, 1);
    return S;
}

std::string FilterNumber(double Value) {
    if (!std::isfinite(Value)) return "0";
    const bool Negative = Value < 0;
    const double Abs = std::fabs(Value);
    // Decimal digits first (enough of them to be exact for any audio time),
    // then round half up at the second decimal on those digits, so that
    // 12.345 is written 12.35 although its binary value is slightly below.
    char Buf[128];
    const auto Res = std::to_chars(Buf, Buf + sizeof Buf, Abs, std::chars_format::fixed, 9);
    if (Res.ec != std::errc()) return "0";
    std::string S(Buf, Res.ptr);
    const size_t Dot = S.find('.');
    std::string IntPart = S.substr(0, Dot);
    std::string Frac = Dot == std::string::npos ? std::string() : S.substr(Dot + 1);
    // Pads so that Frac holds at least three digits for the checks below.
    Frac.resize(9, '0');
    std::string Digits = IntPart + Frac.substr(0, 2); // value x 100, as decimal digits
    // Rounds half up on the third decimal only: 12.345 prints as "12.345000000", Digits is "1234",
    // and the third decimal '5' makes it "1235", i.e. 12.35.
    if (Frac[2] >= '5') {
        int I = static_cast<int>(Digits.size()) - 1;
        while (I >= 0) {
            if (Digits[I] == '9') {
                Digits[I] = '0';
                --I;
            } else {
                ++Digits[I];
                break;
            }
        }
        // The carry ran past the first digit: 99.996 gives "9999", then "0000", then "10000", i.e.
        // 100.
        if (I < 0) Digits.insert(Digits.begin(), '1');
    }
    // The last two digits are the hundredths again; trailing zeros go, so "11750" becomes "117"
    // and "5", written 117.5.
    IntPart = Digits.substr(0, Digits.size() - 2);
    Frac = Digits.substr(Digits.size() - 2);
    while (!Frac.empty() && Frac.back() == '0')
        Frac.pop_back();
    const size_t FirstNonZero = IntPart.find_first_not_of('0');
    IntPart = FirstNonZero == std::string::npos ? "0" : IntPart.substr(FirstNonZero);
    std::string Out = Frac.empty() ? IntPart : IntPart + "." + Frac;
    // A negative value that rounds to zero gets no sign: -0.004 gives "0".
    if (Negative && Out != "0") Out.insert(Out.begin(), '-');
    return Out;
}

std::string UrlEncode(const std::string& S) {
    static const char* Hex = "0123456789ABCDEF";
    std::string Out;
    Out.reserve(S.size() * 3);
    // C is unsigned, so C >> 4 and C & 15 index the 16 digits; a blank becomes "%20".
    for (unsigned char C : S) {
        if ((C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z') || (C >= '0' && C <= '9') || C == '-' ||
            C == '.' || C == '_' || C == '~') {
            Out += static_cast<char>(C);
        } else {
            Out += '%';
            Out += Hex[C >> 4];
            Out += Hex[C & 15];
        }
    }
    return Out;
}

// ---- File names as text -----------------------------------------------------------

size_t Utf8SequenceAt(const std::string& S, size_t I) {
    const auto B = [&](size_t K) { return static_cast<unsigned char>(S[K]); };
    const unsigned char C = B(I);
    if (C < 0x80) return 1;
    size_t Len = 0;
    uint32_t Cp = 0;
    // Lead bytes C0 and C1 (which could only begin overlong forms), lone continuation bytes
    // 80..BF, and F5..FF all give 0.
    if (C >= 0xC2 && C <= 0xDF) {
        Len = 2;
        Cp = C & 0x1F;
    } else if (C >= 0xE0 && C <= 0xEF) {
        Len = 3;
        Cp = C & 0x0F;
    } else if (C >= 0xF0 && C <= 0xF4) {
        Len = 4;
        Cp = C & 0x07;
    } else {
        return 0;
    }
    if (I + Len > S.size()) return 0;
    for (size_t K = 1; K < Len; ++K) {
        // Each following byte must be 10xxxxxx; its six low bits extend the code point.
        if ((B(I + K) & 0xC0) != 0x80) return 0;
        Cp = (Cp << 6) | (B(I + K) & 0x3F);
    }
    if ((Len == 3 && Cp < 0x800) || (Len == 4 && (Cp < 0x10000 || Cp > 0x10FFFF)))
        return 0;                               // overlong, too big
    if (Cp >= 0xD800 && Cp <= 0xDFFF) return 0; // surrogates
    if (Cp >= 0xF780 && Cp <= 0xF7FF) return 0; // the characters that stand for bytes: written byte by byte
    return Len;
}

// Used for bytes from 0x80 up, giving U+F780..U+F7FF, e.g. 0xE9 becomes EF 9F A9 (U+F7E9).
void AppendByteChar(std::string& R, unsigned char Byte) {
    // U+F700 + byte, in UTF-8: EF 9E 80..BF or EF 9F 80..BF.
    R += static_cast<char>(0xEF);
    R += static_cast<char>(Byte < 0xC0 ? 0x9E : 0x9F);
    R += static_cast<char>(Byte < 0xC0 ? Byte : Byte - 0x40);
}

std::string NameToText(const std::string& S) {
    std::string R;
    R.reserve(S.size());
    // A name that holds U+F781 itself is refused by Utf8SequenceAt, so its bytes EF 9E 81 become
    // three such characters, and NameFromText gives EF 9E 81 back, not 0x81.
    for (size_t I = 0; I < S.size();) {
        const size_t Len = Utf8SequenceAt(S, I);
        if (Len == 0) {
            AppendByteChar(R, static_cast<unsigned char>(S[I]));
            ++I;
        } else {
            R.append(S, I, Len);
            I += Len;
        }
    }
    return R;
}

std::string NameFromText(const std::string& S) {
    std::string R;
    R.reserve(S.size());
    for (size_t I = 0; I < S.size(); ++I) {
        const unsigned char B0 = static_cast<unsigned char>(S[I]);
        if (B0 == 0xEF && I + 2 < S.size()) {
            const unsigned char B1 = static_cast<unsigned char>(S[I + 1]);
            const unsigned char B2 = static_cast<unsigned char>(S[I + 2]);
            if ((B1 == 0x9E || B1 == 0x9F) && B2 >= 0x80 && B2 <= 0xBF) {
                // The inverse of AppendByteChar: 9E keeps the third byte, 9F adds 0x40 back; any
                // other EF sequence is copied unchanged.
                R += static_cast<char>(B1 == 0x9E ? B2 : B2 + 0x40);
                I += 2;
                continue;
            }
        }
        R += S[I];
    }
    return R;
}

namespace {
bool IsDigit(char C) {
    return C >= '0' && C <= '9';
}

// The byte at S[I] folded to lower case: ASCII letters, and the second byte
// of the UTF-8 Latin-1 capitals (C3 80..9E, but the multiplication sign).
unsigned char FoldedAt(const std::string& S, size_t I) {
    const unsigned char C = static_cast<unsigned char>(S[I]);
    if (C >= 'A' && C <= 'Z') return static_cast<unsigned char>(C + 32);
    if (I > 0 && static_cast<unsigned char>(S[I - 1]) == 0xC3 && C >= 0x80 && C <= 0x9E && C != 0x97)
        return static_cast<unsigned char>(C + 32);
    return C;
}
} // namespace

// Walks both names together; where both sit on a digit, whole digit runs are compared as numbers,
// otherwise single folded bytes.
bool NaturalLess(const std::string& A, const std::string& B) {
    size_t I = 0, J = 0;
    int Zeros = 0; // the first difference in leading zeros: fewer first, when all else is equal
    while (I < A.size() && J < B.size()) {
        if (IsDigit(A[I]) && IsDigit(B[J])) {
            size_t IEnd = I, JEnd = J;
            while (IEnd < A.size() && IsDigit(A[IEnd]))
                ++IEnd;
            while (JEnd < B.size() && IsDigit(B[JEnd]))
                ++JEnd;
            size_t IS = I, JS = J; // the significant digits
            // Stops one digit short of the run's end, so "000" still counts as "0".
            while (IS + 1 < IEnd && A[IS] == '0')
                ++IS;
            while (JS + 1 < JEnd && B[JS] == '0')
                ++JS;
            // A longer significant run is the larger number: "9" comes before "10".
            if (IEnd - IS != JEnd - JS) return IEnd - IS < JEnd - JS;
            const int Cmp = A.compare(IS, IEnd - IS, B, JS, JEnd - JS);
            if (Cmp != 0) return Cmp < 0;
            // Only the first difference is kept, and it is used only if nothing else differs: "02"
            // against "2" sets 1, so "2" comes first.
            if (Zeros == 0 && IEnd - I != JEnd - J) Zeros = IEnd - I < JEnd - J ? -1 : 1;
            I = IEnd;
            J = JEnd;
            continue;
        }
        const unsigned char X = FoldedAt(A, I), Y = FoldedAt(B, J);
        if (X != Y) return X < Y;
        ++I;
        ++J;
    }
    // One name ran out while the other did not: true only when A ended first.
    if (I < A.size() || J < B.size()) return J < B.size(); // the shorter name first
    if (Zeros != 0) return Zeros < 0;
    // Still equal, e.g. "A" and "a": plain bytes decide, so distinct names never compare equal.
    return A < B;
}
