// The body of an API request, read as JSON: any JSON text whose value is an
// object (blanks anywhere, every escape), with its members looked up at the
// top level only. An empty body reads as an empty object.
//
// Texts that name files go through NameFromText (base/utext.h), so a name
// that is not UTF-8, written by the documents with the private-use
// characters that stand for its bytes, comes back as those bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class TRequestBody {
  public:
    // An empty object.
    TRequestBody();
    ~TRequestBody();
    TRequestBody(const TRequestBody&);
    TRequestBody& operator=(const TRequestBody&);

    // Reads Text; false (Error set, the body empty) when it is not JSON or
    // its value is not an object.
    bool Parse(const std::string& Text, std::string& Error);

    bool Has(const std::string& Key) const;
    // A text member; Default when absent or not a text.
    std::string Str(const std::string& Key, const std::string& Default = std::string()) const;
    // A text member that names a file or folder, as the file system's bytes.
    std::string Path(const std::string& Key) const;
    // A number member (a fraction is cut off); Default when absent, not a
    // number (a text holding digits is not one) or beyond 32 bits.
    int32_t Int(const std::string& Key, int32_t Default) const;
    // true or false; Default when absent or anything else.
    bool Bool(const std::string& Key, bool Default) const;
    // The texts of an array member, as file names (other values skipped).
    std::vector<std::string> Paths(const std::string& Key) const;

  private:
    struct TImpl;
    std::unique_ptr<TImpl> FImpl;
};
