// The JSON writer shared by every document.
#include "base/ujson.h"
#include "base/umessages.h"

#include "base/utext.h"

#include <cstdio>

std::string JsonEscape(const std::string& S) {
    std::string Out;
    Out.reserve(S.size() + 8);
    for (size_t I = 0; I < S.size(); ++I) {
        const unsigned char C = static_cast<unsigned char>(S[I]);
        if (C >= 0x80) {
            // Documents are UTF-8: a byte of a file name that is not is
            // written as the character that stands for it (base/utext.h).
            const size_t Len = Utf8SequenceAt(S, I);
            if (Len == 0) {
                AppendByteChar(Out, C);
            } else {
                Out.append(S, I, Len);
                I += Len - 1;
            }
            continue;
        }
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

std::string JsonQuoted(const std::string& S) {
    return "\"" + JsonEscape(S) + "\"";
}

TJsonObject& TJsonObject::MsgCode(const char* Key, const std::string& Text) {
    const TMessageCode C = MessageCodeOf(Text);
    // A text outside the catalogue adds no key at all, so a page finds neither Code nor Arg.
    if (C.Code.empty()) return *this;
    const std::string K = Key;
    // E.g. Key "message" with "Erro no envio: timeout" adds
    // "messageCode":"send.error","messageArg":"timeout".
    Raw((K + "Code").c_str(), JsonQuoted(C.Code));
    if (!C.Arg.empty()) Raw((K + "Arg").c_str(), JsonQuoted(C.Arg));
    return *this;
}

TJsonObject& TJsonObject::Raw(const char* Key, const std::string& V) {
    // The first key opens the object and each later one gets a comma; only Text() adds the closing
    // brace, so keys can keep being appended.
    FText += FText.empty() ? "{\"" : ",\"";
    FText += Key;
    FText += "\":";
    FText += V;
    return *this;
}
