#include "base/utext.h"

#include <charconv>
#include <climits>
#include <cmath>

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
        if (v > static_cast<long long>(INT32_MAX) + 1) return false;
    }
    if (S[0] == '-') v = -v;
    if (v < INT32_MIN || v > INT32_MAX) return false;
    Out = static_cast<int32_t>(v);
    return true;
}

int32_t StrToIntDef(const std::string& S, int32_t Def) {
    int32_t v;
    return TryStrToInt(S, v) ? v : Def;
}

std::string PercentDecode(const std::string& S, bool PlusIsSpace) {
    auto Hex = [](char C) -> int {
        if (C >= '0' && C <= '9') return C - '0';
        if (C >= 'a' && C <= 'f') return C - 'a' + 10;
        if (C >= 'A' && C <= 'F') return C - 'A' + 10;
        return -1;
    };
    std::string Out;
    Out.reserve(S.size());
    for (size_t I = 0; I < S.size(); ++I) {
        if (S[I] == '%' && I + 2 < S.size() && Hex(S[I + 1]) >= 0 && Hex(S[I + 2]) >= 0) {
            Out += static_cast<char>(Hex(S[I + 1]) * 16 + Hex(S[I + 2]));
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
    if (From.empty()) return S;
    std::string Out;
    Out.reserve(S.size());
    size_t Pos = 0;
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

std::string FixedText(double Value, int Decimals) {
    if (!std::isfinite(Value)) Value = 0;
    char Buf[400];
    const auto Res = std::to_chars(Buf, Buf + sizeof Buf, Value, std::chars_format::fixed, Decimals);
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
    Frac.resize(9, '0');
    std::string Digits = IntPart + Frac.substr(0, 2); // value x 100, as decimal digits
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
        if (I < 0) Digits.insert(Digits.begin(), '1');
    }
    IntPart = Digits.substr(0, Digits.size() - 2);
    Frac = Digits.substr(Digits.size() - 2);
    while (!Frac.empty() && Frac.back() == '0')
        Frac.pop_back();
    const size_t FirstNonZero = IntPart.find_first_not_of('0');
    IntPart = FirstNonZero == std::string::npos ? "0" : IntPart.substr(FirstNonZero);
    std::string Out = Frac.empty() ? IntPart : IntPart + "." + Frac;
    if (Negative && Out != "0") Out.insert(Out.begin(), '-');
    return Out;
}

std::string UrlEncode(const std::string& S) {
    static const char* Hex = "0123456789ABCDEF";
    std::string Out;
    Out.reserve(S.size() * 3);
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
