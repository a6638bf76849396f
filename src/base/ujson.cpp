// JSON writers and key-search readers shared by every document.
#include "base/ujson.h"
#include "base/umessages.h"

#include "base/utext.h"

#include <cstdio>

std::string JsonEscape(const std::string& S) {
    std::string Out;
    Out.reserve(S.size() + 8);
    for (unsigned char C : S) {
        switch (C) {
        case '"':
            Out += "\\\"";
            break;
        case '\\':
            Out += "\\\\";
            break;
        case 8:
            Out += "\\b";
            break;
        case 9:
            Out += "\\t";
            break;
        case 10:
            Out += "\\n";
            break;
        case 12:
            Out += "\\f";
            break;
        case 13:
            Out += "\\r";
            break;
        default:
            if (C < 32) {
                char Buf[8];
                std::snprintf(Buf, sizeof Buf, "\\u%04X", static_cast<unsigned>(C));
                Out += Buf;
            } else {
                Out += static_cast<char>(C);
            }
        }
    }
    return Out;
}

std::string JsonBool(bool B) {
    return B ? "true" : "false";
}

namespace {
// Position right after "Key": and any blanks, or npos when the key is absent.
size_t ValueStart(const std::string& Body, const std::string& Key) {
    size_t P = Body.find("\"" + Key + "\":");
    if (P == std::string::npos) return P;
    P += Key.size() + 3;
    while (P < Body.size() && Body[P] == ' ')
        ++P;
    return P;
}
} // namespace

std::string JsonGetStr(const std::string& Body, const std::string& Key, const std::string& Default) {
    const std::string Needle = "\"" + Key + "\":\"";
    size_t Start = Body.find(Needle);
    if (Start == std::string::npos) return Default;
    Start += Needle.size();
    size_t End = Start;
    for (; End < Body.size(); ++End) {
        if (Body[End] != '"') continue;
        size_t Slashes = 0;
        while (End - Slashes > Start && Body[End - Slashes - 1] == '\\')
            ++Slashes;
        if (Slashes % 2 == 0) break;
    }
    return ReplaceAll(ReplaceAll(Body.substr(Start, End - Start), "\\\"", "\""), "\\\\", "\\");
}

int32_t JsonGetInt(const std::string& Body, const std::string& Key, int32_t Default) {
    size_t P = ValueStart(Body, Key);
    if (P == std::string::npos) return Default;
    size_t E = P;
    while (E < Body.size() && ((Body[E] >= '0' && Body[E] <= '9') || Body[E] == '-'))
        ++E;
    if (E == P) return Default;
    return StrToIntDef(Body.substr(P, E - P), Default);
}

bool JsonGetBool(const std::string& Body, const std::string& Key, bool Default) {
    size_t P = ValueStart(Body, Key);
    if (P == std::string::npos) return Default;
    if (Body.compare(P, 4, "true") == 0) return true;
    if (Body.compare(P, 5, "false") == 0) return false;
    return Default;
}

std::string JsonQuoted(const std::string& S) {
    return "\"" + JsonEscape(S) + "\"";
}

TJsonObject& TJsonObject::MsgCode(const char* Key, const std::string& Text) {
    const TMessageCode C = MessageCodeOf(Text);
    if (C.Code.empty()) return *this;
    const std::string K = Key;
    Raw((K + "Code").c_str(), JsonQuoted(C.Code));
    if (!C.Arg.empty()) Raw((K + "Arg").c_str(), JsonQuoted(C.Arg));
    return *this;
}

TJsonObject& TJsonObject::Raw(const char* Key, const std::string& V) {
    FText += FText.empty() ? "{\"" : ",\"";
    FText += Key;
    FText += "\":";
    FText += V;
    return *this;
}
