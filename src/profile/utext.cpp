/*
 * Small ASCII text helpers: trimming, lower-casing, case-insensitive comparison and strict decimal
 * parsing into int32_t.
 */
#include "profile/utext.h"

#include <climits>

std::string TrimText(const std::string& S) {
    // Every byte up to the space, control bytes included, counts as blank; the unsigned cast keeps
    // UTF-8 bytes.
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
    // One optional sign, then digits only; empty text or a lone sign fails.
    size_t i = (!S.empty() && (S[0] == '+' || S[0] == '-')) ? 1 : 0;
    if (i == S.size()) return false;
    long long v = 0;
    for (; i < S.size(); ++i) {
        if (S[i] < '0' || S[i] > '9') return false;
        v = v * 10 + (S[i] - '0');
        // Stopping above INT32_MAX + 1 keeps v from overflowing yet lets "-2147483648" through.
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
