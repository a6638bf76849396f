// The JSON writer every document of the program is written with, and the key
// searches its request bodies are read with (there is no JSON parser).
#pragma once

#include <cstdint>
#include <string>

// Escapes S for a JSON string: quotation mark, backslash and control bytes;
// every other byte (UTF-8 sequences, "/") passes unchanged.
std::string JsonEscape(const std::string& S);
// "true" or "false".
std::string JsonBool(bool B);

// Key searches in a request body (there is no JSON parser): the first
// occurrence of the key anywhere in Body is taken, also inside a nested object
// or a string value; Default when the key is absent or its value unusable.
//
// JsonGetStr: the text after "Key":" up to the first unescaped quotation mark
// (or the end); only \" and \\ are decoded.
std::string JsonGetStr(const std::string& Body, const std::string& Key, const std::string& Default);
// JsonGetInt: after "Key": and blanks, the longest run of digits and "-" as a
// decimal 32-bit integer.
int32_t JsonGetInt(const std::string& Body, const std::string& Key, int32_t Default);
// JsonGetBool: after "Key": and blanks, exactly true or false.
bool JsonGetBool(const std::string& Body, const std::string& Key, bool Default);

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
