#include "engine/uredact.h"

#include "base/utext.h"

#include <algorithm>

namespace {

const char* const kMask = "***";

// End of the authority part of an address that starts at From: the first
// character that cannot be part of it.
size_t AuthorityEnd(const std::string& S, size_t From) {
    size_t I = From;
    while (I < S.size()) {
        const char C = S[I];
        if (C == '/' || C == '?' || C == '#' || C == '\'' || C == '"' || C == ' ' || C == '\t' || C == '\r' ||
            C == '\n' || C == '<' || C == '>')
            break;
        ++I;
    }
    return I;
}

std::string RedactAddresses(const std::string& Line) {
    std::string Out;
    Out.reserve(Line.size());
    size_t Pos = 0;
    while (true) {
        const size_t Scheme = Line.find("://", Pos);
        if (Scheme == std::string::npos) break;
        const size_t AuthStart = Scheme + 3;
        const size_t AuthEnd = AuthorityEnd(Line, AuthStart);
        // The user part ends at the last '@' of the authority, so a stray '@'
        // inside the password cannot leave a piece of it behind.
        const size_t At = Line.rfind('@', AuthEnd == 0 ? 0 : AuthEnd - 1);
        if (At != std::string::npos && At >= AuthStart && At < AuthEnd) {
            const size_t Colon = Line.find(':', AuthStart);
            if (Colon != std::string::npos && Colon < At) {
                Out.append(Line, Pos, Colon + 1 - Pos);
                Out += kMask;
                Pos = At; // keeps the '@' and what follows
                continue;
            }
        }
        Out.append(Line, Pos, AuthEnd - Pos);
        Pos = AuthEnd;
    }
    Out.append(Line, Pos, std::string::npos);
    return Out;
}

} // namespace

std::string RedactCredentials(const std::string& Line, const std::vector<std::string>& Secrets) {
    std::string Out = RedactAddresses(Line);
    // Longest first, so that a shorter form (the trimmed password) cannot
    // split a longer one (the password with its blanks) and leave a piece.
    std::vector<std::string> Sorted;
    for (const std::string& S : Secrets)
        if (S.find_first_not_of('*') != std::string::npos) Sorted.push_back(S);
    std::sort(Sorted.begin(), Sorted.end(),
              [](const std::string& A, const std::string& B) { return A.size() > B.size(); });
    for (const std::string& S : Sorted)
        Out = ReplaceAll(Out, S, kMask);
    return Out;
}
