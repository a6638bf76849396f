// The JSON writer every document of the program is written with (request
// bodies are read by server/urequest.h).
#pragma once

#include <cstdint>
#include <string>

// Escapes S for a JSON string: quotation mark, backslash and control bytes;
// UTF-8 sequences and "/" pass unchanged, and a byte that is not part of valid
// UTF-8 (a file name's) becomes the private-use character that stands for it
// (NameToText, base/utext.h), so every document is valid UTF-8.
std::string JsonEscape(const std::string& S);
// "true" or "false".
std::string JsonBool(bool B);

// Quotation mark + JsonEscape(S) + quotation mark.
std::string JsonQuoted(const std::string& S);

// Writes a single-line JSON object with its keys in the order they are added.
// Values given to Raw are JSON text already (a number, a nested document).
class TJsonObject {
  public:
    TJsonObject& Str(const char* Key, const std::string& V) { return Raw(Key, JsonQuoted(V)); }
    TJsonObject& Int(const char* Key, int64_t V) { return Raw(Key, std::to_string(V)); }
    TJsonObject& Bool(const char* Key, bool V) { return Raw(Key, JsonBool(V)); }
    TJsonObject& Raw(const char* Key, const std::string& V);
    // The code of a message of the program (see umessages.h) under Key + "Code",
    // and its argument under Key + "Arg"; nothing for a text without a code.
    // Written after the text's own key, for a page to show it in its language.
    TJsonObject& MsgCode(const char* Key, const std::string& Text);
    std::string Text() const { return FText.empty() ? "{}" : FText + "}"; }

  private:
    std::string FText;
};
